"""Gaps a stream still holds when it closes (unread, after its last read, or with its hub
closed under it) are reported then, once each, naming stream, connection and size."""

from __future__ import annotations

import time
import warnings

import pytest

import pelkqelta as pq

STREAM = pq.StreamId(0, 0)


def gap_warnings(caught) -> list:
    return [w.message for w in caught if isinstance(w.message, pq.GapWarning)]


def open_stream(address: str, owner: str):
    """The owner (a Session, or a Hub that receives only while read) and its open stream, with
    packets the hub did not send buffered and not yet read."""
    core = pq.Session(address) if owner == "session" else pq.Hub(address)
    stream = core.stream([STREAM])
    if owner == "session":
        time.sleep(0.5)
    else:
        core.poll(0.5)  # a Hub takes packets in only while it polls or reads
    return core, stream


@pytest.mark.parametrize("owner", ["session", "hub"])
@pytest.mark.parametrize("hub_closed_first", [False, True], ids=["stream_closed", "hub_closed"])
def test_gaps_held_at_close_are_reported_once(hubs, owner, hub_closed_first):
    address = hubs.start("-s", "0:0", "-r", "1000", "-p", "20", "--drop-every", "5")
    core, stream = open_stream(address, owner)
    reported = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # A read in between takes its own gaps; only those after it are left for the close.
        if owner == "session":
            stream.read(seconds=0)
        reported += sum(w.samples for w in gap_warnings(caught))
        caught.clear()
        if owner == "session":
            time.sleep(0.3)
        else:
            core.poll(0.3)
        if hub_closed_first:
            core.close()
        stream.close()
        stream.close()  # nothing left to report twice
    held = gap_warnings(caught)
    assert len(held) == 1, [str(w) for w in held]
    (warning,) = held
    assert not isinstance(warning, pq.DroppedSamplesWarning)
    assert (warning.stream, warning.connection) == (STREAM, 1)
    assert warning.samples > 0 and warning.samples % 20 == 0
    assert "stream 0:0 (connection 1)" in str(warning) and "before the stream closed" in str(warning)
    # Every gap the timeline found was reported exactly once, by a read or by the close.
    assert reported + warning.samples == stream.timing[STREAM].gap_samples
    core.close()


def test_samples_dropped_and_not_read_are_reported_at_close(hubs):
    address = hubs.start("-s", "4:0", "-r", "100000", "-p", "200")
    with pq.Session(address) as session:
        stream = session.stream([(4, 0)])
        stream.max_buffered = 1 << 20
        time.sleep(1.5)  # 2.4 MB arrive, the limit is 1 MiB
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            stream.close()
        dropped = stream.timing[pq.StreamId(4, 0)].dropped
    (warning,) = gap_warnings(caught)
    assert isinstance(warning, pq.DroppedSamplesWarning)
    assert (warning.stream, warning.connection, warning.samples) == ((4, 0), 1, dropped)
    assert dropped > 0 and f"{dropped} samples dropped" in str(warning)

"""A stream left unread holds a bounded number of bytes: past the limit the oldest samples go,
the next read says how many, and the callable that receives them never fails."""

from __future__ import annotations

import time
import warnings

import numpy as np
import pytest

import pelkqelta as pq
from conftest import signal

STREAM = pq.StreamId(4, 0)  # 16-byte samples
RATE = 100_000  # 1.6 MB/s


def test_an_unread_stream_drops_its_oldest_samples_past_its_limit(hubs):
    address = hubs.start("-s", "4:0", "-r", str(RATE), "-p", "200")
    with pq.Session(address) as session, session.stream([STREAM]) as stream:
        assert stream.max_buffered == 256 << 20
        stream.max_buffered = 1 << 20
        time.sleep(2.0)  # 3.2 MB arrive, the limit is 1 MiB
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            reading = stream.read(seconds=0)
        timing = stream.timing[STREAM]
        later = stream.read(samples=RATE // 10)  # streaming goes on as before
        assert session.running
    samples = reading[STREAM]
    assert 0 < len(samples) * 16 <= 1 << 20
    gaps = reading.gaps[STREAM]
    assert gaps.dropped.any() and timing.dropped == int(gaps.samples[gaps.dropped].sum())
    (warning,) = [w.message for w in caught if isinstance(w.message, pq.DroppedSamplesWarning)]
    assert (warning.stream, warning.connection, warning.samples) == (STREAM, 1, timing.dropped)
    assert f"stream 4:0 (connection 1): {timing.dropped} samples dropped" in str(warning)
    # What is kept is whole packets, their samples the ones the hub sent with those timestamps.
    packets = reading.packets[STREAM]
    first = int(packets.timestamp[0])
    assert packets.first_sample[0] == 0 and first == timing.dropped
    assert np.array_equal(samples, signal(4, 0, first, len(samples), RATE))
    # Nothing else went missing: the next read goes on where this one ended.
    assert int(later.packets[STREAM].timestamp[0]) == first + len(samples)
    assert not later.gaps[STREAM].dropped.any()


@pytest.mark.parametrize("limit, message", [(1000, "below the least"), (1 << 70, "max_buffered: .* more than")])
def test_a_limit_out_of_range_is_refused(hub_address, limit, message):
    with pq.Session(hub_address) as session, session.stream([(0, 0)]) as stream:
        with pytest.raises(ValueError, match=message):
            stream.max_buffered = limit
        assert stream.max_buffered == 256 << 20

"""Careless and unlucky callers: a connection that drops under a read, loose arguments,
exceptions sent between processes, and threads that share a hub."""

import math
import pickle
import threading
import time

import numpy as np
import pytest

import pelkqelta as pq
from conftest import signal

RATE = 2000


def read_until_dropped(hub, leave_with_the_error, seen):
    """Reads until the connection drops, then what stayed buffered; returns that."""
    with hub.stream([(0, 0)]) as s:
        with pytest.raises(pq.HubError) as dropped:
            s.read(seconds=3)
        seen.append(dropped.value)
        start = time.monotonic()
        kept = s.read(seconds=3)[(0, 0)]  # what arrived, without waiting
        # Far below the read's 3 s, with room for a loaded machine.
        assert time.monotonic() - start < 1.5
        with pytest.raises(pq.HubError):
            s.read(seconds=3)  # nothing left
        if leave_with_the_error:
            raise dropped.value
    assert s.closed
    return kept


@pytest.mark.parametrize("leave_with_the_error", [True, False])
def test_samples_stay_readable_after_the_connection_drops(hubs, leave_with_the_error):
    # The hub closes the connection after 40 frames: the start's answer and sample packets.
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10", "--close-after", "40")
    seen = []
    with pq.Hub(address) as hub:
        if leave_with_the_error:
            # Closing the stream on the way out must not put an error of its own in the way.
            with pytest.raises(pq.HubError) as left:
                read_until_dropped(hub, True, seen)
            assert left.value is seen[0]
        else:
            kept = read_until_dropped(hub, False, seen)
            assert len(kept) > 100
            np.testing.assert_array_equal(kept, signal(0, 0, 0, len(kept), RATE))


def test_a_stopped_session_still_hands_out_what_arrived(hubs):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10")
    session = pq.Session(address, reconnect=False)
    with session.stream([(0, 0)]) as s:
        assert len(s.read(samples=100)[(0, 0)]) == 100
        time.sleep(0.2)
        hubs.stop(address)
        session.wait_for("stopped")
        rest = s.read(samples=50)[(0, 0)]
        rest = np.concatenate([rest, s.read(seconds=1)[(0, 0)]])
        np.testing.assert_array_equal(rest, signal(0, 0, 100, len(rest), RATE))
        assert len(rest) >= 50
        with pytest.raises(pq.HubError) as stopped:
            s.read(seconds=1)
        # Named like every other failure: the hub first, then the operation.
        assert str(stopped.value) == (
            f"{address}: read streams: the hub is closed or the session has stopped"
        )
        assert stopped.value.host == address
    session.close()


@pytest.mark.parametrize(
    "error",
    [
        pq.HubError("127.0.0.5: get configuration: timeout", "get configuration", "timeout", "127.0.0.5"),
        pq.OpenError("open: refused", "open", "refused"),
        pq.HubTimeoutError("poll: timeout", "poll", "timeout"),
        pq.StreamTimeoutError("fewer than 5 samples", {pq.StreamId(4, 1): 2}),
        pq.MessageError("entries[1].f1", "256 is out of range (0..255)"),
        pq.NoSamplesWarning("stream 0:0 delivered no samples"),
        pq.GapWarning("stream 0:0 (connection 0): 1 gap of 50 samples", pq.StreamId(0, 0), 0, 50),
        pq.DroppedSamplesWarning("stream 4:0 (connection 1): 9 samples dropped", pq.StreamId(4, 0),
                                 1, 9),
    ],
)
def test_every_exception_survives_pickle(error):
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert str(copy) == str(error) and copy.__dict__ == error.__dict__


def test_every_exception_class_of_the_package_is_covered():
    # The table above names every exception the package exports.
    exported = {getattr(pq, name) for name in pq.errors.__all__}
    assert exported == {pq.HubError, pq.OpenError, pq.HubTimeoutError, pq.StreamTimeoutError,
                        pq.MessageError, pq.NoSamplesWarning, pq.GapWarning,
                        pq.DroppedSamplesWarning}


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda hub: hub.stream([(4.5, 2)]), TypeError, "stream kind"),
        (lambda hub: hub.stream([(0, 2.0)]), TypeError, "stream index"),
        (lambda hub: hub.stream([(True, 0)]), TypeError, "stream kind"),
        (lambda hub: hub.stream([(0, 0, 1)]), TypeError, "pair"),
        (lambda hub: hub.stream("0:0"), TypeError, "streams"),
        (lambda hub: hub.stream(5), TypeError, "streams"),
        (lambda hub: hub.stream([(0, 0)], start="yes"), TypeError, "start"),
        (lambda hub: hub.poll(math.nan), ValueError, "timeout: nan"),
        (lambda hub: hub.poll(math.inf), ValueError, "timeout: inf"),
        (lambda hub: hub.poll(1e300), ValueError, "timeout"),
        (lambda hub: hub.poll("1"), TypeError, "timeout"),
        (lambda hub: hub.set_config(b"\0" * 8), TypeError, "set_config"),
        (lambda hub: hub.set_config(3), TypeError, "set_config"),
        (lambda hub: hub.select_channels([1, 2]), TypeError, "select_channels"),
        (lambda hub: pq.bytes_per_sample(1.5), TypeError, "kind"),
        (lambda hub: pq.bytes_per_sample(9), ValueError, "kind"),
        (lambda hub: pq.Hub("127.0.0.1\x00junk"), ValueError, "host"),
        (lambda hub: pq.Hub(b"127.0.0.1"), TypeError, "host"),
        (lambda hub: pq.Session(None), TypeError, "host"),
        (lambda hub: pq.Session(hub.host, reconnect="yes"), TypeError, "reconnect"),
        (lambda hub: pq.Reconnect(-1, 2, 3), ValueError, "first_delay"),
        (lambda hub: pq.Reconnect(0.1, math.nan, 3), ValueError, "max_delay"),
        (lambda hub: pq.Reconnect(1, 0.5, 3), ValueError, "max_delay"),
        (lambda hub: pq.Reconnect(0.1, 1, -5), ValueError, "max_attempts"),
        (lambda hub: pq.Reconnect(0.1, 1, 2.5), TypeError, "max_attempts"),
    ],
)
def test_loose_arguments_are_refused_by_name(hub_address, call, error, name):
    with pq.Hub(hub_address) as hub:
        with pytest.raises(error) as caught:
            call(hub)
        assert name in str(caught.value)
        assert "incompatible function arguments" not in str(caught.value)
        assert hub.config() is not None  # nothing half done


def test_session_wait_for_checks_its_arguments(hub_address):
    with pq.Session(hub_address) as session:
        with pytest.raises(ValueError, match="timeout: nan"):
            session.wait_for("lost", timeout=math.nan)
        with pytest.raises(ValueError) as caught:
            session.wait_for("lots")
        assert str(caught.value) == (
            "state: 'lots' is not one of connected, lost, reconnecting, reconnected, stopped"
        )


def test_a_long_poll_gives_way_to_another_threads_calls(hub_address):
    with pq.Hub(hub_address) as hub:
        poller = threading.Thread(target=hub.poll, args=(2.0,))
        poller.start()
        time.sleep(0.2)
        start = time.monotonic()
        hub.config()
        waited = time.monotonic() - start
        poller.join()
    # Well below the rest of the 2 s poll, with room for a loaded machine.
    assert waited < 1.0, f"config() waited {waited:.2f} s for the poll"


@pytest.mark.parametrize("kind", [pq.Hub, pq.Session])
def test_local_state_never_waits_for_a_call_in_flight(hubs, kind):
    address = hubs.start("--delay", "1500")
    hub = kind(address)
    slow = threading.Thread(target=hub.config)
    slow.start()
    time.sleep(0.2)
    start = time.monotonic()
    text = repr(hub)
    state = hub.closed if kind is pq.Hub else hub.running
    waited = time.monotonic() - start
    slow.join()
    hub.close()
    assert address in text and state is (kind is pq.Session)
    assert waited < 0.3, f"repr and state waited {waited:.2f} s"


def _wakeups_of_this_thread() -> int:
    with open(f"/proc/self/task/{threading.get_native_id()}/status") as status:
        for line in status:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no context switch count")


def test_a_read_for_time_sleeps_through_its_slices(hub_address):
    # A stream the hub does not send: the read has nothing to do but wait. It wakes once per
    # slice of its wait (20 ms), not once a millisecond (about 500 times in 0.5 s).
    session = pq.Session(hub_address, reconnect=False)
    with session.stream([(4, 2)]) as s:
        s.read(seconds=0.1)  # the stream is open and the session's thread settled
        before = _wakeups_of_this_thread()
        with pytest.warns(pq.NoSamplesWarning):
            s.read(seconds=0.5)
        assert _wakeups_of_this_thread() - before < 150
    session.close()

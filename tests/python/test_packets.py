"""When samples arrived and over which connection, in reads, blocks and recordings, and the
marker a Session's reconnect leaves among them."""

import time

import h5py
import numpy as np
import pytest

import pelkqelta as pq
from conftest import signal, wait_until

RATE = 1000
FAST = pq.Reconnect(first_delay=0.05, max_delay=0.2, max_attempts=100)

@pytest.mark.parametrize("kind", [pq.Hub, pq.Session])
def test_packets_carry_their_own_receive_times(hubs, kind):
    # 10 samples per packet at 1000/s: a packet every 10 ms, more than a tick of the coarse
    # clock apart, and several within each 20 ms wait.
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10")
    with kind(address) as hub, hub.stream([(0, 0)]) as s:
        before = time.time()
        reading = s.read(seconds=0.5)
        blocks = list(s.blocks(seconds=0.3))
    arrivals = reading.arrivals[(0, 0)]
    firsts, times = arrivals.first_sample, arrivals.time
    assert firsts[0] == 0 and np.all(firsts % 10 == 0) and np.all(np.diff(firsts) > 0)
    assert len(firsts) > 0.8 * len(reading[(0, 0)]) / 10  # nearly a time for every packet
    gaps = np.diff(times)
    assert before - 0.1 <= times[0] and np.all(gaps >= 0)
    # The times spread over the read at the packets' pace, not one time per wait.
    assert np.median(gaps / (np.diff(firsts) / RATE)) == pytest.approx(1, abs=0.3)
    for block in blocks:
        assert block.time == block.arrivals.time[0]
        assert block.arrivals.first_sample[0] == 0 and block.connection == 1 and not block.reconnected

def test_a_reconnect_is_marked_in_reads_blocks_and_recordings(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10")
    with pq.Session(address, reconnect=FAST) as session, session.stream([(0, 0)]) as s:
        first = s.read(samples=100)
        time.sleep(0.1)  # more packets of the first connection wait in the buffer
        hubs.stop(address)
        session.wait_for("lost")
        hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10", address=address)
        session.wait_for("reconnected")
        assert wait_until(lambda: s.received[(0, 0)] > 400)
        reading = s.read(seconds=0.1)
        after = list(s.blocks(seconds=0.2))
    assert not len(first.reconnected_at[(0, 0)])
    samples, arrivals = reading[(0, 0)], reading.arrivals[(0, 0)]
    (at,) = reading.reconnected_at[(0, 0)]
    # The new connection's hub starts its signal over: the marker sits exactly there.
    np.testing.assert_array_equal(samples[at:], signal(0, 0, 0, len(samples) - at, RATE))
    np.testing.assert_array_equal(samples[:at], signal(0, 0, 100, at, RATE))
    assert set(arrivals.connection[arrivals.first_sample < at]) == {1}
    assert set(arrivals.connection[arrivals.first_sample >= at]) == {2}
    assert all(b.connection == 2 and not b.reconnected for b in after)

def test_blocks_split_where_the_connection_changes(hubs):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10")
    with pq.Session(address, reconnect=FAST) as session, session.stream([(0, 0)]) as s:
        s.read(samples=50)
        time.sleep(0.1)
        hubs.stop(address)
        session.wait_for("lost")
        hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10", address=address)
        session.wait_for("reconnected")
        assert wait_until(lambda: s.received[(0, 0)] > 200)
        # Everything since the first read comes in one wait, across the reconnect.
        blocks = s.receive(0.001)
    assert [b.connection for b in blocks] == [1, 2]
    assert [b.reconnected for b in blocks] == [False, True]
    np.testing.assert_array_equal(blocks[1].samples, signal(0, 0, 0, len(blocks[1].samples), RATE))
    assert blocks[1].arrivals.first_sample[0] == 0

def test_a_recording_keeps_the_connection_of_each_arrival(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10")
    output = tmp_path / "run.h5"
    with pq.Session(address, reconnect=FAST) as session:

        restarted = []
        with pq.Recording(output, [(0, 0)]) as recording, session.stream([(0, 0)]) as s:
            end = time.monotonic() + 2.0
            while time.monotonic() < end:
                for block in s.receive():
                    recording.add(block)
                if not restarted and recording.counts()[(0, 0)] > 300:
                    hubs.stop(address)
                    hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10", address=address)
                    restarted.append(True)
    with h5py.File(output, "r") as f:
        connections = f["hub0/s0_0/packet_connection"][...]
        firsts = f["hub0/s0_0/packet_first_sample"][...]
        samples = f["hub0/s0_0/samples"][...]
    assert connections[0] == 1 and connections[-1] == 2
    at = firsts[np.argmax(connections == 2)]
    np.testing.assert_array_equal(samples[at:], signal(0, 0, 0, len(samples) - at, RATE))

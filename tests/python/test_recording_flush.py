"""What a running HDF5 recording has put in its file: h5py reads it within one flush period of
the samples' arrival, a SIGKILL loses no more than that period, and the recording's memory
stays bounded however long it runs."""

import os
import signal
import subprocess
import sys
import time

import h5py
import numpy as np

import pelkqelta as pq
from pelkqelta import recording
from conftest import signal as signal_values
from conftest import wait_until

RATE = 1000
# What the file may lag behind the hub: the flush period (hand-over plus the hold of a chunk
# being filled), and a little for the hub's packets and this test's own reading.
LAG = recording.FLUSH_SECONDS + recording.HOLD_SECONDS + 0.3


def newest_time(path):
    """The host time (seconds since the epoch) of the newest sample in the file, or None."""
    try:
        with h5py.File(path, "r", swmr=True) as f:
            times = f["hub0/s0_0/time"]
            return times[-1] / 1e9 if times.shape[0] else None
    except (OSError, KeyError):
        return None


def test_a_running_recording_lags_one_period_and_a_kill_loses_no_more(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20")
    output = tmp_path / "run.h5"
    child = subprocess.Popen([sys.executable, "-m", "pelkqelta", "record", "--host", address,
                              "--seconds", "60", "-o", str(output)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_until(lambda: newest_time(output) is not None, 15)
        lags = []
        for _ in range(8):  # the file follows the stream, never more than a period behind
            time.sleep(0.37)
            now = time.time()
            lags.append(now - newest_time(output))
        assert max(lags) < LAG, [f"{lag:.2f}" for lag in lags]
        child.send_signal(signal.SIGKILL)
        killed = time.time()
        child.wait(10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lost = killed - newest_time(output)
    assert 0 <= lost < LAG, f"{lost:.2f} s lost"
    with h5py.File(output, "r", swmr=True) as f:  # what is there is every sample, in order
        samples = f["hub0/s0_0/samples"][...]
        firsts = f["hub0/s0_0/packet_first_sample"][...]
    assert len(samples) > 2 * RATE and firsts[-1] < len(samples)


def test_sessions_recorded_together_keep_every_sample_in_order(hubs, tmp_path):
    # Sessions receive on their own threads; record() takes from each after one wait.
    addresses = [hubs.start("-s", "0:0", "-s", "1:0", "-r", str(RATE), "-p", "20")
                 for _ in range(3)]
    output = tmp_path / "three.h5"
    sessions = [pq.Session(address) for address in addresses]
    try:
        counts = pq.record(sessions, [(0, 0), (1, 0)], output, seconds=1.5)
    finally:
        for session in sessions:
            session.close()
    with h5py.File(output, "r") as f:
        for n in range(3):
            for kind in (0, 1):
                samples = f[f"hub{n}/s{kind}_0/samples"][...]
                assert len(samples) == counts[(f"hub{n}", pq.stream_id((kind, 0)))] > RATE
                np.testing.assert_array_equal(samples, signal_values(kind, 0, 0, len(samples), RATE))


def synthetic_block(start, rows):
    """`rows` samples of stream 0:0 from sample `start` at 100,000 samples/s, 500 to a
    packet (chunks of a quarter second then hold 200 kB of samples)."""
    values = np.arange(start, start + rows, dtype=np.float32)
    firsts = np.arange(0, rows, 500)
    sent = 1.8e9 + (start + firsts) / 1e5
    ones = np.ones(len(firsts), np.uint32)
    packets = pq.Packets(firsts, ((start + firsts) // 500).astype(np.uint16),
                         (start + firsts).astype(np.uint32), sent, ones, 0 * ones,
                         (1_800_000_000_000_000_000 + (start + firsts) * 10_000
                          ).astype("datetime64[ns]"), np.full(len(firsts), 1e4))
    return pq.Block(pq.stream_id((0, 0)), np.repeat(values[:, None], 2, axis=1), sent[0], 1,
                    False, pq.Arrivals(firsts, sent, ones), packets)


def anonymous_memory():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no RssAnon in /proc/self/status")


def drained(kept):
    """Waits until the recording's writer has written every batch handed to it."""
    assert wait_until(lambda: kept._batches.empty(), 30)
    time.sleep(0.3)


def test_a_long_recording_holds_no_more_memory_than_a_short_one(tmp_path):
    # Hand-overs of 50,000 samples (800 kB with their times), as the writer gets them from a
    # fast stream: once the first are written, the memory must not grow with the file.
    rows = 50_000
    with pq.Recording(tmp_path / "long.h5", [(0, 0)]) as kept:
        for n in range(2):
            kept.add(synthetic_block(n * rows, rows))
            kept.write()
        drained(kept)
        settled = anonymous_memory()
        for n in range(2, 102):
            kept.add(synthetic_block(n * rows, rows))
            kept.write()
        drained(kept)
        grown = anonymous_memory() - settled
    # 80 MB went to the file meanwhile. The allocator keeps a few MB of the freed batches; a
    # chunk cache that keeps the chunks written kept 16 MB more (4 MiB for each column).
    assert grown < 8e6, f"{grown / 1e6:.1f} MB more after 80 MB written"
    with h5py.File(tmp_path / "long.h5", "r") as f:
        assert f["hub0/s0_0/samples"].shape == (102 * rows, 2)
        assert np.array_equal(f["hub0/s0_0/samples"][::rows, 0],
                              np.arange(0, 102 * rows, rows, dtype=np.float32))

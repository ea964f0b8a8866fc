"""Reads keep the process's memory flat, and receiving creates no Python object per packet."""

import gc
import os
import sys
import warnings

import numpy as np

import pelkqelta as pq
from conftest import signal


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_ten_thousand_reads_keep_memory_flat(hubs):
    address = hubs.start("-s", "0:0", "-s", "4:0", "-r", "20000", "-p", "20")
    with pq.Hub(address) as hub, hub.stream([(0, 0), (4, 0)]) as s, warnings.catch_warnings():
        warnings.simplefilter("ignore", pq.NoSamplesWarning)
        for _ in range(2000):  # warm-up: buffers and allocator pools reach their working size
            s.read(seconds=0.0005)
        gc.collect()
        before = resident_bytes()
        total = 0
        for _ in range(10_000):
            total += sum(len(a) for a in s.read(seconds=0.0005).values())
        gc.collect()
        grown = resident_bytes() - before
    assert total > 100_000  # the reads did receive
    assert grown < 2 * 1024 * 1024, f"resident memory grew by {grown} bytes over 10,000 reads"


def test_receiving_creates_no_python_object_per_packet(hubs):
    address = hubs.start("-s", "1:0", "-r", "100000", "-p", "1")  # one sample per packet
    with pq.Hub(address) as hub, hub.stream([(1, 0)]) as s:
        s.read(samples=1000)
        gc.collect()
        packets = s.packets[(1, 0)]
        blocks = sys.getallocatedblocks()
        hub.poll(0.3)
        grown = sys.getallocatedblocks() - blocks
        arrived = s.packets[(1, 0)] - packets
    assert arrived > 5000
    assert grown < 100, f"{grown} Python objects for {arrived} packets"


def test_reused_read_buffers_never_touch_arrays_still_held(hubs):
    # Reads of over a megabyte go through the buffer pool: a freed array's memory serves a later
    # read, while arrays still alive keep theirs.
    rate, count = 200000, 70000  # 70000 samples of 16 bytes: 1.1 MB per read
    address = hubs.start("-s", "4:0", "-r", str(rate), "-p", "50")
    with pq.Hub(address) as hub, hub.stream([(4, 0)]) as s:
        first = s.read(samples=count)[(4, 0)]
        second = s.read(samples=count)[(4, 0)]
        del first
        gc.collect()
        third = s.read(samples=count)[(4, 0)]
        fourth = s.read(samples=count)[(4, 0)]
    held = np.concatenate([second, third, fourth])
    np.testing.assert_array_equal(held, signal(4, 0, count, 3 * count, rate))

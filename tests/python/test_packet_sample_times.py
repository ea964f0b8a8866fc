"""Each sample's host time expanded from its packets' records, against a plain per-sample
reference, on the shapes packets take: runs of one length, cut first packets, one-sample
packets, empty packets, varied periods, timestamps that wrap, and packets without a time."""

from __future__ import annotations

import numpy as np
import pytest

import pelkqelta as pq

EPOCH = np.datetime64("2027-01-04T08:00:00", "ns")


def reference(packets: pq.Packets, count: int) -> np.ndarray:
    """Sample by sample: the last packet starting at or before it, plus its index into that
    packet times the period, rounded to the nanosecond."""
    times = np.full(count, np.datetime64("NaT"), dtype="datetime64[ns]")
    for i in range(count):
        owners = np.flatnonzero(packets.first_sample <= i)
        if len(owners):
            k = owners[-1]
            into = i - int(packets.first_sample[k])
            times[i] = packets.time[k] + np.timedelta64(int(np.rint(into * packets.period[k])), "ns")
    return times


def packets_of(lengths, periods, nat=()) -> tuple:
    lengths = np.asarray(lengths, dtype=np.int64)
    n = len(lengths)
    first = np.zeros(n, dtype=np.int64)
    np.cumsum(lengths[:-1], out=first[1:])
    periods = np.broadcast_to(np.asarray(periods, dtype=np.float64), (n,)).copy()
    stamps = ((first + 0xFFFFFF00) & 0xFFFFFFFF).astype(np.uint32)  # wraps early on
    offsets = np.cumsum(np.r_[0, lengths[:-1] * periods[:-1]]).astype(np.int64)
    time = EPOCH + offsets.astype("m8[ns]") + np.arange(n).astype("m8[ns]") * 7
    time[list(nat)] = np.datetime64("NaT")
    packets = pq.Packets(first, (first % 65536).astype(np.uint16), stamps,
                         np.full(n, 1.8e9), np.ones(n, np.uint32), np.zeros(n, np.uint32),
                         time, periods)
    return packets, int(lengths.sum())


rng = np.random.default_rng(7)
CASES = {
    "one long run": ([350] * 40, 1000.37),
    "cut first and last packets": ([123] + [350] * 30 + [9], 20833.3333),
    "one-sample packets": ([1] * 2000, 1e6 / 48000),
    "empty packets among others": ([5, 0, 5, 0, 0, 5, 3, 0], 1000.5),
    "many short runs": (rng.integers(1, 9, 3000).tolist(), 1000.0 / 3),
    "periods varying per packet": ([64] * 50, rng.uniform(999.0, 1001.0, 50)),
    "half-nanosecond offsets": ([1000] * 20, 0.5),
    "a single packet": ([777], 31.25),
}


@pytest.mark.parametrize("lengths, periods", CASES.values(), ids=CASES.keys())
def test_sample_times_match_the_per_sample_reference(lengths, periods):
    packets, count = packets_of(lengths, periods, nat=[1] if len(lengths) > 2 else [])
    expected = reference(packets, count)
    np.testing.assert_array_equal(pq.sample_times(packets, count), expected)
    # A part cut inside a packet begins with that packet's remainder.
    start = count // 3 + 1
    part = packets.part(start, count)
    np.testing.assert_array_equal(pq.sample_times(part, count - start),
                                  reference(part, count - start))


def test_samples_without_packets_have_no_time():
    packets, _ = packets_of([], 1000.0)
    assert np.isnat(pq.sample_times(packets, 5)).all()
    packets, _ = packets_of([4, 4], 1000.0)
    assert len(pq.sample_times(packets, 0)) == 0

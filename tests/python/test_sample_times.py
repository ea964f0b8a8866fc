"""Every sample's host time, its packet's counters, gaps and segments, against the simulator's
own account of when it sent each sample."""

from __future__ import annotations

import os
import signal
import time
import warnings

import numpy as np
import pytest

import pelkqelta as pq
from timing_support import sent_times, start_timed, worst_error

STREAM = pq.StreamId(0, 0)


def concatenated(readings: list, field: str):
    """One stream's `field` across several readings, packets rebased to the joined samples."""
    if field == "samples":
        return np.concatenate([r[STREAM] for r in readings])
    if field == "times":
        return np.concatenate([r.times[STREAM] for r in readings])
    parts, offset = [], 0
    for r in readings:
        packets = r.packets[STREAM]
        parts.append(packets._replace(first_sample=packets.first_sample + offset))
        offset += len(r[STREAM])
    return pq.Packets(*(np.concatenate(column) for column in zip(*parts)))


def test_a_frozen_hubs_backlog_keeps_every_sample_within_2_ms(hubs):
    address, log = start_timed(hubs, "-s", "0:0", "-r", "1000", "-p", "50")
    process = log.process
    readings = []
    with pq.Hub(address) as hub, hub.stream([STREAM]) as stream:
        readings.append(stream.read(seconds=1.0))
        os.kill(process.pid, signal.SIGSTOP)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", pq.NoSamplesWarning)
                readings.append(stream.read(seconds=4.0))
        finally:
            os.kill(process.pid, signal.SIGCONT)
        readings.append(stream.read(seconds=1.5))
    reports = log.wait((0, 0))
    packets = concatenated(readings, "packets")
    times = concatenated(readings, "times")
    sent = sent_times(packets, len(times), reports)
    # The backlog: packets that arrived more than a second after they were sent.
    arrival_ns = np.rint(packets.arrival * 1e9).astype(np.int64)
    late = arrival_ns - sent[packets.first_sample] > 1_000_000_000
    assert late.sum() >= 60, "the freeze held back no backlog"
    first_late = int(np.argmax(late))
    assert arrival_ns[first_late] - sent[packets.first_sample[first_late]] > 3.5e9
    before = slice(0, int(packets.first_sample[first_late]))
    during = slice(before.stop, int(packets.first_sample[first_late + int(late.sum())]))
    after = slice(during.stop, len(times))
    for part in (before, during, after):
        assert part.stop - part.start >= 500
        assert worst_error(times[part], sent[part]) < 0.002, part
    assert np.all(np.diff(times.astype(np.int64)) > 0)


def test_two_hubs_started_250_ms_apart_align_within_2_ms(hubs):
    first, first_log = start_timed(hubs, "-s", "0:0", "-r", "2000", "-p", "40")
    second, second_log = start_timed(hubs, "-s", "0:0", "-r", "2000", "-p", "40")
    with pq.Session(first) as a, pq.Session(second) as b:
        with a.stream([STREAM]) as early:
            time.sleep(0.25)
            with b.stream([STREAM]) as late:
                time.sleep(1.5)
                ra = early.read(seconds=0)
                rb = late.read(seconds=0)
    sent_a = sent_times(ra.packets[STREAM], len(ra[STREAM]), first_log.wait((0, 0)))
    sent_b = sent_times(rb.packets[STREAM], len(rb[STREAM]), second_log.wait((0, 0)))
    assert worst_error(ra.times[STREAM], sent_a) < 0.002
    assert worst_error(rb.times[STREAM], sent_b) < 0.002
    # The same instant on both: the later hub's samples fall between the earlier's, 0.5 ms apart.
    ta, tb = ra.times[STREAM].astype(np.int64), rb.times[STREAM].astype(np.int64)
    shift = (sent_b[0] - sent_a[0])
    assert 0.2e9 < shift < 0.4e9
    nearest = np.searchsorted(sent_a, sent_b[:1000])
    assert np.max(np.abs((tb[:1000] - sent_b[:1000]) - (ta[nearest] - sent_a[nearest]))) < 2e6


# The simulator's faults and what a read must show of each.
FAULTS = [
    pytest.param(["--drop-every", "5"], {"gaps": True}, id="packets_not_sent"),
    pytest.param(["--restart-after", "20", "--first-timestamp", "100"], {"segments": True},
                 id="clock_restarts"),
    pytest.param(["--burst-every", "300", "--burst-hold", "150"], {}, id="held_back_bursts"),
]


@pytest.mark.parametrize("options,shows", FAULTS)
def test_faults_keep_sample_times_and_show_in_the_counters(hubs, options, shows):
    address, log = start_timed(hubs, "-s", "0:0", "-r", "1000", "-p", "25", *options)
    with pq.Session(address) as session, session.stream([STREAM]) as stream:
        time.sleep(2.0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            reading = stream.read(seconds=0)
        timing = stream.timing[STREAM]
    packets, samples = reading.packets[STREAM], reading[STREAM]
    reports = log.wait((0, 0), count=int(packets.segment.max()) + 1)
    sent = sent_times(packets, len(samples), reports)
    assert worst_error(reading.times[STREAM], sent) < 0.002
    gaps = reading.gaps[STREAM]
    gap_warnings = [w.message for w in caught if isinstance(w.message, pq.GapWarning)]
    if shows.get("gaps"):
        assert timing.gaps >= len(gaps.first_sample) >= 10  # the timeline may have seen more
        assert np.all(gaps.samples == 25) and np.all(gaps.lost_packets == 1)
        assert not gaps.dropped.any()
        # Each gap lies where the timestamps jump.
        stamps = packets.timestamp.astype(np.int64)
        jumps = packets.first_sample[1:][np.diff(stamps) != 25]
        assert np.array_equal(jumps, gaps.first_sample)
        (warning,) = gap_warnings
        missing = int(gaps.samples.sum())
        assert (warning.stream, warning.connection, warning.samples) == (STREAM, 1, missing)
        text = f"stream 0:0 (connection 1): {len(gaps.first_sample)} gaps of {missing} samples"
        assert text in str(warning)
    else:
        assert len(gaps.first_sample) == 0 and not gap_warnings
    segments = reading.segments[STREAM]
    if shows.get("segments"):
        assert timing.segments >= len(segments) >= 3
        assert [s.segment for s in segments] == list(range(len(segments)))
        starts = packets.first_sample[np.flatnonzero(np.diff(packets.segment)) + 1]
        assert np.all(packets.timestamp[np.searchsorted(packets.first_sample, starts)] == 100)
    else:
        assert len(segments) == 1
    assert all(abs(s.rate - 1000) < 5 for s in segments if s.packets > 10)
    assert all(0 <= s.residual < 0.1 for s in segments)


def test_blocks_carry_their_own_packets_and_times(hubs):
    address, log = start_timed(hubs, "-s", "0:0", "-r", "2000", "-p", "40")
    with pq.Session(address) as session, session.stream([STREAM]) as stream:
        blocks = list(stream.blocks(seconds=1.0))
        # A read that stops inside a packet leaves the rest of it for the next one.
        parts = [stream.read(samples=1030), stream.read(samples=50)]
    reports = log.wait((0, 0))
    for n, block in enumerate(blocks):
        assert len(block.packets.first_sample) >= 1 and block.packets.first_sample[0] == 0
        sent = sent_times(block.packets, len(block.samples), reports)
        if n == 0 and len(block.packets.first_sample) == 1:
            # Taken before a second packet showed the hub's rate: one time for its samples.
            assert np.all(block.times == block.times[0])
            assert abs(int(block.times[0].astype(np.int64)) - sent[0]) < 2e6
            continue
        assert worst_error(block.times, sent) < 0.002
    sequences = np.concatenate([b.packets.sequence for b in blocks]).astype(np.int64)
    assert np.all(np.diff(sequences) == 1)
    packets = concatenated(parts, "packets")
    times = concatenated(parts, "times")
    assert worst_error(times, sent_times(packets, len(times), reports)) < 0.002
    cut = parts[1].packets[STREAM]
    assert cut.timestamp[0] == (parts[0].packets[STREAM].timestamp[-1] + 30) & 0xFFFFFFFF
    steps = np.diff(times.astype(np.int64))
    assert np.all((steps > 0.4e6) & (steps < 0.6e6))


def test_a_zero_time_read_is_a_poll_without_a_warning(hub_address):
    with pq.Session(hub_address) as session, session.stream([(4, 3)]) as stream:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert len(stream.read(seconds=0)[(4, 3)]) == 0
        with pytest.warns(pq.NoSamplesWarning):
            stream.read(seconds=0.05)


def test_times_run_on_across_a_stop_and_start_that_the_hubs_count_stood_still_through(hubs):
    # The simulator's timestamps go on from where a stop left them, as if no time had passed.
    address, log = start_timed(hubs, "-s", "0:0", "-r", "1000", "-p", "20")
    with pq.Session(address) as session, session.stream([STREAM]) as stream:
        time.sleep(1.0)
        session.stop_streaming()
        time.sleep(1.0)
        session.start_streaming()
        time.sleep(1.0)
        reading = stream.read(seconds=0)
    packets, times = reading.packets[STREAM], reading.times[STREAM]
    assert np.all(np.diff(packets.timestamp.astype(np.int64)) == 20)  # no gap, no going back
    assert len(reading.segments[STREAM]) == 2
    sent = sent_times(packets, len(times), log.wait((0, 0), count=2))
    assert worst_error(times, sent) < 0.002


def test_times_run_on_across_the_wrap_of_the_hubs_timestamps(hubs):
    # The hub's 32-bit sample clock wraps 0.3 s in, at a rate that puts many packets in one
    # arrival; the first read stops inside a packet, so the second begins with the rest of it.
    address = hubs.start("-s", "0:0", "-r", "200000", "-p", "20", "--first-timestamp",
                         str(2**32 - 60000), address="127.185.2.1")
    with pq.Session(address) as session, session.stream([STREAM]) as stream:
        parts = [stream.read(samples=100010), stream.read(samples=60000)]
    packets = concatenated(parts, "packets")
    stamps = packets.timestamp.astype(np.int64)
    assert np.any(np.diff(stamps) < 0), "the timestamps did not wrap"
    # Every packet follows the one before, but the one cut, which both reads hold a part of.
    skips = np.diff(packets.sequence.astype(np.int64)) % 65536
    assert np.count_nonzero(skips == 0) == 1 and np.all(skips <= 1)
    assert np.all(packets.segment == 0)
    # A sample every 5 us within each read (each read's times come from the fit as it stood).
    for part in parts:
        steps = np.diff(part.times[STREAM].astype(np.int64))
        assert np.all((steps > 4500) & (steps < 5500))

"""Recordings keep every sample's time from the hub's clock, with the packets, gaps and clock
segments behind it, read back through xarray and measured against the simulator's own account
of when it sent each sample."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

import pelkqelta as pq
from timing_support import sent_times, start_timed, worst_error


def record_command(address_or_addresses, output, *arguments):
    hosts = [address_or_addresses] if isinstance(address_or_addresses, str) else address_or_addresses
    command = [sys.executable, "-m", "pelkqelta", "record", "-o", str(output), *arguments]
    for host in hosts:
        command += ["--host", host]
    return subprocess.Popen(command, stderr=subprocess.PIPE, text=True)


def finish(child, timeout=30):
    try:
        status = child.wait(timeout)
        return status, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def open_stream(path, group="hub0/s0_0"):
    return xr.open_dataset(path, engine="h5netcdf", group=group)


def sent_from_file(ds, reports):
    """When the simulator sent each sample of a recorded stream, from the file's packet table."""
    packets = pq.Packets(ds.packet_first_sample.values, ds.packet_sequence.values,
                         ds.packet_timestamp.values, None, ds.packet_connection.values,
                         ds.packet_segment.values, None, None)
    return sent_times(packets, len(ds.time), reports)


def test_a_frozen_hubs_backlog_is_recorded_at_its_send_times(hubs, tmp_path):
    address, log = start_timed(hubs, "-s", "0:0", "-r", "1000", "-p", "50")
    output = tmp_path / "frozen.h5"
    child = record_command(address, output, "--seconds", "7")
    time.sleep(1.5)
    os.kill(log.process.pid, signal.SIGSTOP)
    try:
        time.sleep(4.0)
    finally:
        os.kill(log.process.pid, signal.SIGCONT)
    status, errors = finish(child)
    assert status == 0, errors
    with open_stream(output) as ds:
        times = ds.time.values
        sent = sent_from_file(ds, log.wait((0, 0)))
        arrival = ds.packet_arrival.values.astype("datetime64[ns]").astype(np.int64)
        firsts = ds.packet_first_sample.values
        assert ds.packet_timestamp.dims == ("packet",)
        assert np.all(np.diff(ds.packet_sequence.values.astype(np.int64)) == 1)
        assert len(ds.gap) == 0 and list(ds.segment.values) == [0]
    # The backlog: packets that arrived more than a second after they were sent.
    late = arrival - sent[firsts] > 1_000_000_000
    assert late.sum() >= 60, "the freeze held back no backlog"
    first_late = int(np.argmax(late))
    before = slice(0, int(firsts[first_late]))
    during = slice(before.stop, int(firsts[first_late + int(late.sum())]))
    after = slice(during.stop, len(times))
    for part in (before, during, after):
        assert part.stop - part.start >= 500
        assert worst_error(times[part], sent[part]) < 0.002, part
    assert np.all(np.diff(times.astype(np.int64)) > 0)


def test_two_hubs_started_250_ms_apart_align_in_one_file(hubs, tmp_path):
    first, first_log = start_timed(hubs, "-s", "0:0", "-r", "2000", "-p", "40")
    time.sleep(0.25)
    second, second_log = start_timed(hubs, "-s", "0:0", "-r", "2000", "-p", "40")
    output = tmp_path / "two.h5"
    status, errors = finish(record_command([first, second], output, "--seconds", "2"))
    assert status == 0, errors
    with open_stream(output, "hub0/s0_0") as a, open_stream(output, "hub1/s0_0") as b:
        sent_a = sent_from_file(a, first_log.wait((0, 0)))
        sent_b = sent_from_file(b, second_log.wait((0, 0)))
        ta, tb = a.time.values.astype(np.int64), b.time.values.astype(np.int64)
    assert worst_error(ta, sent_a) < 0.002 and worst_error(tb, sent_b) < 0.002
    # The same instant on both hubs has the same time in the file: the error of each sample
    # of one hub against the other hub's sample sent nearest to it.
    nearest = np.minimum(np.searchsorted(sent_a, sent_b), len(sent_a) - 1)
    assert np.max(np.abs((tb - sent_b) - (ta[nearest] - sent_a[nearest]))) < 2e6


def test_gaps_and_segments_are_tables_of_the_file(hubs, tmp_path):
    address, log = start_timed(hubs, "-s", "0:0", "-r", "1000", "-p", "25", "--drop-every", "5",
                               "--restart-after", "30", "--first-timestamp", "100")
    output = tmp_path / "faults.h5"
    status, errors = finish(record_command(address, output, "--seconds", "2"))
    assert status == 0, errors
    with open_stream(output) as ds:
        packets = ds.packet_first_sample.values
        stamps = ds.packet_timestamp.values.astype(np.int64)
        segments = ds.packet_segment.values
        gaps = ds.gap_first_sample.values
        assert ds.gap_samples.dims == ("gap",) and ds.segment_rate.dims == ("segment",)
        assert np.all(ds.gap_samples.values == 25) and np.all(ds.gap_lost_packets.values == 1)
        assert np.all(ds.gap_connection.values == 1) and not ds.gap_dropped.values.any()
        # Each gap lies where the timestamps jump within a segment.
        within = np.diff(segments) == 0
        jumps = packets[1:][within & (np.diff(stamps) != 25)]
        assert len(gaps) >= 10 and np.array_equal(jumps, gaps)
        table = ds[["segment_connection", "segment_first_sample", "segment_packets",
                    "segment_rate", "segment_residual"]].to_dataframe()
        assert table.index.name == "segment" and ds.segment_residual.attrs["units"] == "s"
        assert list(table.index) == list(range(len(table))) and len(table) >= 3
        starts = packets[np.concatenate(([0], np.flatnonzero(np.diff(segments)) + 1))]
        assert np.array_equal(table.segment_first_sample, starts)
        assert np.all(stamps[np.searchsorted(packets, starts[1:])] == 100)
        assert table.segment_packets.sum() == len(packets)
        assert np.all(np.abs(table.segment_rate - 1000) < 5)
        assert np.all((table.segment_residual >= 0) & (table.segment_residual < 0.1))
        sent = sent_from_file(ds, log.wait((0, 0), count=len(table)))
        # The last segment, cut short by the recording's end, has had too little time for its
        # fit to find the hub's rate as closely; the others are held to the target.
        complete = slice(0, int(starts[-1]))
        assert worst_error(ds.time.values[complete], sent[complete]) < 0.002
        assert worst_error(ds.time.values, sent) < 0.005


def test_a_restart_with_reconnect_is_a_second_segment(hubs, tmp_path):
    options = ("-s", "0:0", "-r", "1000", "-p", "20")
    address = hubs.start(*options)
    output = tmp_path / "night.h5"
    child = record_command(address, output, "--reconnect", "--seconds", "4")
    time.sleep(1.5)
    hubs.stop(address)
    time.sleep(0.3)
    hubs.start(*options, address=address)
    status, errors = finish(child)
    assert status == 0, errors
    with open_stream(output) as ds:
        assert list(ds.segment.values) == [0, 1]
        assert list(ds.segment_connection.values) == [1, 2]
        cut = int(ds.segment_first_sample.values[1])
        assert 500 < cut < len(ds.time) - 500
        connection = ds.packet_connection.values
        assert np.array_equal(connection, np.where(ds.packet_first_sample.values < cut, 1, 2))
        # The new connection's times follow on after the pause, at the hub's rate.
        steps = np.diff(ds.time.values.astype(np.int64))
        assert np.median(steps[:cut - 1]) == pytest.approx(1e6, rel=0.01)
        assert np.median(steps[cut:]) == pytest.approx(1e6, rel=0.01)
        assert steps[cut - 1] > 0.2e9
        assert np.all(np.isfinite(ds.segment_residual.values))


def test_npz_keeps_the_same_times_and_tables(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", "1000", "-p", "25", "--drop-every", "4")
    with pq.Hub(address) as hub:
        pq.record(hub, [(0, 0)], tmp_path / "a.npz", samples=600)
        pq.record(hub, [(0, 0)], tmp_path / "a.h5", samples=600)
    with np.load(tmp_path / "a.npz") as saved, open_stream(tmp_path / "a.h5") as ds:
        for name in ("packet_timestamp", "gap_first_sample", "segment_packets"):
            assert saved[f"hub0_s0_0_{name}"].dtype == ds[name].dtype
        times = saved["hub0_s0_0_time"]
        assert len(times) == 600 == len(ds.time)
        assert saved["hub0_s0_0_gap_first_sample"][0] > 0 and len(saved["hub0_s0_0_gap_samples"]) >= 3
        assert saved["hub0_s0_0_segment_packets"].sum() == len(saved["hub0_s0_0_packet_sequence"])
        # Samples 1 ms apart within a packet, 26 ms across the packet the hub left out.
        steps = np.diff(times)
        gap_at = saved["hub0_s0_0_gap_first_sample"][0]
        assert steps[gap_at - 1] == pytest.approx(26e6, abs=2e6)
        assert np.median(steps) == pytest.approx(1e6, rel=0.01)

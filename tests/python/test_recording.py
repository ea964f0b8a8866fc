"""Recordings: python3 -m pelkqelta record and pelkqelta.record, on every way out, to .npz and
to HDF5 files read back with h5py and with h5dump."""

import json
import os
import signal
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest

import pelkqelta as pq
from conftest import run_python, wait_until
from conftest import signal as signal_values

RATE = 1000


def record(address, *arguments, timeout=60):
    return run_python("-m", "pelkqelta", "record", "--host", address, *arguments, timeout=timeout)


def saved_streams(path):
    """{(kind, index): (samples, packet first samples, packet times, packet connections)}."""
    if str(path).endswith(".npz"):
        with np.load(path) as saved:
            return {
                (k, i): tuple(saved[f"hub{h}_s{k}_{i}{suffix}"] for suffix in
                              ("", "_packet_first_sample", "_packet_arrival", "_packet_connection"))
                for h, k, i in saved["streams"].tolist()
            }
    with h5py.File(path, "r", swmr=True) as saved:
        return {
            (g.attrs["kind"], g.attrs["index"]): tuple(
                g[name][...] for name in
                ("samples", "packet_first_sample", "packet_arrival", "packet_connection"))
            for g in saved["hub0"].values()
        }


def check_signal(saved, stream, at_least=1):
    samples, firsts, times, connections = saved[stream]
    assert len(samples) >= at_least
    np.testing.assert_array_equal(samples, signal_values(*stream, 0, len(samples), RATE))
    if len(samples):
        assert firsts[0] == 0 and np.all(np.diff(firsts) > 0) and firsts[-1] < len(samples)
        assert len(firsts) == len(times) == len(connections)
        assert np.all(np.diff(times) >= 0) and abs(times[-1] - time.time()) < 60
    return len(samples)


@pytest.mark.parametrize("suffix", [".npz", ".h5"])
@pytest.mark.parametrize(
    "arguments, status, message, counts",
    [
        # The count is reached: exactly that many of each.
        (["-s", "0:0", "-s", "1:0", "--samples", "300"], 0, None, {(0, 0): 300, (1, 0): 300}),
        # A shortfall: what came is kept, and the status says it fell short.
        (["-s", "0:0", "--samples", "100000", "--seconds", "1.5"], 1, "of 100000 samples", {(0, 0): 1000}),
        # A silent stream among two: the other one's samples are kept, with the tool's hint.
        (["-s", "0:0", "-s", "4:1", "--seconds", "0.5"], 0, "stream 4:1: nothing arrived", {(0, 0): 300, (4, 1): 0}),
        # Nothing at all arrives.
        (["-s", "4:1", "--seconds", "0.3"], 1, "add --select", {(4, 1): 0}),
        # Selected, the silent stream streams.
        (["-s", "4:1", "--select", "--samples", "200"], 0, None, {(4, 1): 200}),
    ],
)
def test_record_keeps_what_arrived_on_every_ending(hubs, tmp_path, suffix, arguments, status, message, counts):
    address = hubs.start("-r", str(RATE), "-p", "20")
    output = tmp_path / f"capture{suffix}"
    result = record(address, *arguments, "-o", str(output))
    assert result.returncode == status, result.stderr
    assert "Traceback" not in result.stderr
    if message:
        assert message in result.stderr
    saved = saved_streams(output)
    assert set(saved) == set(counts)
    for stream, least in counts.items():
        got = check_signal(saved, stream, least)
        if "--samples" in arguments and status == 0:
            assert got == least


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--seconds", "inf"], "inf is not a number of seconds"),
        (["--seconds", "1e300"], "1e300 is not a number of seconds"),
        (["--seconds", "nan"], "nan is not a number of seconds"),
        (["--seconds", "0"], "0 is not a number of seconds"),
        (["--samples", "0"], "0 is not a number of samples"),
        (["-o", "/nonexistent/x.npz"], "/nonexistent/x.npz: no such directory"),
        (["-o", "/proc/x.h5"], "/proc/x.h5"),
    ],
)
def test_refused_options_end_before_anything_starts(hubs, arguments, message):
    address = hubs.start("-r", str(RATE))
    start = time.monotonic()
    result = record(address, *arguments)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr and "Traceback" not in result.stderr
    assert time.monotonic() - start < 5


def start_recording(address, output, *arguments):
    child = subprocess.Popen(
        [sys.executable, "-m", "pelkqelta", "record", "--host", address, "-s", "0:0",
         "--seconds", "60", "-o", str(output), *arguments],
        stderr=subprocess.PIPE, text=True,
    )
    return child


@pytest.mark.parametrize("suffix", [".npz", ".h5"])
@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, 0), ("lost", 1)])
def test_signals_and_a_lost_connection_keep_the_recording(hubs, tmp_path, suffix, stop, status):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20")
    output = tmp_path / f"capture{suffix}"
    child = start_recording(address, output)
    try:
        time.sleep(1.5)  # long enough to import, connect and receive
        if stop == "lost":
            hubs.stop(address)
        else:
            child.send_signal(stop)
        assert child.wait(10) == status
        errors = child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert "Traceback" not in errors
    assert ("stopped by SIG" in errors) if stop != "lost" else ("saved what arrived" in errors)
    if stop == "lost":
        assert "the hub closed the connection" in errors and "unspecific" not in errors
    got = check_signal(saved_streams(output), (0, 0), 200)
    assert got < 60 * RATE


def test_a_killed_recording_loses_at_most_the_last_second(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-s", "4:0", "-r", str(RATE), "-p", "10")
    output = tmp_path / "capture.h5"
    child = start_recording(address, output, "-s", "4:0")
    try:
        # The writer holds the file locked: wait for the recording to run, then kill it.
        assert wait_until(lambda: output.exists(), 20)
        time.sleep(3.5)
        child.send_signal(signal.SIGKILL)
        killed = time.time()
        child.wait(10)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    saved = saved_streams(output)
    for stream in [(0, 0), (4, 0)]:
        check_signal(saved, stream, 2 * RATE)
        last = saved[stream][2][-1]
        assert killed - last < 1.0, f"the last {killed - last:.2f} s of {stream} were lost"
    # A killed writer leaves the file marked as being written: h5py reads it as it is
    # (swmr=True, above); other readers want the mark cleared first.
    subprocess.run(["h5clear", "-s", str(output)], check=True, timeout=30)
    dumped = subprocess.run(["h5dump", "-d", "/hub0/s0_0/packet_first_sample", str(output)],
                            capture_output=True, text=True, timeout=30)
    assert dumped.returncode == 0, dumped.stderr
    assert "DATASPACE  SIMPLE" in dumped.stdout


def test_the_api_records_settings_and_device_information(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20")
    output = tmp_path / "run.h5"
    with pq.Hub(address) as hub:
        hub.set_config(pq.Config(f1=7, f6="bench 3"))
        counts = pq.record(hub, [(0, 0), "4:3"], output, samples=150, select=True, dtype="int32")
        device = hub.device_info()
    assert counts == {(0, 0): 150, (4, 3): 150}
    with h5py.File(output, "r") as f:
        hub = f["hub0"].attrs
        assert bytes(hub["device_info"]) == device
        assert json.loads(hub["config"])["f6"] == "bench 3"
        assert hub["host"] == address and f.attrs["dtype"] == "int32"
        assert {"loss_stats_start", "loss_stats_end"} <= set(hub)
        samples = f["hub0/s4_3/samples"][...]
    assert samples.dtype == np.int32 and samples.shape == (150, 4)
    assert samples.tobytes() == signal_values(4, 3, 0, 150, RATE).tobytes()
    # h5dump reads what h5py wrote: the attributes and the samples' shape.
    dumped = subprocess.run(["h5dump", "-H", "-A", str(output)], capture_output=True, text=True, timeout=30)
    assert dumped.returncode == 0, dumped.stderr
    assert 'ATTRIBUTE "config"' in dumped.stdout
    assert "( 150, 4 ) / ( H5S_UNLIMITED, 4 )" in dumped.stdout


def test_a_filling_disk_ends_the_recording_with_a_readable_file(hubs, tmp_path, monkeypatch):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20")
    output = tmp_path / "run.h5"
    free = {"bytes": 1 << 40}

    class FileSystem:  # what os.statvfs says of the recording's file system
        f_frsize = 1

        @property
        def f_bavail(self):
            return free["bytes"]

    monkeypatch.setattr(os, "statvfs", lambda path: FileSystem())
    monkeypatch.setattr(pq.recording, "_fallocate", None)  # a file system that cannot reserve
    with pq.Hub(address) as hub, hub.stream([(0, 0)]) as s:
        with pytest.raises(OSError, match="no space left"):
            with pq.Recording(output, [(0, 0)]) as recording:
                end = time.monotonic() + 5
                while time.monotonic() < end:
                    for block in s.receive():
                        recording.add(block)
                    if recording.counts()[(0, 0)] > 700:
                        free["bytes"] = 0  # the disk fills after the first write
    got = check_signal(saved_streams(output), (0, 0), 400)
    assert got <= 700


@pytest.mark.parametrize("dtype", ["float32", "bytes"])
def test_samples_land_in_place_across_chunks_and_writes(tmp_path, monkeypatch, dtype):
    # Chunks of a few rows, so that blocks start and end inside chunks and run over several,
    # and a write leaves a chunk half full for the next one to go on with.
    monkeypatch.setattr(pq.recording, "CHUNK_BYTES", 100)
    monkeypatch.setattr(pq.recording, "SMALLEST_CHUNK_ROWS", 1)
    rng = np.random.default_rng(5)
    streams = [pq.stream_id((1, 0)), pq.stream_id((4, 2))]
    sent = {s: [] for s in streams}
    output = tmp_path / "chunks.h5"
    with pq.Recording(output, streams, dtype=dtype) as recording:
        for n in range(60):
            for s in streams:
                rows = int(rng.integers(0, 40))
                words = rng.integers(0, 1 << 32, (rows, s.words), dtype=np.uint32)
                samples = words.view(np.float32) if dtype == "float32" else words.view(np.uint8)
                firsts = np.arange(0, rows, 7, dtype=np.int64)
                arrivals = pq.Arrivals(firsts, np.full(len(firsts), 1e9 + n),
                                       np.zeros(len(firsts), np.uint32))
                if rows:
                    recording.add(pq.Block(s, samples, 1e9 + n, 0, False, arrivals))
                    sent[s].append(words)
            if n % 7 == 0:
                recording.write()
    with h5py.File(output, "r") as saved:
        for s in streams:
            samples = saved[f"hub0/s{s.kind}_{s.index}/samples"][...]
            assert np.concatenate(sent[s]).tobytes() == samples.tobytes()
            assert samples.shape[1] == (s.words if dtype == "float32" else 4 * s.words)
    # h5dump reads the file too: the extent and the last row's value.
    rows = np.concatenate(sent[streams[1]])
    width = rows.shape[1] if dtype == "float32" else 4 * rows.shape[1]
    dumped = subprocess.run(["h5dump", "-w", "0", "-d", "/hub0/s4_2/samples",
                             "-s", f"{len(rows) - 1},0", "-c", f"1,{width}", str(output)],
                            capture_output=True, text=True, timeout=30)
    assert dumped.returncode == 0, dumped.stderr
    assert f"( {len(rows)}, {width} ) / ( H5S_UNLIMITED, {width} )" in dumped.stdout
    if dtype == "bytes":
        values = ", ".join(str(b) for b in rows[-1].view(np.uint8))
        assert f"({len(rows) - 1},0): {values}" in dumped.stdout


T0 = 1_800_000_000_000_000_000  # ns since the epoch


def timed_block(first_timestamp, count, period, segment=0, per_packet=20):
    """A block of stream 0:0 of `count` samples in packets of `per_packet`, as the fit placed
    them: the sample with timestamp t at T0 + t ms (a second later for each segment, as after a
    restart), each packet with `period` (0: no rate yet)."""
    firsts = np.arange(0, count, per_packet)
    stamps = (first_timestamp + firsts).astype(np.uint32)
    ones = np.ones(len(firsts), np.uint32)
    sent = T0 + (stamps.astype(np.int64) + 1000 * segment) * 1_000_000
    packets = pq.Packets(firsts, (stamps // per_packet).astype(np.uint16), stamps, sent / 1e9,
                         ones, segment * ones, sent.astype("datetime64[ns]"),
                         np.full(len(firsts), float(period)))
    samples = np.zeros((count, 2), np.float32)
    arrivals = pq.Arrivals(firsts[:1], packets.arrival[:1], ones[:1])
    return pq.Block(pq.stream_id((0, 0)), samples, float(arrivals.time[0]), 1, False, arrivals,
                    packets, pq.Gaps(*(np.empty(0, t) for t in (np.int64, np.uint64, np.uint32,
                                                                np.uint32, bool))))


@pytest.mark.parametrize("suffix", [".h5", ".npz"])
@pytest.mark.parametrize(
    "blocks, limit, expected",
    [
        # A segment's lone first packet, before the fit has a rate, is spaced by the next
        # block's line, not given one time for all its samples.
        ([(0, 20, 0, 0), (20, 40, 1e6, 0)], None, np.arange(60) * 1_000_000),
        # Nothing follows it: it keeps the one time it has, and counts towards the limit.
        ([(0, 20, 0, 0)], 20, np.zeros(20, np.int64)),
        # A new segment (timestamps restarted) is spaced by its own line, not the old one's.
        ([(100, 40, 1e6, 0), (0, 20, 0, 1), (20, 20, 1e6, 1)], None,
         np.concatenate([(100 + np.arange(40)) * 1_000_000, (1000 + np.arange(40)) * 1_000_000])),
    ],
)
def test_a_segments_first_packet_waits_for_the_rate(tmp_path, suffix, blocks, limit, expected):
    output = tmp_path / f"first{suffix}"
    with pq.Recording(output, [(0, 0)], limit=limit) as recording:
        for stamp, count, period, segment in blocks:
            recording.add(timed_block(stamp, count, period, segment))
            recording.write()  # what is not waiting goes to the file with the times it has
        if limit is not None:
            assert recording.complete()
    if suffix == ".npz":
        with np.load(output) as saved:
            times = saved["hub0_s0_0_time"]
    else:
        with h5py.File(output, "r") as saved:
            times = saved["hub0/s0_0/time"][...]
    np.testing.assert_array_equal(times - T0, expected)

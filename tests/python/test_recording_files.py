"""Recordings as analysis tools open them: xarray and pandas read the HDF5 files as they are,
several hubs share a file, a running recording can be read, output names and existing files
are checked before anything is connected, --reconnect keeps a run going, and a disk that fills
in the middle of a write leaves a file that holds only real samples."""

import os
import pty
import re
import select
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest
import xarray as xr

import pelkqelta as pq
from conftest import run_python, wait_until
from conftest import signal as signal_values

RATE = 1000


def record(*arguments, timeout=60, **kwargs):
    return run_python("-m", "pelkqelta", "record", *arguments, timeout=timeout, **kwargs)


def open_stream(path, group):
    return xr.open_dataset(path, engine="h5netcdf", group=group)


def test_xarray_and_pandas_read_each_stream_with_its_time(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-s", "1:0", "-r", str(RATE), "-p", "20")
    output = tmp_path / "run.h5"
    before = np.datetime64(time.time_ns(), "ns")
    with pq.Hub(address) as hub:
        counts = pq.record(hub, [(0, 0), (1, 0)], output, seconds=1.5)
    after = np.datetime64(time.time_ns(), "ns")
    for stream, words in (((0, 0), 2), ((1, 0), 1)):
        with open_stream(output, f"hub0/s{stream[0]}_{stream[1]}") as ds:
            assert ds.samples.dims == ("time", "channel")
            assert ds.samples.shape == (counts[stream], words) and counts[stream] > 1000
            np.testing.assert_array_equal(ds.samples.values,
                                          signal_values(*stream, 0, counts[stream], RATE))
            times = ds.time.values
            assert times.dtype == np.dtype("datetime64[ns]")
            assert before <= times[0] and times[-1] <= after + np.timedelta64(50, "ms")
            assert np.all(np.diff(times) >= np.timedelta64(0, "ns"))
            # A steady stream's samples are about 1 ms apart, not bunched by packet.
            step = np.median(np.diff(times)).astype(np.int64)
            assert 0.8e6 < step < 1.2e6
            assert ds.packet_first_sample.dims == ("packet",)
            assert ds.packet_first_sample.values[0] == 0
            assert np.all(ds.packet_connection.values == 1)
            # A packet arrives after its first sample was sent, never before (to the
            # microsecond that float seconds since the epoch keep).
            late = ds.packet_arrival.values[0] - times[0]
            assert np.timedelta64(-1, "us") <= late < np.timedelta64(50, "ms")
            assert ds.attrs["stream"] == f"{stream[0]}:{stream[1]}"
            frame = ds.samples.to_pandas()
        helper = pq.recording.dataframe(output, stream)
        assert list(helper.columns) == list(range(words)) and helper.index.name == "time"
        np.testing.assert_array_equal(helper.to_numpy(), frame.to_numpy())
        assert (helper.index == frame.index).all()
    # A stream the file does not hold (a disk that filled before its first write, a typo) is
    # named, with what the file holds, not h5py's bare "object doesn't exist".
    with pytest.raises(KeyError, match=r"no stream 4:1 of hub0 .*hub0/s0_0, hub0/s1_0"):
        pq.recording.dataframe(output, (4, 1))


def test_two_hubs_share_one_file_and_one_clock(hubs, tmp_path):
    first = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20")
    time.sleep(0.25)
    second = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20")
    output = tmp_path / "two.h5"
    result = record("--host", first, "--host", second, "-s", "0:0", "--seconds", "2",
                    "-o", str(output))
    assert result.returncode == 0, result.stderr
    with h5py.File(output, "r") as f:
        assert [f[g].attrs["host"] for g in ("hub0", "hub1")] == [first, second]
    a, b = open_stream(output, "hub0/s0_0"), open_stream(output, "hub1/s0_0")
    with a, b:
        for ds in (a, b):
            assert len(ds.time) > 1500
        # Both hubs stream over the same two seconds of the host's clock: their time axes
        # begin and end within a few packets of each other, and one selects from the other.
        for edge in (0, -1):
            apart = abs(a.time.values[edge] - b.time.values[edge]).astype(np.int64)
            assert apart < 100e6, f"{apart / 1e6:.0f} ms apart"
        middle = a.time.values[len(a.time) // 2]
        nearest = b.time.values[np.searchsorted(b.time.values, middle)]
        assert abs(nearest - middle).astype(np.int64) < 5e6


def test_a_running_recording_is_read_while_it_grows(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20")
    output = tmp_path / "live.h5"
    child = subprocess.Popen([sys.executable, "-m", "pelkqelta", "record", "--host", address,
                              "--seconds", "4", "-o", str(output)], stderr=subprocess.PIPE, text=True)
    try:
        sizes = []

        def rows():
            try:
                with h5py.File(output, "r", swmr=True) as f:
                    return f["hub0/s0_0/samples"].shape[0]
            except (OSError, KeyError):
                return 0

        assert wait_until(lambda: rows() > 0, 10)
        for _ in range(3):
            sizes.append(rows())
            frame = pq.recording.dataframe(output, (0, 0))
            assert len(frame) >= sizes[-1] and frame.index.is_monotonic_increasing
            time.sleep(0.6)
        assert sizes[0] < sizes[1] < sizes[2]
        assert child.wait(20) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    with open_stream(output, "hub0/s0_0") as ds:
        assert len(ds.time) > sizes[-1]


@pytest.mark.parametrize(
    "name, message",
    [
        ("night.hdf", "'.hdf' is not a recording's name"),
        ("out.txt", "'.txt' is not a recording's name"),
        ("capture", "no suffix is not a recording's name"),
        ("old.h5", "the file exists; add --force to replace it"),
        ("old.npz", "the file exists; add --force to replace it"),
        ("folder.h5", "is a directory, not a file"),
    ],
)
def test_outputs_are_refused_before_connecting(hubs, tmp_path, name, message):
    output = tmp_path / name
    if name.startswith("old"):
        output.write_bytes(b"kept")
    if name.startswith("folder"):
        output.mkdir()
    # Nobody listens on this address: a refusal after connecting would fail with status 1.
    # --force replaces a file, never a directory.
    force = ["--force"] if name.startswith("folder") else []
    result = record("--host", hubs.new_address(), "-o", str(output), *force)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr and "Traceback" not in result.stderr
    assert not output.exists() or output.is_dir() or output.read_bytes() == b"kept"


def test_force_replaces_an_existing_file(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", str(RATE))
    output = tmp_path / "old.npz"
    output.write_bytes(b"old")
    result = record("--host", address, "--force", "--samples", "100", "-o", str(output))
    assert result.returncode == 0, result.stderr
    with np.load(output) as saved:
        assert saved["hub0_s0_0"].shape == (100, 2) and saved["hub0_s0_0_time"].shape == (100,)


def test_hdf5_without_h5py_is_refused_before_connecting(hubs, tmp_path):
    blocker = tmp_path / "without"
    (blocker / "h5py").mkdir(parents=True)
    (blocker / "h5py" / "__init__.py").write_text("raise ImportError('No module named h5py')\n")
    environment = {**os.environ, "PYTHONPATH": f"{blocker}:{os.environ['PYTHONPATH']}"}
    output = tmp_path / "x.h5"
    result = record("--host", hubs.new_address(), "-o", str(output), env=environment)
    assert result.returncode == 1, result.stderr
    assert "needs the Python module h5py (Debian: python3-h5py)" in result.stderr
    assert "refused" not in result.stderr and "Traceback" not in result.stderr
    assert not output.exists()


def test_reconnect_keeps_recording_across_a_hub_restart(hubs, tmp_path):
    options = ("-s", "0:0", "-r", str(RATE), "-p", "20")
    address = hubs.start(*options)
    output = tmp_path / "night.h5"
    child = subprocess.Popen([sys.executable, "-m", "pelkqelta", "record", "--host", address,
                              "--reconnect", "--seconds", "5", "-o", str(output)],
                             stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(1.5)
        hubs.stop(address)
        time.sleep(0.5)
        hubs.start(*options, address=address)
        assert child.wait(20) == 0
        errors = child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert "Traceback" not in errors
    with open_stream(output, "hub0/s0_0") as ds:
        connections = ds.packet_connection.values
        firsts = ds.packet_first_sample.values
        samples = ds.samples.values
    assert connections[0] == 1 and connections[-1] == 2 and np.all(np.diff(connections) >= 0)
    # Each connection is a segment of its own: the restarted hub's signal starts again.
    cut = int(firsts[np.argmax(connections == 2)])
    assert 500 < cut < len(samples) - 500
    np.testing.assert_array_equal(samples[:cut], signal_values(0, 0, 0, cut, RATE))
    np.testing.assert_array_equal(samples[cut:], signal_values(0, 0, 0, len(samples) - cut, RATE))


def test_progress_is_shown_on_a_terminal(hubs, tmp_path):
    # Every tenth packet left out: 1.5 s of 50 packets a second have about seven gaps.
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20", "--drop-every", "10")
    leader, follower = pty.openpty()
    child = subprocess.Popen([sys.executable, "-m", "pelkqelta", "record", "--host", address,
                              "--seconds", "1.5", "-o", str(tmp_path / "p.h5")], stderr=follower)
    os.close(follower)
    shown = b""
    try:
        while True:
            ready, _, _ = select.select([leader], [], [], 10)
            if not ready:
                break
            try:
                piece = os.read(leader, 4096)
            except OSError:  # the terminal's other side closed
                break
            if not piece:
                break
            shown += piece
        assert child.wait(10) == 0
    finally:
        os.close(leader)
        if child.poll() is None:
            child.kill()
            child.wait()
    # The progress line is redrawn after each "\r"; a newline (a terminal's "\r\n") ends it.
    progress, summary = shown.decode().replace("\r\n", "\n").split("\n", 1)
    lines = [line for line in progress.split("\r") if line.strip()]
    assert len(lines) > 3, shown
    last = lines[-1]
    assert "samples/s" in last and "reconnects" in last and "MB" in last
    # No warning breaks the line; the gaps are counted on it and summed up after it.
    assert "Warning" not in shown.decode()
    gaps = int(re.search(r"0:0 \d+ \((\d+) gaps\)", last)[1])
    assert 4 <= gaps <= 9
    assert f"stream 0:0: {gaps} gaps" in summary


def test_a_small_recording_is_compressed(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-s", "4:0", "-r", str(RATE), "-p", "20")
    output = tmp_path / "five.h5"
    result = record("--host", address, "-s", "0:0", "-s", "4:0", "--seconds", "5",
                    "-o", str(output))
    assert result.returncode == 0, result.stderr
    with h5py.File(output, "r") as f:
        held = 0
        for name in ("s0_0", "s4_0"):
            samples, times = f[f"hub0/{name}/samples"], f[f"hub0/{name}/time"]
            assert samples.compression in ("gzip", "lzf") and samples.chunks[0] <= 1024
            held += samples.size * samples.dtype.itemsize + times.size * times.dtype.itemsize
    assert held > 5 * RATE * (8 + 16)
    # Chunks sized to the stream and compressed: the file stays within 1.5 times what its
    # samples and times took as received (chunks of a fixed 1 MiB took 18 times that).
    assert os.path.getsize(output) < 1.5 * held


FILL_SCRIPT = textwrap.dedent("""
    import errno, os, sys, time
    import h5py, numpy as np
    import pelkqelta as pq

    directory, path = sys.argv[1], sys.argv[2]
    make_room = pq.Recording._make_room
    checks = []

    def fill_after_the_check(self, batch, held=0):
        make_room(self, batch, held)
        checks.append(batch)
        if len(checks) != 2:  # the first batch fills no chunk and is held, not written
            return
        # Another program takes every free block right after the recording made sure of room.
        with open(os.path.join(directory, "filler"), "ab") as filler:
            try:
                while True:
                    filler.write(b"x" * 65536)
                    filler.flush()
            except OSError as error:
                assert error.errno == errno.ENOSPC

    pq.Recording._make_room = fill_after_the_check
    stream = pq.stream_id((0, 0))
    rows = 20000
    failure = None
    recording = pq.Recording(path, [stream])
    try:
        for n in range(200):
            values = np.arange(n * rows, (n + 1) * rows, dtype=np.float32)
            samples = np.repeat(values[:, None], 2, axis=1)
            firsts = np.arange(0, rows, 20)
            sent = 1.8e9 + (n * rows + firsts) / 1000.0
            ones = np.ones(len(firsts), np.uint32)
            arrivals = pq.Arrivals(firsts, sent, ones)
            packets = pq.Packets(firsts, (firsts // 20).astype(np.uint16),
                                 (n * rows + firsts).astype(np.uint32), sent, ones, 0 * ones,
                                 (1_800_000_000_000_000_000 + (n * rows + firsts) * 1_000_000
                                  ).astype("datetime64[ns]"),
                                 np.full(len(firsts), 1e6))
            recording.add(pq.Block(stream, samples, 0, 1, False, arrivals, packets))
            recording.write()
            time.sleep(0.02)
    except OSError as error:
        failure = error
    try:
        recording.close()
    except OSError as error:
        failure = failure or error
    print("failure:", failure)
    with h5py.File(path, "r") as f:
        g = f["hub0/s0_0"]
        samples, times = g["samples"][...], g["time"][...]
        firsts = g["packet_first_sample"][...]
    # Every packet written begins among the samples written, and no sample lacks its packet.
    assert len(samples) == len(times) and len(firsts) == -(-len(samples) // 20)
    assert np.array_equal(times[1:] - times[:-1], np.full(len(times) - 1, 1_000_000))
    assert np.array_equal(samples[:, 0], np.arange(len(samples), dtype=np.float32))
    assert np.array_equal(samples[:, 1], samples[:, 0])
    print("samples:", len(samples))
""")


def small_disk(directory, size, script, *arguments):
    """Runs `script` with a tmpfs of `size` mounted on `directory`, in a mount namespace of its
    own (so that nothing outside sees the mount and it goes away with the process)."""
    directory.mkdir()
    command = (f"mount -t tmpfs -o size={size} pelk-small-disk {directory} && "
               f"exec {sys.executable} {script} " + " ".join(str(a) for a in arguments))
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", command],
                          capture_output=True, text=True, timeout=120)


def test_a_disk_filled_inside_a_write_leaves_only_real_samples(tmp_path):
    script = tmp_path / "fill.py"
    script.write_text(FILL_SCRIPT)
    disk = tmp_path / "disk"
    result = small_disk(disk, "64m", script, disk, disk / "run.h5")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "failure: [Errno 28] no space left for the recording" in result.stdout
    assert "samples:" in result.stdout and "samples: 0" not in result.stdout


RECORD_SCRIPT = textwrap.dedent("""
    import sys
    import h5py
    import numpy as np
    from pelkqelta import cli

    sys.path.insert(0, sys.argv[1])
    from conftest import signal

    status = cli.main(sys.argv[2:])
    with h5py.File(sys.argv[-1], "r") as f:
        for name, kind in (("s0_0", 0), ("s4_0", 4)):
            g = f["hub0/" + name]
            samples, times = g["samples"][...], g["time"][...]
            firsts = g["packet_first_sample"][...]
            assert len(samples) == len(times) > 0 and firsts[-1] < len(samples)
            for at in (0, len(samples) - 500):
                expected = signal(kind, 0, at, 500, 100000)
                assert np.array_equal(samples[at : at + 500], expected), (name, at)
            print(name, len(samples))
    sys.exit(status)
""")


def test_record_on_a_full_disk_ends_with_a_message_and_a_readable_file(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-s", "4:0", "-r", "100000", "-p", "100")
    script = tmp_path / "record.py"
    script.write_text(RECORD_SCRIPT)
    disk = tmp_path / "disk"
    here = os.path.dirname(os.path.abspath(__file__))
    result = small_disk(disk, "16m", script, here, "record", "--host", address, "-s", "0:0",
                        "-s", "4:0", "--seconds", "30", "-o", disk / "run.h5")
    assert result.returncode == 1, result.stdout + result.stderr
    assert "no space left for the recording" in result.stderr
    assert "Traceback" not in result.stderr
    assert "s0_0" in result.stdout and "s4_0" in result.stdout

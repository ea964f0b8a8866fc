"""python3 -m pelkqelta plot and record, run as a user runs them."""

import os
import signal
import struct
import subprocess
import sys
import time
import zlib

import numpy as np
import pytest

from conftest import run_python
from conftest import signal as signal_values

RATE = 1000


def png_size(data: bytes) -> tuple[int, int]:
    """Width and height from a PNG's header chunk, after checking signature and checksum."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert kind == b"IHDR" and length == 13
    body = data[16 : 16 + 13]
    assert struct.unpack(">I", data[29:33])[0] == zlib.crc32(kind + body)
    assert data.rstrip(b"\0").endswith(b"IEND\xaeB`\x82")
    return struct.unpack(">II", body[:8])


def test_plot_writes_a_png_with_a_panel_per_stream(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-s", "4:1", "-r", str(RATE))
    output = tmp_path / "signals.png"
    result = run_python(
        "-m", "pelkqelta", "plot", "--host", address, "--stream", "0:0", "--stream", "4:1",
        "--seconds", "0.5", "-o", str(output), timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert png_size(output.read_bytes()) == (1000, 500)


def test_record_saves_the_signal_with_block_times(hubs, tmp_path):
    address = hubs.start("-s", "1:2", "-s", "6:3", "-r", str(RATE), "-p", "20")
    output = tmp_path / "capture.npz"
    result = run_python(
        "-m", "pelkqelta", "record", "--host", address, "-s", "1:2", "-s", "6:3",
        "--samples", "300", "--seconds", "10", "-o", str(output), timeout=60,
    )
    assert result.returncode == 0, result.stderr
    with np.load(output) as saved:
        assert saved["streams"].tolist() == [[0, 1, 2], [0, 6, 3]]  # hub, kind, index
        for kind, index in [(1, 2), (6, 3)]:
            name = f"hub0_s{kind}_{index}"
            np.testing.assert_array_equal(saved[name], signal_values(kind, index, 0, 300, RATE))
            starts, times = saved[f"{name}_packet_first_sample"], saved[f"{name}_packet_arrival"]
            assert starts[0] == 0 and len(starts) == len(times) > 1
            assert np.all(np.diff(starts) > 0) and np.all(np.diff(times) >= 0)
            sample_times = saved[f"{name}_time"]
            assert len(sample_times) == 300 and np.all(np.diff(sample_times) >= 0)
            # A packet arrives after its first sample was sent, never before (to the
            # microsecond that float seconds since the epoch keep).
            assert -1000 <= round(times[0] * 1e9) - sample_times[0] < 50e6


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (["plot", "-s", "7:0"], 2, "stream kind 7 is out of range"),
        (["record", "-s", "4:0", "--seconds", "0.3"], 1, "stream 4:0: nothing arrived"),
        (["record", "--host", "{free}"], 1, "pelkqelta: open"),
    ],
)
def test_failures_exit_as_the_tool_does(hubs, tmp_path, arguments, status, message):
    address = hubs.start("-s", "0:0")
    arguments = [a.replace("{free}", hubs.new_address()) for a in arguments]
    if "--host" not in arguments:
        arguments += ["--host", address]
    output = tmp_path / ("out.npz" if arguments[0] == "record" else "out")
    result = run_python("-m", "pelkqelta", *arguments, "-o", str(output), timeout=60)
    assert result.returncode == status
    assert message in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    "output, status, message",
    [
        ("/nonexistent/x.png", 2, "--output /nonexistent/x.png: no such directory"),
        ("/proc/signals.png", 1, "write /proc/signals.png: "),
    ],
)
def test_plot_reports_an_output_it_cannot_write(hubs, output, status, message):
    address = hubs.start("-s", "0:0", "-r", str(RATE))
    seconds = "30" if status == 2 else "0.3"
    start = time.monotonic()
    result = run_python(
        "-m", "pelkqelta", "plot", "--host", address, "--seconds", seconds, "-o", output,
        timeout=60,
    )
    assert result.returncode == status
    assert message in result.stderr and "Traceback" not in result.stderr
    assert time.monotonic() - start < 20


def test_the_readme_example_runs(hubs):
    address = hubs.start("-s", "0:0", "-s", "4:1", "-r", str(RATE))
    example = os.path.join(os.path.dirname(__file__), "..", "..", "python", "examples", "stream_means.py")
    result = run_python(example, address, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("Config(") and len(lines) == 3
    assert lines[1].startswith("stream 0:0: ") and lines[2].startswith("stream 4:1: ")


def test_ctrl_c_ends_a_recording_and_keeps_what_came(hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", str(RATE))
    output = tmp_path / "capture.npz"
    child = subprocess.Popen(
        [sys.executable, "-m", "pelkqelta", "record", "--host", address, "-s", "0:0",
         "--seconds", "60", "-o", str(output)],
        stderr=subprocess.PIPE, text=True,
    )
    time.sleep(1.5)  # long enough to import, connect and receive
    child.send_signal(signal.SIGINT)
    assert child.wait(10) == 130
    assert "stopped by SIGINT" in child.stderr.read()
    with np.load(output) as saved:
        samples = saved["hub0_s0_0"]
        assert 0 < len(samples) < 60 * RATE
        np.testing.assert_array_equal(samples, signal_values(0, 0, 0, len(samples), RATE))

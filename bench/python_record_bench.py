#!/usr/bin/python3
"""Recording to HDF5, two figures:

  throughput  samples per second that pelkqelta.Recording writes to an .h5 file while receiving
              stream 1:0 from python_stream_source, against the C library's receiver
              (c_stream_receiver, which only counts), for 1400-byte and 32-byte packets; the
              recording's time includes closing the file. Runs interleaved, medians.
  SIGKILL     `python3 -m pelkqelta record -o run.h5` receiving from qelta-hub (2 streams,
              100,000 samples/s each) is killed with SIGKILL after a few seconds; the file is
              read back and the data lost is the time from the last recorded packet to the kill.

Usage: python_record_bench.py --source PATH --receiver PATH --hub PATH [--runs N]
                              [--megabytes N] [--cpus RECEIVER,SOURCE[,WRITER]]
(PYTHONPATH must reach the built package.)
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import h5py

import pelkqelta
from python_stream_bench import receive_c, start_source


def record_hdf5(host: str, wanted: int, path: str, cpus: set[int] | None) -> float:
    """Seconds to record `wanted` samples of stream 1:0, on `cpus` if given (threads started
    here, the recording's writer among them, inherit them)."""
    before = os.sched_getaffinity(0)
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        return timed_recording(host, wanted, path)
    finally:
        os.sched_setaffinity(0, before)


def timed_recording(host: str, wanted: int, path: str) -> float:
    with pelkqelta.Hub(host) as hub:
        start = time.perf_counter()
        with pelkqelta.Recording(path, [(1, 0)], limit=wanted) as recording:
            with hub.stream([(1, 0)]) as stream:
                while not recording.complete():
                    for block in stream.receive():
                        recording.add(block)
        seconds = time.perf_counter() - start
    with h5py.File(path, "r") as saved:
        assert saved["streams/s1_0/samples"].shape == (wanted, 1)
    os.unlink(path)
    return seconds


def killed_recording(hub_program: str, host: str, directory: str, after: float) -> tuple[float, int]:
    """Seconds of data lost and samples kept when a recording is killed `after` seconds in."""
    hub = subprocess.Popen([hub_program, host, "--quiet", "-s", "0:0", "-s", "4:0", "-r", "100000",
                            "-p", "100"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert hub.stdout.readline().startswith("listening")
        path = os.path.join(directory, "killed.h5")
        child = subprocess.Popen([sys.executable, "-m", "pelkqelta", "record", "--host", host,
                                  "-s", "0:0", "-s", "4:0", "--seconds", "600", "-o", path])
        time.sleep(after)
        child.send_signal(signal.SIGKILL)
        killed = time.time()
        child.wait()
        with h5py.File(path, "r") as saved:
            last = min(saved[f"streams/{name}/arrival_time"][-1] for name in ("s0_0", "s4_0"))
            kept = min(len(saved[f"streams/{name}/samples"]) for name in ("s0_0", "s4_0"))
        os.unlink(path)
        return killed - last, kept
    finally:
        hub.terminate()
        hub.wait()


def main() -> int:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--source", required=True)
    options.add_argument("--receiver", required=True)
    options.add_argument("--hub", required=True)
    options.add_argument("--runs", type=int, default=5)
    options.add_argument("--megabytes", type=int, default=1024,
                         help="stream length; long enough that opening and closing the file "
                         "do not decide the figure")
    options.add_argument("--cpus", help="pin the receivers and the source to CPUs a,b; with a "
                         "third, a,b,c, the recording (which writes on a thread of its own) "
                         "runs on a and c")
    args = options.parse_args()
    source_cpu = None
    recording_cpus = None
    if args.cpus:
        cpus = [int(c) for c in args.cpus.split(",")]
        if len(cpus) not in (2, 3):
            options.error("--cpus takes two or three CPUs")
        receiver_cpu, source_cpu = cpus[:2]
        recording_cpus = {receiver_cpu, *cpus[2:]}
        os.sched_setaffinity(0, {receiver_cpu})
    pid = os.getpid()
    host = f"127.112.{pid // 250 % 250 + 1}.{pid % 250 + 1}"
    directory = tempfile.mkdtemp(prefix="pelk-record-bench-")

    print(f"Recording stream 1:0 to HDF5 vs the C library's receiver, median of {args.runs} runs")
    print(f"  {'packet':>6} {'HDF5 record':>14} {'C callback':>14} {'rec/C':>7}")
    ratios = {}
    for packet in (1400, 32):
        source, wanted = start_source(args.source, host, packet, args.megabytes, source_cpu)
        try:
            timings: dict[str, list[float]] = {"rec": [], "c": []}
            for _ in range(args.runs):
                timings["rec"].append(record_hdf5(host, wanted, os.path.join(directory, "run.h5"),
                                                      recording_cpus))
                timings["c"].append(receive_c(args.receiver, host, wanted))
        finally:
            source.terminate()
            source.wait()
        rate = {k: wanted / statistics.median(v) for k, v in timings.items()}
        ratios[packet] = rate["rec"] / rate["c"]
        print(f"  {packet:>6} {rate['rec'] / 1e6:>10.1f} M/s {rate['c'] / 1e6:>10.1f} M/s "
              f"{ratios[packet]:>7.2f}")
    print("  target: rec/C >= 0.5 (1400 B): " + ("met" if ratios[1400] >= 0.5 else "NOT met"))

    losses = [killed_recording(args.hub, host, directory, 3.0 + run * 0.37) for run in range(args.runs)]
    lost = [seconds for seconds, _ in losses]
    print(f"SIGKILL during a recording (2 streams x 100,000 samples/s), {args.runs} runs:")
    print(f"  data lost: median {statistics.median(lost):.2f} s, most {max(lost):.2f} s "
          f"(at most 1 s: {'met' if max(lost) <= 1.0 else 'NOT met'}); "
          f"kept {min(k for _, k in losses)} to {max(k for _, k in losses)} samples per stream")
    os.rmdir(directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())

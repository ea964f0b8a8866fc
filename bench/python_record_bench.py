#!/usr/bin/python3
"""Recording to HDF5, three figures:

  throughput  samples per second that pelkqelta.Recording writes to an .h5 file while receiving
              stream 1:0 from python_stream_source, against the C library's receiver
              (c_stream_receiver, which only counts), for 1400-byte and 32-byte packets; the
              recording's time includes closing the file. With --baseline, the package found
              there (another build's PYTHONPATH) records in the same run. Runs interleaved,
              medians; each recording runs in a process of its own.
  size        `python3 -m pelkqelta record` of 5 s of streams 0:0 and 4:0 at 1000 samples/s
              from qelta-hub: the file's size against its samples as received and against the
              compressed samples' own storage, and the storage of the tables beside them (and
              the baseline's file, with --baseline).
              With h5stat (Debian's hdf5-tools), where the rest of the file goes.
  SIGKILL     `python3 -m pelkqelta record -o run.h5` receiving from qelta-hub (2 streams,
              100,000 samples/s each) is killed with SIGKILL after a few seconds; the file is
              read back and the data lost is the time from the last recorded packet to the kill.
  many hubs   with --hubs N: N qelta-hub processes (streams 0:0 and 1:0, 5000 samples/s each)
              recorded for --hub-seconds by one `record --host ... --host ...` to .h5 and to
              .npz (kept in memory), against a Fleet reading the same hubs in a loop: CPU
              seconds, wall time and peak RSS of each process, and the file's size.

Usage: python_record_bench.py --source PATH --receiver PATH --hub PATH [--runs N]
                              [--megabytes N] [--cpus RECEIVER,SOURCE[,WRITER]]
                              [--baseline PYTHONPATH] [--hubs N [--hub-seconds S] [--only-hubs]]
(PYTHONPATH must reach the built package.)
"""

from __future__ import annotations

import argparse
import inspect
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


def record_hdf5(host: str, wanted: int, path: str, cpus: set[int] | None,
                package: str | None = None) -> float:
    """Seconds to record `wanted` samples of stream 1:0 with the package on `package` (a
    PYTHONPATH; this one's by default), in a process of its own on `cpus` if given (its
    threads, the recording's writer among them, inherit them)."""
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    environment = dict(os.environ)
    if package:
        environment["PYTHONPATH"] = package
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", host, str(wanted),
                             path], capture_output=True, text=True, env=environment,
                            preexec_fn=pin, timeout=600)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip())
    return float(result.stdout)


def samples_of(saved: h5py.File, stream: str) -> h5py.Dataset:
    """A stream's samples in this package's layout or in the earlier one."""
    return saved[f"hub0/{stream}/samples"] if "hub0" in saved else saved[f"streams/{stream}/samples"]


def timed_recording(host: str, wanted: int, path: str) -> float:
    with pelkqelta.Hub(host) as hub:
        start = time.perf_counter()
        with pelkqelta.Recording(path, [(1, 0)], limit=wanted) as recording:
            with hub.stream([(1, 0)]) as stream:
                # As record() does: the fit's residual, read after each wait, for the segment
                # table (a baseline without that table takes the blocks alone).
                with_timing = "timing" in inspect.signature(recording.add).parameters
                while not recording.complete():
                    blocks = stream.receive()
                    if with_timing and blocks:
                        timing = stream.timing
                        for block in blocks:
                            recording.add(block, None, timing[block.stream])
                    else:
                        for block in blocks:
                            recording.add(block)
        seconds = time.perf_counter() - start
    with h5py.File(path, "r") as saved:
        assert samples_of(saved, "s1_0").shape == (wanted, 1)
    os.unlink(path)
    return seconds


def five_seconds(hub_program: str, host: str, directory: str,
                 package: str | None) -> tuple[int, int, int, int, int, str]:
    """File size, samples as received, their compressed storage, that of the tables beside
    them (packets, gaps, segments; arrivals in an earlier layout) and of the times, and
    h5stat's account of the file's space (this package only), of a 5 s recording."""
    hub = subprocess.Popen([hub_program, host, "--quiet", "-s", "0:0", "-s", "4:0", "-r", "1000",
                            "-p", "20"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    environment = dict(os.environ)
    if package:
        environment["PYTHONPATH"] = package
    try:
        assert hub.stdout.readline().startswith("listening")
        path = os.path.join(directory, "five.h5")
        subprocess.run([sys.executable, "-m", "pelkqelta", "record", "--host", host, "-s", "0:0",
                        "-s", "4:0", "--seconds", "5", "-o", path], check=True, env=environment,
                       stderr=subprocess.DEVNULL)
        space = file_space(path) if package is None else ""
        with h5py.File(path, "r") as saved:
            held = stored = tables = times = 0
            for name in ("s0_0", "s4_0"):
                samples = samples_of(saved, name)
                held += samples.size * samples.dtype.itemsize
                stored += samples.id.get_storage_size()
                group = samples.parent
                if "time" in group:
                    times += group["time"].id.get_storage_size()
                tables += sum(group[t].id.get_storage_size() for t in group
                              if t.startswith(("packet_", "gap_", "segment", "arrival_")))
        size = os.path.getsize(path)
        os.unlink(path)
        return size, held, stored, tables, times, space
    finally:
        hub.terminate()
        hub.wait()


def file_space(path: str) -> str:
    """h5stat's account of a file's space: its metadata by kind, the raw data and what it
    cannot account for (space freed while the file was written), or why it is not there."""
    try:
        report = subprocess.run(["h5stat", "-S", "-F", path], capture_output=True, text=True,
                                timeout=60).stdout
    except FileNotFoundError:
        return "(h5stat not installed: apt-get install hdf5-tools)"
    wanted = ("Object headers", "Groups:", "B-tree/List", "Heap", "Index", "File metadata",
              "Raw data", "Unaccounted space", "Total space", "Datasets(exclude")
    lines = [" ".join(line.split()) for line in report.splitlines()
             if line.strip().startswith(wanted)]
    return "; ".join(lines)


def start_many(hub_program: str, count: int) -> tuple[list[subprocess.Popen], list[str]]:
    """`count` simulators of streams 0:0 and 1:0 at 5000 samples/s, on 127.193.200+."""
    processes, hosts = [], []
    for n in range(count):
        host = f"127.193.{200 + n // 250}.{n % 250 + 1}"
        processes.append(subprocess.Popen([hub_program, host, "--quiet", "-s", "0:0", "-s", "1:0",
                                           "-r", "5000"], stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, text=True))
        hosts.append(host)
    for process in processes:
        assert process.stdout.readline().startswith("listening")
    return processes, hosts


FLEET_LOOP = """
import sys, time, pelkqelta
seconds, hosts = float(sys.argv[1]), sys.argv[2:]
with pelkqelta.Fleet(hosts) as fleet, fleet.stream([(0, 0), (1, 0)]) as stream:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        stream.read(seconds=0.25)
"""


def costed(command: list[str]) -> tuple[float, float, float]:
    """CPU seconds, wall seconds and peak RSS (MB) of one process running `command`."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        raise RuntimeError(f"{command[:4]} ended with status {status}")
    return usage.ru_utime + usage.ru_stime, time.monotonic() - start, usage.ru_maxrss / 1024


def many_hubs(hub_program: str, count: int, seconds: float, directory: str) -> None:
    processes, hosts = start_many(hub_program, count)
    try:
        print(f"{count} hubs (2 streams x 5000 samples/s each) for {seconds:g} s, one process:")
        given = [a for host in hosts for a in ("--host", host)]
        for name in ("h5", "npz", "fleet"):
            if name == "fleet":
                command = [sys.executable, "-c", FLEET_LOOP, str(seconds), *hosts]
            else:
                path = os.path.join(directory, f"many.{name}")
                command = [sys.executable, "-m", "pelkqelta", "record", *given, "-s", "0:0", "-s",
                           "1:0", "--seconds", str(seconds), "-o", path]
            cpu, wall, rss = costed(command)
            size = ""
            if name != "fleet":
                size = f", file {os.path.getsize(path) / 1e6:.1f} MB"
                os.unlink(path)
            what = {"h5": "record .h5", "npz": "record .npz (in memory)",
                    "fleet": "Fleet read loop"}[name]
            print(f"  {what:>24}: {cpu:5.2f} CPU-s ({100 * cpu / wall:.0f} % of a core), "
                  f"{wall:.1f} s wall, {rss:.0f} MB RSS{size}")
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait()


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
        with h5py.File(path, "r", swmr=True) as saved:
            group = "hub0" if "hub0" in saved else "streams"
            # The receive time of the last packet kept (an earlier layout's arrival table).
            arrival = "packet_arrival" if "packet_arrival" in saved[f"{group}/s0_0"] else "arrival_time"
            last = min(saved[f"{group}/{name}/{arrival}"][-1] for name in ("s0_0", "s4_0"))
            kept = min(len(saved[f"{group}/{name}/samples"]) for name in ("s0_0", "s4_0"))
        os.unlink(path)
        return killed - last, kept
    finally:
        hub.terminate()
        hub.wait()


def main() -> int:
    if len(sys.argv) == 5 and sys.argv[1] == "--one":  # one timed recording, for record_hdf5
        print(timed_recording(sys.argv[2], int(sys.argv[3]), sys.argv[4]))
        return 0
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
    options.add_argument("--baseline", help="PYTHONPATH of another build of the package, "
                         "measured beside this one")
    options.add_argument("--hubs", type=int, help="also record this many hubs at once")
    options.add_argument("--hub-seconds", type=float, default=10.0)
    options.add_argument("--only-hubs", action="store_true", help="only the many hubs' figures")
    args = options.parse_args()
    if args.only_hubs:
        if not args.hubs:
            options.error("--only-hubs needs --hubs")
        directory = tempfile.mkdtemp(prefix="pelk-record-bench-")
        many_hubs(args.hub, args.hubs, args.hub_seconds, directory)
        os.rmdir(directory)
        return 0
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
    kinds = ["rec", "c"] + (["base"] if args.baseline else [])
    print(f"  {'packet':>6} {'HDF5 record':>14} {'C callback':>14}"
          + (f" {'baseline':>14}" if args.baseline else "") + f" {'rec/C':>7}"
          + (f" {'rec/base':>8}" if args.baseline else ""))
    ratios = {}
    for packet in (1400, 32):
        source, wanted = start_source(args.source, host, packet, args.megabytes, source_cpu)
        try:
            timings: dict[str, list[float]] = {k: [] for k in kinds}
            for _ in range(args.runs):
                path = os.path.join(directory, "run.h5")
                timings["rec"].append(record_hdf5(host, wanted, path, recording_cpus))
                timings["c"].append(receive_c(args.receiver, host, wanted))
                if args.baseline:
                    timings["base"].append(record_hdf5(host, wanted, path, recording_cpus,
                                                       args.baseline))
        finally:
            source.terminate()
            source.wait()
        rate = {k: wanted / statistics.median(v) for k, v in timings.items()}
        ratios[packet] = rate["rec"] / rate["c"]
        line = f"  {packet:>6} {rate['rec'] / 1e6:>10.1f} M/s {rate['c'] / 1e6:>10.1f} M/s"
        if args.baseline:
            line += f" {rate['base'] / 1e6:>10.1f} M/s"
        line += f" {ratios[packet]:>7.2f}"
        if args.baseline:
            line += f" {rate['rec'] / rate['base']:>8.2f}"
        print(line)
    print("  target: rec/C >= 0.5 (1400 B): " + ("met" if ratios[1400] >= 0.5 else "NOT met"))

    print("A 5 s recording of streams 0:0 and 4:0 at 1000 samples/s:")
    for name, package in [("this", None)] + ([("baseline", args.baseline)] if args.baseline else []):
        size, held, stored, tables, times, space = five_seconds(args.hub, host, directory,
                                                                package)
        print(f"  {name:>8}: file {size / 1e3:.1f} kB, samples {held / 1e3:.1f} kB as received, "
              f"{stored / 1e3:.1f} kB stored; file / stored samples {size / stored:.2f} "
              f"(target 1.5); times {times / 1e3:.1f} kB, tables {tables / 1e3:.1f} kB stored")
        if space:
            print(f"            h5stat: {space}")

    losses = [killed_recording(args.hub, host, directory, 3.0 + run * 0.37) for run in range(args.runs)]
    lost = [seconds for seconds, _ in losses]
    print(f"SIGKILL during a recording (2 streams x 100,000 samples/s), {args.runs} runs:")
    print(f"  data lost: median {statistics.median(lost):.2f} s, most {max(lost):.2f} s "
          f"(at most about a second, the flush period: "
          f"{'met' if max(lost) <= 1.2 else 'NOT met'}); "
          f"kept {min(k for _, k in losses)} to {max(k for _, k in losses)} samples per stream")
    if args.hubs:
        many_hubs(args.hub, args.hubs, args.hub_seconds, directory)
    os.rmdir(directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())

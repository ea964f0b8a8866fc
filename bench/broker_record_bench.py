#!/usr/bin/python3
"""The recorder from a broker under load: N qelta-hub children (streams 0:0 and 1:0 at RATE
samples/s each), one qelta-bridge, one local mosquitto, and ``python3 -m pelkqelta record
--broker`` writing an .h5 file, which this process reads as it grows (HDF5's SWMR mode).

Prints, over SECONDS of recording:
  - the recorder's CPU (percent of a core, and per hub) from /proc, samples recorded per
    second of the file's span against what the hubs sent, and the gaps in the file;
  - lag into the recorder: a block's arrival there minus the host time of its first sample
    (the bridge's batching wait included), p50 and p99;
  - lag broker -> file: when a block's row could first be read from the file (polled every
    50 ms) minus its arrival at the recorder, p50 and p99.

Usage: broker_record_bench.py --bridge PATH --hub PATH [--hubs N] [--seconds S] [--rate R]
(PYTHONPATH must reach the built package; run it in a network namespace of its own, unshare
-n: it uses 127.194.200.* and on for the hubs and 127.194.199.1 for the broker.)
"""

from __future__ import annotations

import argparse
import os
import select
import subprocess
import sys
import tempfile
import time

import numpy as np

TICKS = os.sysconf("SC_CLK_TCK")
BROKER = "127.194.199.1"


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start_hub(hub: str, address: str, rate: int) -> subprocess.Popen:
    process = subprocess.Popen([hub, address, "--quiet", "-s", "0:0", "-s", "1:0", "-r",
                                str(rate)], stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], 10)
    if not ready or not process.stdout.readline().startswith("listening on"):
        raise RuntimeError(f"qelta-hub {address} did not start")
    return process


def follow(path: str, seconds: float, recorder: subprocess.Popen) -> list[float]:
    """Reads the growing file every 50 ms; returns, per new packet row, the time it was first
    seen minus its arrival at the recorder."""
    import h5py

    while True:
        try:
            f = h5py.File(path, "r", swmr=True, locking=False)
            break
        except OSError:
            if recorder.poll() is not None:
                raise SystemExit("the recorder ended before its file opened")
            time.sleep(0.05)
    seen: dict[str, int] = {}
    lags: list[float] = []
    end = time.monotonic() + seconds
    with f:
        groups = [f[h][s] for h in f for s in f[h]]
        while time.monotonic() < end:
            for group in groups:
                arrival = group["packet_arrival"]
                arrival.refresh()
                now = time.time()
                old = seen.get(group.name, 0)
                if arrival.shape[0] > old:
                    lags += list(now - arrival[old:])
                    seen[group.name] = arrival.shape[0]
            time.sleep(0.05)
    return lags


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--hub", required=True)
    parser.add_argument("--hubs", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rate", type=int, default=5000)
    options = parser.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    directory = tempfile.mkdtemp(prefix="broker-record-bench-")
    config = os.path.join(directory, "mosquitto.conf")
    with open(config, "w") as out:
        out.write(f"listener 1883 {BROKER}\nallow_anonymous true\n")
    children = [subprocess.Popen(["mosquitto", "-c", config], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)]
    try:
        hosts = [f"127.194.{200 + i // 250}.{i % 250 + 1}" for i in range(options.hubs)]
        children += [start_hub(options.hub, host, options.rate) for host in hosts]
        children.append(subprocess.Popen(
            [options.bridge, "--broker", BROKER, "-s", "0:0", "-s", "1:0", "--client-id", "bench",
             *[a for h in hosts for a in ("--host", h)]],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(2.0)  # the bridge connected to every hub and published their states
        path = os.path.join(directory, "site.h5")
        recorder = subprocess.Popen(
            [sys.executable, "-m", "pelkqelta", "record", "--broker", BROKER, "-s", "0:0", "-s",
             "1:0", "--seconds", str(options.seconds + 3), "-o", path],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(recorder)
        time.sleep(1.0)
        cpu_before, wall_before = cpu_seconds(recorder.pid), time.monotonic()
        file_lags = follow(path, options.seconds, recorder)
        cpu = (cpu_seconds(recorder.pid) - cpu_before) / (time.monotonic() - wall_before)
        recorder.wait(30)
        import h5py

        with h5py.File(path, "r") as f:
            recorded = gaps = 0
            arrival_lags = []
            span = 0.0
            for h in f:
                for s in f[h]:
                    group = f[h][s]
                    times = group["time"][()]
                    first = group["packet_first_sample"][()]
                    arrival_lags.append(group["packet_arrival"][()] - times[first] / 1e9)
                    recorded += len(times)
                    gaps += len(group["gap_samples"])
                    span = max(span, (times[-1] - times[0]) / 1e9)
        into = np.concatenate(arrival_lags)
        sent = options.hubs * 2 * options.rate
        print(f"{options.hubs} hubs x 2 streams x {options.rate} samples/s, {options.seconds:g} s")
        print(f"recorder CPU: {100 * cpu:.1f} % of a core, {100 * cpu / options.hubs:.2f} % per hub")
        print(f"recorded {recorded / span:.0f} samples/s of {sent} sent, {gaps} gaps")
        print(f"lag into the recorder: p50 {1e3 * np.percentile(into, 50):.1f} ms, "
              f"p99 {1e3 * np.percentile(into, 99):.1f} ms")
        print(f"lag broker -> file: p50 {1e3 * np.percentile(file_lags, 50):.0f} ms, "
              f"p99 {1e3 * np.percentile(file_lags, 99):.0f} ms")
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()


if __name__ == "__main__":
    main()

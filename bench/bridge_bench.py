#!/usr/bin/python3
"""qelta-bridge under load: N qelta-hub children (streams 0:0 and 4:1 at RATE samples/s each, 20
samples a packet), one bridge, one local mosquitto, one subscriber in this process.

Prints, over SECONDS of streaming after a warm-up:
  - the bridge's CPU (percent of a core, and per hub) from /proc, and the broker's;
  - end-to-end lag of each block: arrival at the subscriber minus the host time of its first
    sample (the bridge's receive time), p50 and p99; this includes the batching wait;
  - samples received per second against what the hubs sent.
For the same Sessions without publishing, run fleet_bench --phase stream --hubs N --rate RATE
(same streams and packet size) and compare its "per hub" figure.

Usage: bridge_bench.py --bridge PATH --hub PATH [--hubs N] [--seconds S] [--rate R]
                       [--batch-ms MS]
(PYTHONPATH must reach the built package; run it in a network namespace of its own: it uses
127.181.200.* and on for the hubs and 127.182.200.1 for the broker.)
"""

from __future__ import annotations

import argparse
import os
import select
import statistics
import subprocess
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

from pelkqelta.mqtt import HEADER

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def start_hub(hub: str, address: str, rate: int) -> subprocess.Popen:
    process = subprocess.Popen([hub, address, "--quiet", "-s", "0:0", "-s", "4:1", "-r",
                                str(rate), "-p", "20"], stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([process.stdout], [], [], 10)
    if not ready or not process.stdout.readline().startswith("listening on"):
        raise RuntimeError(f"qelta-hub {address} did not start")
    return process


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--hub", required=True)
    parser.add_argument("--hubs", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rate", type=int, default=5000)
    parser.add_argument("--batch-ms", type=int, default=25)
    options = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="bridge-bench-")
    broker_address = "127.182.200.1"
    config = os.path.join(directory, "mosquitto.conf")
    with open(config, "w") as out:
        out.write(f"user {os.environ.get('USER', 'root')}\nlistener 1883 {broker_address}\n"
                  "allow_anonymous true\n")
    children = []
    broker = subprocess.Popen(["mosquitto", "-c", config], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    children.append(broker)
    try:
        hosts = [f"127.181.{200 + i // 250}.{i % 250 + 1}" for i in range(options.hubs)]
        children += [start_hub(options.hub, host, options.rate) for host in hosts]
        lags: list[float] = []
        samples = [0]
        recording = threading.Event()
        lock = threading.Lock()

        def keep(_client, _userdata, message) -> None:
            if "/samples/" not in message.topic or not recording.is_set():
                return
            now = time.time_ns()
            fields = HEADER.unpack_from(message.payload)
            with lock:
                lags.append((now - fields[9]) / 1e6)
                samples[0] += fields[4]

        subscriber = mqtt.Client(client_id="bench-subscriber")
        subscriber.on_message = keep
        subscriber.on_connect = lambda c, *_: c.subscribe("pelkqelta/+/samples/#", qos=0)
        time.sleep(0.5)
        subscriber.connect(broker_address, 1883)
        subscriber.loop_start()
        arguments = [options.bridge, "--broker", broker_address, "--batch-ms",
                     str(options.batch_ms)]
        for host in hosts:
            arguments += ["--host", host]
        bridge = subprocess.Popen(arguments, stderr=subprocess.DEVNULL)
        children.append(bridge)
        time.sleep(3)  # the hubs connect and stream
        recording.set()
        bridge_cpu, broker_cpu, began = cpu_seconds(bridge.pid), cpu_seconds(broker.pid), \
            time.monotonic()
        time.sleep(options.seconds)
        wall = time.monotonic() - began
        bridge_cpu = cpu_seconds(bridge.pid) - bridge_cpu
        broker_cpu = cpu_seconds(broker.pid) - broker_cpu
        recording.clear()
        subscriber.loop_stop()
        with lock:
            ordered = sorted(lags)
            received = samples[0]
        percent = 100 * bridge_cpu / wall
        print(f"hubs {options.hubs} x 2 streams x {options.rate} samples/s, {options.seconds:g} s, "
              f"--batch-ms {options.batch_ms}")
        print(f"bridge CPU        {percent:.1f} % of a core, {percent / options.hubs:.2f} % per hub")
        print(f"broker CPU        {100 * broker_cpu / wall:.1f} % of a core")
        if ordered:
            p50 = statistics.median(ordered)
            p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
            print(f"lag per block     p50 {p50:.1f} ms, p99 {p99:.1f} ms ({len(ordered)} blocks)")
        print(f"samples/s         {received / wall:.0f} received of "
              f"{options.hubs * 2 * options.rate} sent")
    finally:
        for child in reversed(children):
            child.terminate()
        for child in children:
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()


if __name__ == "__main__":
    main()

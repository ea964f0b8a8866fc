#!/usr/bin/python3
"""qelta-bridge under load: N qelta-hub children (streams 0:0 and 4:1 at RATE samples/s each, 20
samples a packet), one bridge, one local mosquitto, one subscriber in this process.

Prints, over SECONDS of streaming after a warm-up:
  - the bridge's CPU (percent of a core, and per hub) from /proc, and the broker's;
  - end-to-end lag of each block: arrival at the subscriber minus the host time of its first
    sample (the bridge's receive time), p50 and p99; this includes the batching wait;
  - samples received per second against what the hubs sent, and where the rest went: the
    samples the bridge says it published (its bridge_stats), the messages the broker says it
    dropped ($SYS), and the CPU of this process's subscriber thread (a single Python thread
    near 100 % of a core cannot take more).
For the same Sessions without publishing, run fleet_bench --phase stream --hubs N --rate RATE
(same streams and packet size) and compare its "per hub" figure.

Usage: bridge_bench.py --bridge PATH --hub PATH [--hubs N] [--seconds S] [--rate R]
                       [--batch-ms MS]
(PYTHONPATH must reach the built package; run it in a network namespace of its own: it uses
127.181.200.* and on for the hubs and 127.182.200.1 for the broker.)
"""

from __future__ import annotations

import argparse
import json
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


def thread_cpu_seconds(tid: int) -> float:
    with open(f"/proc/self/task/{tid}/stat") as stat:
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
    parser.add_argument("--batch-ms", type=int, default=None,
                        help="the bridge's --batch-ms (default: the bridge's own)")
    options = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="bridge-bench-")
    broker_address = "127.182.200.1"
    config = os.path.join(directory, "mosquitto.conf")
    with open(config, "w") as out:
        out.write(f"user {os.environ.get('USER', 'root')}\nlistener 1883 {broker_address}\n"
                  "allow_anonymous true\nsys_interval 1\n")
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
        streaming = threading.Event()  # before the measure: which hubs' blocks come
        lock = threading.Lock()

        # Per hub: (arrival, samples_sent) of each bridge_stats while measuring.
        published: dict[str, list[tuple[float, int]]] = {}
        broker_dropped = [0]
        first_block: dict[str, int] = {}  # per hub: arrival of its first block while measuring
        subscriber_thread: list[int] = []

        def keep(_client, _userdata, message) -> None:
            if not subscriber_thread:
                subscriber_thread.append(threading.get_native_id())
            if message.topic.endswith("/bridge_stats"):
                if recording.is_set():
                    with lock:
                        published.setdefault(message.topic, []).append(
                            (time.monotonic(), json.loads(message.payload)["samples_sent"]))
                return
            if message.topic == "$SYS/broker/publish/messages/dropped":
                broker_dropped[0] = int(message.payload)
                return
            if "/samples/" not in message.topic:
                return
            if streaming.is_set():
                with lock:
                    first_block.setdefault(message.topic.split("/")[1], 0)
                return
            if not recording.is_set():
                return
            now = time.time_ns()
            fields = HEADER.unpack_from(message.payload)
            hub = message.topic.split("/")[1]
            with lock:
                first_block.setdefault(hub, now)
                lags.append((now - fields[9]) / 1e6)
                samples[0] += fields[4]

        subscriber = mqtt.Client(client_id="bench-subscriber")
        subscriber.on_message = keep
        subscriber.on_connect = lambda c, *_: c.subscribe(
            [("pelkqelta/+/samples/#", 0), ("pelkqelta/+/bridge_stats", 0),
             ("$SYS/broker/publish/messages/dropped", 0)])
        time.sleep(0.5)
        subscriber.connect(broker_address, 1883)
        subscriber.loop_start()
        arguments = [options.bridge, "--broker", broker_address]
        if options.batch_ms is not None:
            arguments += ["--batch-ms", str(options.batch_ms)]
        for host in hosts:
            arguments += ["--host", host]
        bridge = subprocess.Popen(arguments, stderr=subprocess.DEVNULL)
        children.append(bridge)
        started = time.monotonic()
        # The hubs connect and stream: measure once every hub's blocks come (the bridge starts
        # each hub's stream one after another), or after a minute with what there is.
        streaming.set()
        while time.monotonic() - started < 60:
            with lock:
                if len(first_block) == options.hubs:
                    break
            time.sleep(0.1)
        time.sleep(1)
        all_streaming = time.monotonic() - started - 1
        streaming.clear()
        with lock:
            first_block.clear()
        recording.set()
        with lock:
            dropped_before = broker_dropped[0]
        subscriber_cpu = thread_cpu_seconds(subscriber_thread[0]) if subscriber_thread else 0.0
        bridge_cpu, broker_cpu, began = cpu_seconds(bridge.pid), cpu_seconds(broker.pid), \
            time.monotonic()
        began_ns = time.time_ns()
        time.sleep(options.seconds)
        wall = time.monotonic() - began
        bridge_cpu = cpu_seconds(bridge.pid) - bridge_cpu
        broker_cpu = cpu_seconds(broker.pid) - broker_cpu
        if subscriber_thread:
            subscriber_cpu = thread_cpu_seconds(subscriber_thread[0]) - subscriber_cpu
        recording.clear()
        with lock:
            # Each hub's figures come every few seconds: its rate between its first and last.
            published_rate = sum((f[-1][1] - f[0][1]) / (f[-1][0] - f[0][0])
                                 for f in published.values() if len(f) > 1 and f[-1][0] > f[0][0])
            dropped_during = broker_dropped[0] - dropped_before
        subscriber.loop_stop()
        with lock:
            ordered = sorted(lags)
            received = samples[0]
        percent = 100 * bridge_cpu / wall
        print(f"hubs {options.hubs} x 2 streams x {options.rate} samples/s, {options.seconds:g} s, "
              f"--batch-ms {options.batch_ms or 'default'}")
        print(f"bridge CPU        {percent:.1f} % of a core, {percent / options.hubs:.2f} % per hub")
        print(f"broker CPU        {100 * broker_cpu / wall:.1f} % of a core")
        if ordered:
            p50 = statistics.median(ordered)
            p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
            print(f"lag per block     p50 {p50:.1f} ms, p99 {p99:.1f} ms ({len(ordered)} blocks)")
        print(f"samples/s         {received / wall:.0f} received of "
              f"{options.hubs * 2 * options.rate} sent; the bridge published "
              f"{published_rate:.0f}")
        print(f"broker dropped    {dropped_during / wall:.0f} messages/s")
        # A hub whose first block came well into the measure was not streaming at its start
        # (the bridge starts each hub's stream and reads its settings one hub after another).
        late = sorted((t - began_ns) / 1e9 for t in first_block.values() if t - began_ns > 0.1e9)
        print(f"hubs streaming    all {all_streaming:.1f} s after the bridge started; "
              f"{len(first_block) - len(late)} of {options.hubs} from the measure's start"
              + (f"; {len(late)} began {late[0]:.1f} to {late[-1]:.1f} s into it" if late else "")
              + (f"; {options.hubs - len(first_block)} never" if len(first_block) < options.hubs
                 else ""))
        print(f"subscriber thread {100 * subscriber_cpu / wall:.1f} % of a core")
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

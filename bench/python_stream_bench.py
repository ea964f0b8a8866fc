#!/usr/bin/python3
"""Samples per second on one loopback stream, three receivers side by side:

  (py)    the pelkqelta package: hub.stream(...).read(samples=N) into a numpy array;
  (c)     the C library with a callback adding up counts, driven by qelta_poll (c_stream_receiver);
  (plain) a plain-Python socket client that parses frames and unpacks each packet's floats with
          struct, as a user without the package would write it.

python_stream_source sends the same pre-built frames (stream 1:0, 4-byte samples) to each, for
1400-byte and 32-byte packets; runs are interleaved and every figure is a median. The package's
run also counts the Python objects alive before and after receiving, to show that none is made
per packet.

With --callgrind it also counts, under valgrind's callgrind, the instructions per packet of the
package's read and of the C receiver at 32-byte packets: the same on every run, however busy
the machine. The package's count is the difference of two runs that read one and two streams
whole, so that start-up, imports and the first read's growth of its buffers drop out; the C
receiver's counts what its calls of qelta_poll ran.

Usage: python_stream_bench.py --source PATH --receiver PATH [--runs N] [--megabytes N]
                              [--cpus RECEIVER,SOURCE] [--callgrind]
(PYTHONPATH must reach the built package; scripts/bench sets everything up.)
"""

from __future__ import annotations

import argparse
import array
import gc
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import pelkqelta

SAMPLE_BYTES = 4  # stream 1:0
HEADER = 7
NOTE_SAMPLES = 0x15
START_STOP_STREAM = 0x14


def crc5(data: bytes) -> int:
    """The frame check value: CRC-5/USB, as the library computes it."""
    register = 0x1F
    for byte in data:
        register ^= byte
        for _ in range(8):
            register = (register >> 1) ^ 0x14 if register & 1 else register >> 1
    return register ^ 0x1F


def request(code: int, payload: bytes, sequence: int = 0) -> bytes:
    length = HEADER + len(payload)
    header = bytearray([0xAA, 0x01, sequence, code, length >> 8, length & 0xFF, 0])
    header[6] = crc5(bytes(header) + payload)
    return bytes(header) + payload


def receive_plain(host: str, wanted: int) -> float:
    """Parses frames in Python and unpacks each packet's samples with struct."""
    connection = socket.create_connection((host, 3000))
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    values = array.array("f")  # compact: the unpacked floats, not a list of objects
    pending = bytearray()
    start = time.perf_counter()
    connection.sendall(request(START_STOP_STREAM, b"\x01"))
    while len(values) < wanted:
        chunk = connection.recv(1 << 16)
        if not chunk:
            raise RuntimeError("the source closed the connection")
        pending += chunk
        at = 0
        while len(pending) - at >= HEADER:
            length = pending[at + 4] << 8 | pending[at + 5]
            if len(pending) - at < length:
                break
            if pending[at + 3] == NOTE_SAMPLES:
                first = at + HEADER + 12
                count = (length - HEADER - 12) // SAMPLE_BYTES
                values.extend(struct.unpack_from(f"<{count}f", pending, first))
            at += length
        del pending[:at]
    seconds = time.perf_counter() - start
    connection.sendall(request(START_STOP_STREAM, b"\x00", 1))
    connection.close()
    return seconds


def receive_package(host: str, wanted: int, objects: list[int]) -> float:
    with pelkqelta.Hub(host) as hub:
        gc.collect()
        before = sys.getallocatedblocks()
        start = time.perf_counter()
        with hub.stream([(1, 0)]) as stream:
            data = stream.read(samples=wanted, seconds=120)[(1, 0)]
            seconds = time.perf_counter() - start
            packets = stream.packets[(1, 0)]
        assert data.shape == (wanted, 1)
        del data
        gc.collect()
        objects.append(sys.getallocatedblocks() - before)
        objects.append(packets)
    return seconds


def read_package(host: str, wanted: int) -> None:
    with pelkqelta.Hub(host) as hub, hub.stream([(1, 0)]) as stream:
        stream.read(samples=wanted, seconds=600)


def callgrind_instructions(command: list[str], *options: str) -> int:
    """The instructions `command` ran, as callgrind counts them (with callgrind `options`)."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        result = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *options, *command],
            capture_output=True, text=True, timeout=1800,
        )
        if result.returncode != 0:
            raise RuntimeError(f"{command[0]} under callgrind: {result.stderr.strip()[-500:]}")
        with open(out) as data:
            for line in data:
                if line.startswith("summary:") or line.startswith("totals:"):
                    return int(line.split()[1])
    raise RuntimeError("callgrind wrote no total")


def count_instructions(args: argparse.Namespace, host: str) -> None:
    packet = 32
    samples_per_packet = (packet - 12) // SAMPLE_BYTES
    source, wanted = start_source(args.source, host, packet, 4, None)
    try:
        me = [sys.executable, os.path.abspath(__file__), "--read-package", host]
        package = [callgrind_instructions(me + [str(wanted), str(runs)]) for runs in (1, 2)]
        receiver = callgrind_instructions([args.receiver, host, str(wanted)], "--collect-atstart=no",
                                          "--toggle-collect=qelta_poll")
    finally:
        source.terminate()
        source.wait()
    packets = wanted / samples_per_packet
    per_package = (package[1] - package[0]) / packets
    per_c = receiver / packets
    print(f"Instructions per {packet}-byte packet (callgrind): package {per_package:.0f}, "
          f"C callback {per_c:.0f}, C / package {per_c / per_package:.2f}")


def receive_c(receiver: str, host: str, wanted: int) -> float:
    # Runs on the CPUs this process is pinned to (affinity is inherited).
    result = subprocess.run([receiver, host, str(wanted)], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError(result.stderr.strip())
    return float(result.stdout)


def start_source(
    source: str, host: str, packet: int, megabytes: int, cpu: int | None
) -> tuple[subprocess.Popen, int]:
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    process = subprocess.Popen(
        [source, host, str(packet), str(megabytes)], stdout=subprocess.PIPE, text=True, preexec_fn=pin
    )
    line = process.stdout.readline().split()
    if not line or line[0] != "ready":
        process.kill()
        raise RuntimeError(f"python_stream_source did not start on {host}")
    return process, int(line[1])


def main() -> int:
    if sys.argv[1:2] == ["--read-package"]:  # the package's side of --callgrind
        host, wanted, runs = sys.argv[2:5]
        for _ in range(int(runs)):
            read_package(host, int(wanted))
        return 0
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--source", required=True)
    options.add_argument("--receiver", required=True)
    options.add_argument("--runs", type=int, default=5)
    options.add_argument("--megabytes", type=int, default=64)
    options.add_argument("--cpus", help="pin the receivers and the source to these two CPUs: a,b")
    options.add_argument("--callgrind", action="store_true",
                         help="also count instructions per 32-byte packet under callgrind")
    args = options.parse_args()
    source_cpu = None
    if args.cpus:
        receiver_cpu, source_cpu = (int(c) for c in args.cpus.split(","))
        os.sched_setaffinity(0, {receiver_cpu})
    pid = os.getpid()
    host = f"127.111.{pid // 250 % 250 + 1}.{pid % 250 + 1}"

    print(f"Python package vs C library vs plain Python, stream 1:0 on loopback, median of {args.runs} runs")
    print(f"  {'packet':>6} {'package':>14} {'C callback':>14} {'plain Python':>14} {'pkg/C':>7} {'pkg/plain':>9}  objects")
    ratios = {}
    for packet, megabytes in ((1400, args.megabytes), (32, args.megabytes)):
        source, wanted = start_source(args.source, host, packet, megabytes, source_cpu)
        try:
            timings: dict[str, list[float]] = {"py": [], "c": [], "plain": []}
            objects: list[int] = []
            for _ in range(args.runs):
                timings["py"].append(receive_package(host, wanted, objects))
                timings["c"].append(receive_c(args.receiver, host, wanted))
                timings["plain"].append(receive_plain(host, wanted))
        finally:
            source.terminate()
            source.wait()
        rate = {k: wanted / statistics.median(v) for k, v in timings.items()}
        ratios[packet] = (rate["py"] / rate["c"], rate["py"] / rate["plain"])
        grown = max(objects[0::2])
        packets = objects[1]
        print(
            f"  {packet:>6} {rate['py'] / 1e6:>10.1f} M/s {rate['c'] / 1e6:>10.1f} M/s "
            f"{rate['plain'] / 1e6:>10.2f} M/s {ratios[packet][0]:>7.2f} {ratios[packet][1]:>9.1f}  "
            f"{grown} for {packets} packets"
        )
    print(
        "  targets: package/C >= 0.8 (1400 B) and >= 0.5 (32 B); package/plain >= 10 (32 B): "
        + ("met" if ratios[1400][0] >= 0.8 and ratios[32][0] >= 0.5 and ratios[32][1] >= 10 else "NOT met")
    )
    if args.callgrind:
        count_instructions(args, host)
    return 0


if __name__ == "__main__":
    sys.exit(main())

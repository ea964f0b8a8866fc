"""Fixtures of the Python package's tests: qelta-hub processes on this file's addresses, and the
simulator's signal for checking received samples."""

from __future__ import annotations

import math
import os
import select
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
from view_fixtures import ViewServer

HUB = os.environ.get("QELTA_HUB", "qelta-hub")
CLI = os.environ.get("QELTA_CLI", "qelta")
NET = os.environ.get("PELK_TEST_NET", "127.110.99")


class HubProcesses:
    """Starts qelta-hub processes on addresses NET.1, NET.2, ... and stops them afterwards."""

    def __init__(self) -> None:
        self.processes: list[subprocess.Popen] = []
        self.next_host = 1

    def new_address(self) -> str:
        address = f"{NET}.{self.next_host}"
        self.next_host += 1
        return address

    def start(self, *options: str, address: str | None = None) -> str:
        """Starts a hub with `options` and returns its address once it accepts connections."""
        address = address or self.new_address()
        process = subprocess.Popen(
            [HUB, address, "--quiet", *options],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        self.processes.append(process)
        ready, _, _ = select.select([process.stdout], [], [], 10)
        line = process.stdout.readline() if ready else ""
        if not line.startswith("listening on"):
            process.kill()
            raise RuntimeError(f"qelta-hub {address} did not start: {line!r}")
        return address

    def stop(self, address: str) -> None:
        """Ends the hub on `address` (as a crash would: SIGKILL) and waits for it."""
        for process in self.processes:
            if process.args[1] == address and process.poll() is None:
                process.kill()
                process.wait()

    def stop_all(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


@pytest.fixture
def hubs():
    processes = HubProcesses()
    yield processes
    processes.stop_all()


@pytest.fixture
def view(hubs):
    """Starts view servers as ``view(*options)`` and stops them when the test ends."""
    servers = []

    def start(*options):
        servers.append(ViewServer(*options))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def hub_address(hubs):
    """A plain simulator: streams 0:0 and 1:0 at 1000 samples/s unless the selection says more."""
    return hubs.start()


def signal(kind: int, index: int, first: int, count: int, rate: int) -> np.ndarray:
    """The simulator's samples with timestamps first..first+count-1, shape (count, words), float32.

    Computed with the C library's sin (math.sin) in double and rounded to float, as the
    simulator does, so received samples compare exactly.
    """
    words = 1 if kind == 1 else 4 if kind == 4 else 2
    frequency = kind * 4 + index + 1
    values = []
    for t in range(first, first + count):
        turn = (frequency * t) % rate
        for c in range(words):
            values.append(1000.0 * math.sin(2.0 * math.pi * turn / rate + c * math.pi / 2.0))
    packed = struct.pack(f"<{len(values)}f", *values)
    return np.frombuffer(packed, dtype="<f4").reshape(count, words)


def run_cli(*arguments: str, input: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([CLI, *arguments], input=input, capture_output=True, text=True, timeout=30)


def run_python(*arguments: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True, **kwargs)


def wait_until(condition, timeout: float = 10.0) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return condition()

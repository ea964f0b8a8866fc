"""The simulator's own account of when it sent each sample (qelta-hub --report-timing), to
measure the host times the package gives samples against."""

from __future__ import annotations

import re
import subprocess
import threading
import time

import numpy as np

REPORT = re.compile(
    r"(\d+):(\d+): timestamp (\d+) due at (\d+)\.(\d+) s \(system clock\), ([\d.]+) samples/s")


class TimingLog:
    """Collects a qelta-hub's --report-timing lines from its (merged) output, on a thread that
    reads every line as it comes."""

    def __init__(self, process: subprocess.Popen) -> None:
        self.process = process
        self.reports: dict[tuple[int, int], list[tuple[int, int, float]]] = {}
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            match = REPORT.search(line)
            if match:
                key = (int(match[1]), int(match[2]))
                due = int(match[4]) * 1_000_000_000 + int(match[5])
                with self.lock:
                    self.reports.setdefault(key, []).append((int(match[3]), due, float(match[6])))

    def wait(self, stream: tuple[int, int], count: int = 1, timeout: float = 5.0) -> list:
        """The first `count` reports of `stream`: (timestamp, due time in ns, rate)."""
        end = time.monotonic() + timeout
        while True:
            with self.lock:
                found = list(self.reports.get(stream, []))
            if len(found) >= count or time.monotonic() > end:
                break
            time.sleep(0.02)
        assert len(found) >= count, f"the hub reported {len(found)} runs of {stream}, not {count}"
        return found[:count]


def start_timed(hubs, *options: str) -> tuple[str, TimingLog]:
    address = hubs.start("--report-timing", *options)
    process = next(p for p in hubs.processes if p.args[1] == address)
    return address, TimingLog(process)


def sent_times(packets, count: int, reports: list) -> np.ndarray:
    """When the simulator sent each of `count` samples (ns since the epoch), from their packets'
    timestamps and the report of the run (segment) each belongs to."""
    lengths = np.diff(np.append(packets.first_sample, count))
    owner = np.repeat(np.arange(len(packets.first_sample)), lengths)
    into = np.arange(count) - packets.first_sample[owner]
    segment = packets.segment[owner]
    first = np.array([r[0] for r in reports], dtype=np.int64)[segment]
    due = np.array([r[1] for r in reports], dtype=np.int64)[segment]
    rate = np.array([r[2] for r in reports])[segment]
    since = (packets.timestamp[owner].astype(np.int64) + into - first) % (1 << 32)
    return due + np.rint(since * 1e9 / rate).astype(np.int64)


def worst_error(times: np.ndarray, sent: np.ndarray) -> float:
    """The largest distance in seconds between the given times and the send times."""
    return float(np.max(np.abs(times.astype(np.int64) - sent))) / 1e9

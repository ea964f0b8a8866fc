"""A recording (HDF5, as ``python3 -m pelkqelta record`` writes it) as a source of the view: one
source per hub of the file.

All reading of the file's layout is here. The file is opened for each look and closed again, so
a recording that is still being written shows what it holds each time. It is opened as a
reader of a file that may be growing (HDF5's single-writer / multiple-reader mode), which also
reads a finished one. Only the packet tables are read whole; they find which samples lie near
a window, and those samples' own times (the file's ``time`` variable) place them in it.
"""

from __future__ import annotations

import os
import time

import numpy as np

from ..streams import StreamId
from .decimate import envelope
from .timebase import seconds

# A sample's time and the receive time of the arrival that brought it differ by the network's
# delay and where the sample lies in its packet: the samples of arrivals this close to a window
# are read, and their own times decide which fall in it.
ARRIVAL_SLACK_SECONDS = 1.0
# How long a recording just started is waited for: its writer lets readers in once it made the
# streams' variables, at its first write.
OPEN_WAIT_SECONDS = 5.0
OPEN_RETRY_SECONDS = 0.1


class _Stream:
    def __init__(self, stream: StreamId) -> None:
        self.id = stream
        self.first_sample = np.zeros(0, np.int64)
        self.arrival_time = np.zeros(0, np.float64)
        self.samples = 0  # with a time
        self.first = 0.0  # time of the first and the last sample (seconds), 0 before any
        self.last = 0.0
        self.rate = 0.0


def _open(path: str):
    import h5py  # only a recording needs it

    return h5py.File(path, "r", swmr=True, locking=False)


def _text(value) -> str:
    return value.decode() if isinstance(value, bytes) else str(value)


class RecordedHub:
    """The streams of one hub group of a recording, in the page's place of a hub."""

    def __init__(self, number: int, path: str, group: str, host: str) -> None:
        self.number = number
        self.path = path
        self.group = group
        self.host = host or group
        self.name = f"{os.path.basename(path)} {self.host}"
        self.error = ""
        self.streams: list[_Stream] = []
        self.refresh()

    def refresh(self) -> bool:
        """Reads the arrival tables again; True when the file grew. (A growing file's size and
        time of change say nothing: its space is reserved ahead, and a reader of it may not see
        them change.)"""
        try:
            streams = []
            with _open(self.path) as f:
                for group in f[self.group].values():
                    if "samples" not in group:
                        continue
                    s = _Stream(StreamId(int(group.attrs["kind"]), int(group.attrs["index"])))
                    times = group["time"]
                    s.samples = min(times.shape[0], group["samples"].shape[0])
                    # Arrivals whose samples are not all written yet are left for the next look.
                    firsts = group["packet_first_sample"][()].astype(np.int64)
                    arrival_time = group["packet_arrival"][()]
                    kept = min(len(firsts), len(arrival_time))
                    s.first_sample, s.arrival_time = firsts[:kept], arrival_time[:kept]
                    if s.samples:
                        ends = np.array([times[0], times[s.samples - 1]], np.int64)
                        s.first, s.last = seconds(ends.view("datetime64[ns]"))
                        span = s.last - s.first
                        s.rate = (s.samples - 1) / span if span > 0 else 0.0
                    streams.append(s)
            grown = [s.samples for s in streams] != [s.samples for s in self.streams]
            self.streams = sorted(streams, key=lambda s: s.id)
            self.error = ""
            return grown
        except (OSError, KeyError, ValueError) as error:
            self.error = f"{self.path}: {error}"
            return False

    def span(self) -> tuple[float, float]:
        """The times of the first and the last sample of any stream."""
        held = [s for s in self.streams if s.samples]
        if not held:
            return 0.0, 0.0
        return min(s.first for s in held), max(s.last for s in held)

    def describe(self) -> dict:
        return {"name": self.name, "host": self.host,
                "streams": [{"stream": str(s.id), "channels": s.id.words} for s in self.streams],
                "recording": True}

    def status(self) -> dict:
        first, last = self.span()
        return {"type": "status", "hub": self.number, "state": "recording",
                "reason": self.error, "attempt": 0, "silent": 0.0, "device": "", "loss": None,
                "loss_error": "", "span": [first, last],
                "streams": [{"stream": str(s.id), "rate": round(s.rate, 1), "received": s.samples,
                             "gaps": 0} for s in self.streams]}

    def _window(self, s: _Stream, start: float, stop: float) -> tuple[int, int]:
        """The samples (first, last + 1) of the arrivals near the window [start, stop)."""
        lo = max(0, int(np.searchsorted(s.arrival_time, start - ARRIVAL_SLACK_SECONDS)) - 1)
        hi = int(np.searchsorted(s.arrival_time, stop + ARRIVAL_SLACK_SECONDS))
        first = int(s.first_sample[lo]) if lo < len(s.first_sample) else s.samples
        last = int(s.first_sample[hi]) if hi < len(s.first_sample) else s.samples
        return min(first, s.samples), min(last, s.samples)

    def envelopes(self, first_column: int, columns: int, column_ms: int):
        """(kind, index, rate, newest, lows, highs) per stream over those columns, from the
        samples whose times fall in them."""
        start = first_column * column_ms / 1000.0
        stop = (first_column + columns) * column_ms / 1000.0
        result = []
        with _open(self.path) as f:
            for s in self.streams:
                first, last = self._window(s, start, stop)
                group = f[self.group][f"s{s.id.kind}_{s.id.index}"]
                samples = group["samples"][first:last]
                if samples.dtype != np.float32:
                    samples = np.ascontiguousarray(samples).view(np.float32)
                times = group["time"][first:last].view("datetime64[ns]")
                lows, highs = envelope(times, samples, first_column, columns, column_ms)
                result.append((s.id.kind, s.id.index, s.rate, s.last, lows, highs))
        return result


def recorded_hubs(path: str, first_number: int = 0) -> list[RecordedHub]:
    """A source for each hub group of the recording at `path`, numbered from `first_number`.
    A recording just started is waited for until its writer lets readers in; one that cannot be
    read raises OSError (or KeyError, ValueError for a file of another layout)."""
    deadline = time.monotonic() + OPEN_WAIT_SECONDS
    while True:
        try:
            with _open(path) as f:
                groups = [(name, _text(g.attrs.get("host", ""))) for name, g in f.items()
                          if name.startswith("hub") and name[3:].isdigit()]
            break
        except OSError:
            if not os.path.exists(path) or time.monotonic() >= deadline:
                raise
            time.sleep(OPEN_RETRY_SECONDS)
    if not groups:
        raise KeyError(f"{path} holds no hub")
    groups.sort(key=lambda g: int(g[0][3:]))
    return [RecordedHub(first_number + n, path, name, host) for n, (name, host) in enumerate(groups)]


def looks_like_recording(argument: str) -> bool:
    return os.path.splitext(argument)[1].lower() in (".h5", ".hdf5")


__all__ = ["RecordedHub", "recorded_hubs", "looks_like_recording"]

"""A recording (HDF5, as ``python3 -m pelkqelta record`` writes it) as a source of the view.

All reading of the file's layout is here. The file is opened for each look and closed again, so
a recording that is still being written shows what it holds each time; only the arrival tables
are read whole, the samples only for the window shown.
"""

from __future__ import annotations

import os

import numpy as np

from ..streams import Arrivals, Block, StreamId
from .decimate import envelope
from .timebase import sample_times


class _Stream:
    def __init__(self, stream: StreamId) -> None:
        self.id = stream
        self.first_sample = np.zeros(0, np.int64)
        self.time = np.zeros(0, np.float64)
        self.samples = 0
        self.rate = 0.0


class RecordedHub:
    """The streams of one recording, in the page's place of a hub."""

    def __init__(self, number: int, path: str) -> None:
        import h5py  # only a recording needs it

        self._h5py = h5py
        self.number = number
        self.path = path
        self.name = os.path.basename(path)
        self.error = ""
        self.attributes: dict = {}
        self.streams: list[_Stream] = []
        self._size = -1
        self.refresh()

    def _open(self):
        return self._h5py.File(self.path, "r", locking=False)

    def refresh(self) -> bool:
        """Reads the arrival tables again if the file changed; True when it did."""
        try:
            size = os.stat(self.path).st_mtime_ns, os.path.getsize(self.path)
            if size == self._size:
                return False
            with self._open() as f:
                self.attributes = {k: (v.decode() if isinstance(v, bytes) else v)
                                   for k, v in f.attrs.items() if k in ("host", "started")}
                streams = []
                for name, group in f["streams"].items():
                    s = _Stream(StreamId(int(group.attrs["kind"]), int(group.attrs["index"])))
                    s.first_sample = group["arrival_first_sample"][()].astype(np.int64)
                    s.time = group["arrival_time"][()]
                    s.samples = int(group["samples"].shape[0])
                    span = s.time[-1] - s.time[0] if len(s.time) > 1 else 0.0
                    s.rate = (s.first_sample[-1] / span) if span > 0 else 0.0
                    streams.append(s)
            self.streams = sorted(streams, key=lambda s: s.id)
            self._size = size
            self.error = ""
            return True
        except (OSError, KeyError, ValueError) as error:
            self.error = f"{self.path}: {error}"
            return False

    def span(self) -> tuple[float, float]:
        """The receive times of the first and the last arrival of any stream."""
        times = [s.time for s in self.streams if len(s.time)]
        if not times:
            return 0.0, 0.0
        return min(t[0] for t in times), max(t[-1] for t in times)

    def describe(self) -> dict:
        return {"name": self.name, "host": self.attributes.get("host", self.path),
                "streams": [{"stream": str(s.id), "channels": s.id.words} for s in self.streams],
                "recording": True}

    def status(self) -> dict:
        first, last = self.span()
        return {"type": "status", "hub": self.number, "state": "recording",
                "reason": self.error, "attempt": 0, "silent": 0.0, "device": "", "loss": None,
                "loss_error": "", "span": [first, last],
                "streams": [{"stream": str(s.id), "rate": round(s.rate, 1), "received": s.samples,
                             "gaps": 0} for s in self.streams]}

    def envelopes(self, first_column: int, columns: int, column_ms: int):
        """(kind, index, rate, newest, lows, highs) per stream over those columns, read from
        the samples whose arrivals fall in them (and the arrival just after, whose samples
        reach back into them)."""
        start = first_column * column_ms / 1000.0
        stop = (first_column + columns) * column_ms / 1000.0
        result = []
        with self._open() as f:
            for s in self.streams:
                lo = max(0, int(np.searchsorted(s.time, start)) - 1)
                hi = min(len(s.time), int(np.searchsorted(s.time, stop)) + 1)
                if hi <= lo:
                    channels = s.id.words
                    empty = np.full((columns, channels), np.nan, np.float32)
                    result.append((s.id.kind, s.id.index, s.rate, 0.0, empty, empty))
                    continue
                first = int(s.first_sample[lo])
                last = int(s.first_sample[hi]) if hi < len(s.time) else s.samples
                samples = f["streams"][f"s{s.id.kind}_{s.id.index}"]["samples"][first:last]
                samples = np.ascontiguousarray(samples).view(np.float32) if samples.dtype != np.float32 else samples
                arrivals = Arrivals(s.first_sample[lo:hi] - first, s.time[lo:hi],
                                    np.zeros(hi - lo, np.uint32))
                block = Block(s.id, samples, float(s.time[lo]), 0, False, arrivals)
                previous = float(s.time[lo - 1]) if lo > 0 else None
                times = sample_times(block, s.rate, previous)
                lows, highs = envelope(times, samples, first_column, columns, column_ms)
                result.append((s.id.kind, s.id.index, s.rate, float(s.time[hi - 1]), lows, highs))
        return result


def looks_like_recording(argument: str) -> bool:
    return os.path.splitext(argument)[1].lower() in (".h5", ".hdf5")


__all__ = ["RecordedHub", "looks_like_recording"]

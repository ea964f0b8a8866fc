"""Receiving a few seconds of streams into memory, as the plot and record commands do."""

from __future__ import annotations

import time
from dataclasses import dataclass, field

import numpy as np

from .streams import Stream, StreamId


@dataclass
class Capture:
    """What one stream received: its samples, and where each block began and when it came."""

    stream: StreamId
    samples: np.ndarray
    block_starts: np.ndarray  # index of each block's first sample
    block_times: np.ndarray  # host receive time of each block, seconds since the epoch


@dataclass
class _Parts:
    arrays: list = field(default_factory=list)
    starts: list = field(default_factory=list)
    times: list = field(default_factory=list)
    count: int = 0


def capture(
    stream: Stream, seconds: float, samples: int | None = None, dtype: str = "float32"
) -> tuple[dict[StreamId, Capture], bool]:
    """Collects blocks for `seconds`, or until every stream has `samples` (then cut to that).

    Ctrl-C ends the capture early with what has come; the second result tells whether it did.
    """
    parts = {s: _Parts() for s in stream.streams}
    interrupted = False
    end = time.monotonic() + seconds
    try:
        for block in stream.blocks(seconds=seconds, dtype=dtype):
            part = parts[block.stream]
            part.arrays.append(block.samples)
            part.starts.append(part.count)
            part.times.append(block.time)
            part.count += len(block.samples)
            if samples is not None and all(p.count >= samples for p in parts.values()):
                break
            if time.monotonic() >= end:
                break
    except KeyboardInterrupt:
        interrupted = True
    captured = {}
    for s, part in parts.items():
        if part.arrays:
            data = np.concatenate(part.arrays)
        else:
            data = np.empty((0, s.words * 4), np.uint8) if dtype == "bytes" else np.empty(
                (0, s.words), {"float32": "<f4", "int32": "<i4", "uint32": "<u4"}[dtype]
            )
        starts = np.array(part.starts, dtype=np.int64)
        times = np.array(part.times, dtype=np.float64)
        if samples is not None:
            data = data[:samples]
            keep = starts < len(data)
            starts, times = starts[keep], times[keep]
        captured[s] = Capture(s, data, starts, times)
    return captured, interrupted

"""Receiving a few seconds of streams into memory, as the plot command does."""

from __future__ import annotations

import time
from typing import Any

import numpy as np

from . import _arguments
from .streams import Stream, StreamId


def capture(
    stream: Stream, seconds: float, samples: int | None = None, dtype: Any = "float32"
) -> dict[StreamId, np.ndarray]:
    """Collects each stream's samples for `seconds`, or until every stream has `samples`
    (then cut to that). Ctrl-C raises KeyboardInterrupt as usual."""
    view = _arguments.sample_view(dtype)
    parts: dict[StreamId, list[np.ndarray]] = {s: [] for s in stream.streams}
    counts = {s: 0 for s in stream.streams}
    end = time.monotonic() + seconds
    while samples is None or min(counts.values()) < samples:
        left = end - time.monotonic()
        if left <= 0:
            break
        for block in stream.receive(left, dtype):
            parts[block.stream].append(block.samples)
            counts[block.stream] += len(block.samples)
    captured = {}
    for s, arrays in parts.items():
        if arrays:
            data = np.concatenate(arrays)
        elif view is None:
            data = np.empty((0, s.words * 4), np.uint8)
        else:
            data = np.empty((0, s.words), view)
        captured[s] = data if samples is None else data[:samples]
    return captured

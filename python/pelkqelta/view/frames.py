"""The binary WebSocket frame that carries one hub's envelopes to the page.

All numbers little-endian; every array starts on a multiple of 4 bytes, so that the page reads
it as a Float32Array without copying.

    offset  size  field
    0       4     magic b"QVF1"
    4       2     hub number (its place in the page, from 0)
    6       2     stream count S
    8       4     column width in milliseconds
    12      4     column count N
    16      8     first column: the grid number of the leftmost column (float64, so that it
                  holds any millisecond count exactly); column k begins at k * width ms
    24      ...   S stream records, each:
            1       kind
            1       index
            1       channels C
            1       (zero)
            4       samples per second (float32)
            8       time of the newest sample, seconds since the epoch (float64, 0 before any)
            4*C*N   float32 minima, channel after channel, N columns each (NaN: no sample)
            4*C*N   float32 maxima, laid out as the minima
"""

from __future__ import annotations

import struct
from typing import Iterable

import numpy as np

MAGIC = b"QVF1"
_HEADER = struct.Struct("<4sHHIId")
_STREAM = struct.Struct("<BBBxfd")


def encode(hub: int, column_ms: int, first_column: int, columns: int,
           streams: Iterable[tuple[int, int, float, float, np.ndarray, np.ndarray]]) -> bytes:
    """One frame; `streams` gives (kind, index, rate, newest, lows, highs) with `lows` and
    `highs` of shape (columns, channels)."""
    streams = list(streams)
    parts = [_HEADER.pack(MAGIC, hub, len(streams), column_ms, columns, float(first_column))]
    for kind, index, rate, newest, lows, highs in streams:
        parts.append(_STREAM.pack(kind, index, lows.shape[1], rate, newest))
        parts.append(np.ascontiguousarray(lows.T, dtype="<f4").tobytes())
        parts.append(np.ascontiguousarray(highs.T, dtype="<f4").tobytes())
    return b"".join(parts)


def decode(frame: bytes) -> dict:
    """The frame's fields (for tests and tools): the header's and a list of streams, each
    with arrays `lows`/`highs` of shape (columns, channels)."""
    magic, hub, count, column_ms, columns, first = _HEADER.unpack_from(frame, 0)
    if magic != MAGIC:
        raise ValueError("not a view frame")
    offset = _HEADER.size
    streams = []
    for _ in range(count):
        kind, index, channels, rate, newest = _STREAM.unpack_from(frame, offset)
        offset += _STREAM.size
        size = channels * columns
        lows = np.frombuffer(frame, "<f4", size, offset).reshape(channels, columns).T
        highs = np.frombuffer(frame, "<f4", size, offset + 4 * size).reshape(channels, columns).T
        offset += 8 * size
        streams.append({"kind": kind, "index": index, "rate": rate, "newest": newest,
                        "lows": lows, "highs": highs})
    return {"hub": hub, "column_ms": column_ms, "columns": columns, "first_column": int(first),
            "streams": streams}

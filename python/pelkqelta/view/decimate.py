"""Min/max envelopes of sample streams, one pair per pixel column, so that no spike is lost.

Times are ``datetime64[ns]`` or float seconds since the epoch, counted in whole milliseconds. A
column spans `column_ms` milliseconds and column k covers [k * column_ms, (k + 1) * column_ms): columns lie on a fixed grid, so a
column's envelope does not change as the window scrolls, and a window is a run of whole columns.

Samples are first folded into buckets of 1 ms, and those into wider buckets (LEVELS_MS, each a
multiple of the one before); a column is a run of whole buckets of one level, the widest that
divides it, so its min and max are exactly the min and max of its samples, and a wide column
costs a few buckets, not every millisecond.
"""

from __future__ import annotations

import threading

import numpy as np

from .timebase import milliseconds, seconds

LEVELS_MS = (1, 5, 20)
LONGEST_WINDOW_MS = 60_000
# Enough of the last minute for the longest window plus the column that is still filling.
_HELD_MS = LONGEST_WINDOW_MS + 2 * 1000


def column_width_ms(window_seconds: float, columns: int) -> int:
    """The grid's column width for showing `window_seconds` on about `columns` pixel columns:
    at least 1 ms, and a whole number of the widest bucket it reaches."""
    width = max(1, int(np.ceil(window_seconds * 1000.0 / max(1, columns))))
    bucket = max(b for b in LEVELS_MS if b <= width)
    return -(-width // bucket) * bucket


def envelope(times: np.ndarray, values: np.ndarray, first_column: int, columns: int,
             column_ms: int) -> tuple[np.ndarray, np.ndarray]:
    """The min and max of `values` (samples x channels) per column, for the `columns` columns
    from `first_column` on, straight from the samples: arrays of shape (columns, channels), NaN
    where a column holds no sample. Samples outside those columns are left out."""
    values = np.asarray(values, dtype=np.float32)
    if values.ndim == 1:
        values = values[:, None]
    lows = np.full((columns, values.shape[1]), np.inf, dtype=np.float32)
    highs = np.full((columns, values.shape[1]), -np.inf, dtype=np.float32)
    column = milliseconds(times) // column_ms - first_column
    inside = (column >= 0) & (column < columns)
    np.minimum.at(lows, column[inside], values[inside])
    np.maximum.at(highs, column[inside], values[inside])
    empty = ~np.isfinite(lows)
    lows[empty] = np.nan
    highs[empty] = np.nan
    return lows, highs


class _Level:
    """A ring of buckets of `span` milliseconds: min, max and the bucket number each slot holds
    (-1: none), so that a slot left over from an earlier turn of the ring counts as empty."""

    def __init__(self, span: int, buckets: int, channels: int) -> None:
        self.span = span
        self.buckets = buckets
        self.lows = np.full((buckets, channels), np.inf, dtype=np.float32)
        self.highs = np.full((buckets, channels), -np.inf, dtype=np.float32)
        self.number = np.full(buckets, -1, dtype=np.int64)

    def add(self, numbers: np.ndarray, lows: np.ndarray, highs: np.ndarray) -> None:
        """Folds per-bucket minima and maxima in; `numbers` ascending and distinct."""
        slot = numbers % self.buckets
        kept = self.number[slot] == numbers
        self.lows[slot] = np.where(kept[:, None], np.minimum(self.lows[slot], lows), lows)
        self.highs[slot] = np.where(kept[:, None], np.maximum(self.highs[slot], highs), highs)
        self.number[slot] = numbers

    def columns(self, first_column: int, columns: int, column_ms: int) -> tuple[np.ndarray, np.ndarray]:
        per_column = column_ms // self.span
        numbers = np.arange(first_column * per_column, (first_column + columns) * per_column,
                            dtype=np.int64)
        slot = numbers % self.buckets
        held = (self.number[slot] == numbers)[:, None]
        channels = self.lows.shape[1]
        lows = np.where(held, self.lows[slot], np.inf).reshape(columns, per_column, channels).min(axis=1)
        highs = np.where(held, self.highs[slot], -np.inf).reshape(columns, per_column, channels).max(axis=1)
        empty = ~np.isfinite(lows)
        lows[empty] = np.nan
        highs[empty] = np.nan
        return lows.astype(np.float32, copy=False), highs.astype(np.float32, copy=False)


def _fold(numbers: np.ndarray, lows: np.ndarray, highs: np.ndarray):
    """Per distinct bucket number of an ascending run: the number, its min and its max."""
    starts = np.concatenate(([0], np.flatnonzero(np.diff(numbers)) + 1))
    return numbers[starts], np.minimum.reduceat(lows, starts, axis=0), np.maximum.reduceat(highs, starts, axis=0)


class EnvelopeStore:
    """The last minute of one stream as buckets, from which any window's column envelope is
    made without going back to the samples. Thread-safe: one thread adds, others read."""

    def __init__(self, channels: int) -> None:
        self.channels = channels
        self._levels = [_Level(span, _HELD_MS // span, channels) for span in LEVELS_MS]
        self._lock = threading.Lock()
        self.newest = 0.0  # time of the newest sample added (seconds), 0 before any

    def add(self, times: np.ndarray, values: np.ndarray) -> None:
        """Adds samples (`values` samples x channels) at `times` (ascending)."""
        if not len(times):
            return
        values = np.asarray(values, dtype=np.float32).reshape(len(times), self.channels)
        numbers = np.maximum.accumulate(milliseconds(times))  # buckets of `span` ms
        span = 1
        lows = highs = values
        folded = []
        for level in self._levels:
            numbers, lows, highs = _fold(numbers * span // level.span, lows, highs)
            span = level.span
            folded.append((level, numbers, lows, highs))
        with self._lock:
            for level, numbers, lows, highs in folded:
                level.add(numbers, lows, highs)
            self.newest = max(self.newest, float(seconds(times[-1:])[0]))

    def columns(self, first_column: int, columns: int, column_ms: int) -> tuple[np.ndarray, np.ndarray]:
        """As :func:`envelope` of every sample added (within the last minute)."""
        level = max((lv for lv in self._levels if column_ms % lv.span == 0), key=lambda lv: lv.span)
        with self._lock:
            return level.columns(first_column, columns, column_ms)

"""Sample times on the host's clock as the view counts them: ``datetime64[ns]`` (the fitted host
time of each sample, exact to the nanosecond) or float seconds since the epoch."""

from __future__ import annotations

import numpy as np


def milliseconds(times: np.ndarray) -> np.ndarray:
    """The whole millisecond since the epoch in which each time falls. Nanosecond times are
    divided exactly: float seconds near today's date are a quarter of a microsecond apart, so
    a sample just before a millisecond's start could land in it."""
    times = np.asarray(times)
    if np.issubdtype(times.dtype, np.datetime64):
        return times.astype("datetime64[ns]").view(np.int64) // 1_000_000
    return np.floor(times.astype(np.float64) * 1000.0).astype(np.int64)


def seconds(times: np.ndarray) -> np.ndarray:
    """`times` as float seconds since the epoch."""
    times = np.asarray(times)
    if np.issubdtype(times.dtype, np.datetime64):
        return times.astype("datetime64[ns]").view(np.int64) / 1e9
    return times.astype(np.float64)

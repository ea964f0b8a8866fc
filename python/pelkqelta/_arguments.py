"""Checks of the arguments that callers pass: each refusal names the argument and is a
TypeError (wrong type) or ValueError (right type, wrong value), raised before anything waits,
is sent or is taken out of a buffer."""

from __future__ import annotations

import math
import numbers
import operator
import sys
from typing import Any

import numpy as np

# The longest time a call waits, in seconds; the command-line tools accept the same.
MAX_SECONDS = 1e6

# What a read can return: the three 32-bit views of the samples, or their raw bytes (None).
_VIEWS = {"float32": np.dtype("<f4"), "int32": np.dtype("<i4"), "uint32": np.dtype("<u4")}


def seconds(value: Any, name: str) -> float:
    """`value` as a float of seconds from 0 up to MAX_SECONDS."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and 0 <= number <= MAX_SECONDS):
        raise ValueError(f"{name}: {value!r} is not a number of seconds from 0 up to 1000000")
    return number


def count(value: Any, name: str, least: int = 0, most: int | None = None) -> int:
    """`value` as an int of at least `least` and at most `most` (an integer type, not a float
    or a bool)."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if number < least:
        raise ValueError(f"{name}: {number} is less than {least}")
    if most is not None and number > most:
        raise ValueError(f"{name}: {number} is more than {most}")
    return number


def text(value: Any, name: str) -> str:
    """`value` as a str without NUL characters (which would cut it short in C)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{name}: {value!r} holds a NUL character")
    return value


def sample_view(value: Any) -> np.dtype | None:
    """The little-endian 32-bit dtype a read returns for `value`, or None for raw bytes.

    Takes the names ``"float32"``, ``"int32"``, ``"uint32"`` and ``"bytes"`` and whatever numpy
    reads as one of those types (``np.float32``, ``"f4"``, ``"<f4"``, ``np.uint8`` for bytes).
    """
    if isinstance(value, str) and value in ("bytes", *_VIEWS):
        return None if value == "bytes" else _VIEWS[value]
    try:
        dtype = np.dtype(value)
    except TypeError:
        raise TypeError(f"dtype must be a numpy dtype or its name, not {type(value).__name__}") from None
    little = dtype.byteorder in "<|" or (dtype.byteorder == "=" and sys.byteorder == "little")
    if dtype == np.uint8:
        return None
    for view in _VIEWS.values():
        if little and dtype.kind == view.kind and dtype.itemsize == view.itemsize:
            return view
    raise ValueError(f"dtype: {value!r} is not one of float32, int32, uint32 (little-endian) or bytes")

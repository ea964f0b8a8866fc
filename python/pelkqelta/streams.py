"""Sample streams as numpy arrays.

A stream is named by its kind (0..6) and index (0..3), as :class:`StreamId` or a plain tuple
``(kind, index)`` or the text ``"kind:index"``. A sample of kind 1 is one 32-bit little-endian
word, of kind 4 four words, of any other kind two words; the simulator sends floats.

``hub.stream(streams)`` returns a :class:`Stream`: the packets' samples are appended to one
buffer per stream inside the extension, without a Python object per packet, and a read hands
each buffer to numpy in one piece. Reads return ``{StreamId: array}`` with arrays of shape
``(samples, words per sample)``, dtype ``float32`` by default (``dtype="int32"``, ``"uint32"``,
or ``"bytes"`` for the raw bytes as ``uint8`` of shape ``(samples, bytes per sample)``).
"""

from __future__ import annotations

import time
import warnings
from typing import Any, Iterable, Iterator, NamedTuple, Union

import numpy as np

from .errors import HubError, NoSamplesWarning, StreamTimeoutError

__all__ = ["StreamId", "Block", "Stream", "stream_id", "bytes_per_sample", "words_per_sample"]

STREAM_KINDS = 7
STREAM_INDEXES = 4

# How long one wait inside the extension lasts at most. Python regains control between waits,
# so Ctrl-C is seen within this time and a read overshoots its end by no more than this.
SLICE_SECONDS = 0.02

_DTYPES = {"float32": "<f4", "int32": "<i4", "uint32": "<u4", "bytes": None}


def bytes_per_sample(kind: int) -> int:
    """4 for kind 1, 16 for kind 4, 8 for the other kinds (0..6)."""
    if not 0 <= kind < STREAM_KINDS:
        raise ValueError(f"stream kind {kind} is out of range (0..6)")
    return 4 if kind == 1 else 16 if kind == 4 else 8


def words_per_sample(kind: int) -> int:
    """The 32-bit words in one sample of `kind`: 1, 4 or 2."""
    return bytes_per_sample(kind) // 4


class StreamId(NamedTuple):
    """One stream: kind 0..6, index 0..3. Equal to the tuple ``(kind, index)``."""

    kind: int
    index: int

    @property
    def slot(self) -> int:
        return self.kind * STREAM_INDEXES + self.index

    @property
    def ssrc(self) -> int:
        """The SSRC of the stream's RTP packets: slot + 1."""
        return self.slot + 1

    @property
    def words(self) -> int:
        return words_per_sample(self.kind)

    def __str__(self) -> str:
        return f"{self.kind}:{self.index}"


StreamLike = Union[StreamId, "tuple[int, int]", str]


def stream_id(value: StreamLike) -> StreamId:
    """A StreamId from a StreamId, a ``(kind, index)`` pair or a ``"kind:index"`` text."""
    if isinstance(value, str):
        parts = value.split(":")
        if len(parts) != 2 or not all(p.strip().isdigit() for p in parts):
            raise ValueError(f"stream {value!r} is not KIND:INDEX")
        value = (int(parts[0]), int(parts[1]))
    kind, index = value
    if isinstance(kind, bool) or isinstance(index, bool):
        raise TypeError("a stream's kind and index are integers")
    if not 0 <= kind < STREAM_KINDS:
        raise ValueError(f"stream kind {kind} is out of range (0..6)")
    if not 0 <= index < STREAM_INDEXES:
        raise ValueError(f"stream index {index} is out of range (0..3)")
    return StreamId(int(kind), int(index))


class Block(NamedTuple):
    """Samples of one stream received during one short wait, as iterating over a Stream yields
    them: the stream, its samples (an array as a read returns it) and the host's receive time
    (``time.time()`` when the wait that received them ended)."""

    stream: StreamId
    samples: np.ndarray
    time: float


def _as_dtype(raw: np.ndarray, dtype: str) -> np.ndarray:
    if dtype not in _DTYPES:
        raise ValueError(f"dtype {dtype!r} is not one of {', '.join(_DTYPES)}")
    numpy_type = _DTYPES[dtype]
    return raw if numpy_type is None else raw.view(numpy_type)


class Stream:
    """Registered streams of one hub or session, streaming while open.

    Created by :meth:`Hub.stream` or :meth:`Session.stream`, which register the streams and
    start streaming; :meth:`close` (or the end of a ``with`` block) stops streaming and clears
    the registrations. The hub stays open and usable.

    Samples are kept from the moment the stream opens until a read takes them: a stream that is
    left unread while the hub streams grows without bound, so read regularly or close it.
    """

    def __init__(self, core: Any, streams: Iterable[StreamLike], start: bool = True) -> None:
        ids = [stream_id(s) for s in streams]
        if not ids:
            raise ValueError("no stream given")
        if len(set(ids)) != len(ids):
            raise ValueError("a stream is given more than once")
        self.streams: list[StreamId] = ids
        self._core = core
        self._open = False
        core.attach_streams([(s.kind, s.index) for s in ids])
        self._open = True
        self._streaming = False
        if start:
            try:
                core.start_streaming()
            except BaseException:
                self._detach()
                raise
            self._streaming = True

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return not self._open

    def close(self) -> None:
        """Stops streaming (if this stream started it) and clears the registrations.

        A hub that was closed, or a session that has stopped, has nothing to stop: closing the
        stream then only clears the registrations.
        """
        if not self._open:
            return
        try:
            if self._streaming:
                self._streaming = False
                if self._connected():
                    self._core.stop_streaming()
        finally:
            self._detach()

    def _connected(self) -> bool:
        return not getattr(self._core, "closed", False) and getattr(self._core, "running", True)

    def _detach(self) -> None:
        self._open = False
        self._core.detach_streams()

    def _check_open(self) -> None:
        if not self._open:
            raise ValueError("the stream is closed")

    @property
    def received(self) -> dict[StreamId, int]:
        """Samples received per stream since the stream was opened (read or not)."""
        self._check_open()
        return dict(zip(self.streams, self._core.received_samples()))

    @property
    def packets(self) -> dict[StreamId, int]:
        """Packets received per stream since the stream was opened."""
        self._check_open()
        return dict(zip(self.streams, self._core.received_packets()))

    def _pump(self, seconds: float, wanted: int = 0) -> None:
        try:
            self._core.pump(seconds, wanted)
        except KeyboardInterrupt:
            self.close()
            raise

    def read(
        self, seconds: float | None = None, samples: int | None = None, dtype: str = "float32"
    ) -> dict[StreamId, np.ndarray]:
        """Receives and returns ``{stream: array}``; samples buffered earlier come first.

        - ``read(seconds=S)`` receives for S seconds and returns everything received. A stream
          that delivered no sample in that time gets an empty array and a
          :class:`NoSamplesWarning`.
        - ``read(samples=N)`` receives until every stream has N samples and returns exactly N
          of each; the rest stays buffered for the next read. ``seconds`` is then the time limit
          (default 10): falling short raises :class:`StreamTimeoutError`, keeping what came.

        Ctrl-C raises KeyboardInterrupt within about 20 ms; the stream is then closed (streaming
        stopped, registrations cleared) and the hub is usable. A read on a hub that was closed,
        or on a session that has stopped, raises HubError.
        """
        self._check_open()
        if samples is None and seconds is None:
            raise TypeError("read() needs seconds=, samples= or both")
        if samples is not None and (isinstance(samples, bool) or samples < 0):
            raise ValueError("samples must be a number of samples, 0 or more")
        limit = seconds if seconds is not None else 10.0
        end = time.monotonic() + limit
        if samples is not None:
            self._core.reserve(samples)
        try:
            while True:
                if samples is not None and min(self._core.available()) >= samples:
                    break
                if not self._connected():
                    raise HubError("read streams: the hub is closed or the session has stopped")
                left = end - time.monotonic()
                if left <= 0:
                    break
                self._pump(min(SLICE_SECONDS, left), samples or 0)
        except KeyboardInterrupt:
            self.close()
            raise
        if samples is not None:
            held = dict(zip(self.streams, self._core.available()))
            short = {s: n for s, n in held.items() if n < samples}
            if short:
                names = ", ".join(f"{s} ({n})" for s, n in short.items())
                raise StreamTimeoutError(
                    f"fewer than {samples} samples within {limit:g} s from: {names}", short
                )
        raw = self._core.take(-1 if samples is None else samples)
        arrays = {s: _as_dtype(a, dtype) for s, a in zip(self.streams, raw)}
        if samples is None:
            for s, a in arrays.items():
                if len(a) == 0:
                    warnings.warn(
                        f"stream {s} delivered no samples in {limit:g} s",
                        NoSamplesWarning,
                        stacklevel=2,
                    )
        return arrays

    def blocks(self, seconds: float | None = None, dtype: str = "float32") -> Iterator[Block]:
        """Yields a :class:`Block` per stream for what each short wait received, for `seconds`
        (or until the loop is left); waits that receive nothing for a stream yield nothing."""
        self._check_open()
        end = None if seconds is None else time.monotonic() + seconds
        while True:
            left = SLICE_SECONDS if end is None else min(SLICE_SECONDS, end - time.monotonic())
            if left <= 0:
                return
            self._pump(left)
            now = time.time()
            for s, raw in zip(self.streams, self._core.take(-1)):
                if len(raw):
                    yield Block(s, _as_dtype(raw, dtype), now)

    def __iter__(self) -> Iterator[Block]:
        """``for block in stream:`` yields blocks as they arrive; see :meth:`blocks`."""
        return self.blocks()

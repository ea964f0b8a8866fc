"""Sample streams as numpy arrays.

A stream is named by its kind (0..6) and index (0..3), as :class:`StreamId` or a plain tuple
``(kind, index)`` or the text ``"kind:index"``. A sample of kind 1 is one 32-bit little-endian
word, of kind 4 four words, of any other kind two words; the simulator sends floats.

``hub.stream(streams)`` returns a :class:`Stream`: the packets' samples are appended to one
buffer per stream inside the extension, without a Python object per packet, and a read hands
each buffer to numpy in one piece. Reads return ``{StreamId: array}`` with arrays of shape
``(samples, words per sample)``, dtype ``float32`` by default (``dtype="int32"``, ``"uint32"``,
or ``"bytes"`` for the raw bytes as ``uint8`` of shape ``(samples, bytes per sample)``; numpy's
spellings such as ``np.float32`` or ``"<f4"`` work too).

The samples are recorded by arrival: a run of packets received within one tick of the host's
coarse clock (a few milliseconds) over one connection (1 for the first; a Session counts up
with each reconnect), with the precise receive time of its first packet. A read's result has
them in :attr:`Reading.arrivals`, and each :class:`Block` carries its own.

Every packet is recorded too (:class:`Packets`): its RTP sequence number and timestamp (the
hub's sample clock), its precise arrival, and the host time of its first sample from a fit of
the hub's clock to the host's, made per stream and connection from the packets that came
least late (the lower envelope of arrival minus hub time, with the hub's rate estimated). So
every sample has a time, ``Block.times`` and ``Reading.times``: numpy ``datetime64[ns]``
(UTC), the type analysis tools take as a time axis, exact to the nanosecond where float
seconds since the epoch would round to a quarter of a microsecond. Where the hub's counters
skip, the read reports a gap (:class:`Gaps`, :class:`GapWarning`); where its timestamps go
back, or a connection begins, a new segment of the fit begins (:class:`Segment`).

A stream holds at most ``max_buffered`` bytes per stream (256 MiB unless set): a packet that
would go past it drops the oldest half of what the stream holds, and the next read reports
them as a gap with a :class:`DroppedSamplesWarning`.
"""

from __future__ import annotations

import sys
import time
import warnings
from typing import Any, Iterable, Iterator, NamedTuple, Union

import numpy as np

from . import _arguments
from .errors import (
    DroppedSamplesWarning,
    GapWarning,
    HubError,
    NoSamplesWarning,
    StreamTimeoutError,
)

__all__ = [
    "StreamId",
    "Block",
    "Arrivals",
    "Packets",
    "Gaps",
    "Segment",
    "StreamTiming",
    "sample_times",
    "Reading",
    "Stream",
    "stream_id",
    "bytes_per_sample",
    "words_per_sample",
]

STREAM_KINDS = 7
STREAM_INDEXES = 4

# How long one wait inside the extension lasts at most. Python regains control between waits,
# so Ctrl-C is seen within this time and a read overshoots its end by no more than this.
SLICE_SECONDS = 0.02


def bytes_per_sample(kind: int) -> int:
    """4 for kind 1, 16 for kind 4, 8 for the other kinds (0..6)."""
    kind = _arguments.count(kind, "kind")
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
    if not isinstance(value, tuple) or len(value) != 2:
        raise TypeError(f"a stream is a (kind, index) pair or 'kind:index', not {value!r}")
    kind = _arguments.count(value[0], "stream kind")
    index = _arguments.count(value[1], "stream index")
    if not 0 <= kind < STREAM_KINDS:
        raise ValueError(f"stream kind {kind} is out of range (0..6)")
    if not 0 <= index < STREAM_INDEXES:
        raise ValueError(f"stream index {index} is out of range (0..3)")
    return StreamId(kind, index)


class Arrivals(NamedTuple):
    """When some samples came, one entry per arrival (the packets received within one tick of
    the host's coarse clock, a few milliseconds, over one connection): the index of its first
    sample among those samples, the host's receive time of its first packet (seconds since the
    epoch) and the connection it came over."""

    first_sample: np.ndarray  # int64
    time: np.ndarray  # float64
    connection: np.ndarray  # uint32

    def reconnects(self, before: int | None = None) -> np.ndarray:
        """Indexes of the samples that begin a new connection: where an arrival's connection
        differs from the one before it (`before`: the connection of the arrival preceding
        these, if known)."""
        previous = np.concatenate(([self.connection[0] if before is None else before],
                                   self.connection[:-1])) if len(self.connection) else self.connection
        return self.first_sample[self.connection != previous]


class Packets(NamedTuple):
    """One entry per packet of some samples: the index of its first sample among those
    samples, its RTP sequence number and timestamp (the hub's sample clock at its first
    sample), when the arrival it came in began (the receive time of that arrival's first
    packet, seconds since the epoch; see :class:`Arrivals`), its connection and its segment of the
    clock fit, and the fit's host time of its first sample (``datetime64[ns]``) and period
    (host nanoseconds per sample)."""

    first_sample: np.ndarray  # int64
    sequence: np.ndarray  # uint16
    timestamp: np.ndarray  # uint32
    arrival: np.ndarray  # float64
    connection: np.ndarray  # uint32
    segment: np.ndarray  # uint32
    time: np.ndarray  # datetime64[ns]
    period: np.ndarray  # float64

    def sample_times(self, count: int) -> np.ndarray:
        """The host time of each of `count` samples (those these packets describe), as
        ``datetime64[ns]``."""
        return sample_times(self, count)

    def part(self, start: int, stop: int) -> "Packets":
        """The packets of samples ``start:stop``, counted from `start`; a packet cut at
        `start` begins there."""
        first = self.first_sample
        lo = max(int(np.searchsorted(first, start, side="right")) - 1, 0)
        hi = int(np.searchsorted(first, stop, side="left"))
        picked = Packets(*(a[lo:hi] for a in self))
        if len(picked.first_sample) and picked.first_sample[0] < start:
            into = start - int(picked.first_sample[0])
            fields = [a.copy() for a in picked]
            fields[0][0] = start
            fields[2][0] = (int(fields[2][0]) + into) & 0xFFFFFFFF
            fields[6][0] = fields[6][0] + np.timedelta64(int(round(into * fields[7][0])), "ns")
            picked = Packets(*fields)
        return picked._replace(first_sample=picked.first_sample - start)


def sample_times(packets: Packets, count: int) -> np.ndarray:
    """The host time (``datetime64[ns]``) of each of `count` samples from their packets'
    records: a packet's first sample at its ``time``, each further one a ``period`` later."""
    first = packets.first_sample
    if count == 0 or len(first) == 0:
        return np.full(count, np.datetime64("NaT"), dtype="datetime64[ns]")
    lengths = np.diff(first, append=count)
    times = np.empty(count, dtype="datetime64[ns]")
    times[: first[0]] = np.datetime64("NaT")
    # Packets mostly come in long runs of one length: such a run is a (packets, length) grid
    # of times, its offsets a broadcast of the packets' periods over the samples' indexes,
    # which needs no per-sample index arrays. Many short runs take the flat way instead.
    changes = np.flatnonzero(lengths[1:] != lengths[:-1]) + 1
    if len(changes) * _MIN_RUN_SAMPLES < count:
        starts = [0, *changes.tolist()]
        stops = [*changes.tolist(), len(first)]
        for lo, hi in zip(starts, stops):
            length = int(lengths[lo])
            if length <= 0:
                continue
            offsets = np.arange(length, dtype=np.float64) * packets.period[lo:hi, None]
            np.rint(offsets, out=offsets)
            start = int(first[lo])
            grid = times[start : start + (hi - lo) * length].reshape(hi - lo, length)
            np.add(packets.time[lo:hi, None], offsets.astype(np.int64).view("m8[ns]"), out=grid)
        return times
    lengths = np.maximum(lengths, 0)
    into = np.arange(first[0], count, dtype=np.int64)
    into -= np.repeat(first, lengths)
    offsets = into * np.repeat(packets.period, lengths)
    np.rint(offsets, out=offsets)
    offsets = offsets.astype(np.int64).view("m8[ns]")
    np.add(np.repeat(packets.time, lengths), offsets, out=times[first[0] :])
    return times


# Below this many samples per run of equal-length packets on average, a Python step per run
# costs more than the per-sample index arrays it saves.
_MIN_RUN_SAMPLES = 256


class Gaps(NamedTuple):
    """Where samples are missing, one entry per gap: the index of the first sample after it
    among these samples, the samples missing, the sequence numbers the hub skipped, the
    connection, and whether they were dropped here (the buffer was full) rather than never
    received."""

    first_sample: np.ndarray  # int64
    samples: np.ndarray  # uint64
    lost_packets: np.ndarray  # uint32
    connection: np.ndarray  # uint32
    dropped: np.ndarray  # bool

    def part(self, start: int, stop: int) -> "Gaps":
        keep = (self.first_sample >= start) & (self.first_sample < stop)
        picked = Gaps(*(a[keep] for a in self))
        return picked._replace(first_sample=picked.first_sample - start)


class Segment(NamedTuple):
    """A stretch of one connection over which the hub's clock ran on, with its fit: the
    samples per second of host time it estimated, its residual (how late the packets came
    on average over the fitted line, seconds) and its packets so far."""

    segment: int
    connection: int
    rate: float
    residual: float
    packets: int


class StreamTiming(NamedTuple):
    """What a stream's timeline has counted since the stream opened, and its current
    segment's fit (see :class:`Segment`); `dropped` counts samples dropped here."""

    connection: int
    packets: int
    gaps: int
    gap_samples: int
    lost_packets: int
    segments: int
    rate: float
    residual: float
    dropped: int


class Reading(dict):
    """What a read returns: ``{StreamId: samples}``, plus when each stream's samples came in
    :attr:`arrivals` and, in :attr:`reconnected_at`, the sample indexes where a Session's
    reconnect lies (empty for a stream without one). Per stream, :attr:`packets` holds the
    packets (:class:`Packets`), :attr:`gaps` the gaps (:class:`Gaps`), :attr:`segments` the
    fits of the clock segments the samples lie in, and :attr:`times` each sample's host time
    (``datetime64[ns]``)."""

    arrivals: dict
    reconnected_at: dict
    gaps: dict
    segments: dict

    @property
    def packets(self) -> dict:
        packets = self.__dict__.get("_packets")
        if packets is None:
            packets = {s: _packets(*raw) for s, raw in self.__dict__["_records"].items()}
            self.__dict__["_packets"] = packets
        return packets

    @property
    def times(self) -> dict:
        times = self.__dict__.get("_times")
        if times is None:
            times = {s: sample_times(self.packets[s], len(a)) for s, a in self.items()}
            self.__dict__["_times"] = times
        return times


class Block(NamedTuple):
    """Samples of one stream received during one short wait, as iterating over a Stream yields
    them: the stream, its samples (an array as a read returns it), the host's receive time of
    their first packet (seconds since the epoch), the connection they came over, whether a
    reconnect came just before them, their arrivals (see :class:`Arrivals`), their packets
    (:class:`Packets`) and the gaps before and among them (:class:`Gaps`). :attr:`times` gives
    each sample's host time. A wait whose samples span a reconnect yields a block for each
    connection; a wait that brought only gaps (every sample dropped) yields a block without
    samples that carries them, its `time` NaN."""

    stream: StreamId
    samples: np.ndarray
    time: float
    connection: int
    reconnected: bool
    arrivals: Arrivals
    packets: Packets | None = None
    gaps: Gaps | None = None

    @property
    def times(self) -> np.ndarray:
        """The host time of each sample, ``datetime64[ns]`` (see :class:`Packets`)."""
        if self.packets is None:
            return np.full(len(self.samples), np.datetime64("NaT"), dtype="datetime64[ns]")
        return sample_times(self.packets, len(self.samples))


# The extension's record of one packet (python/src/stream_buffers.h, PacketRecord).
_PACKET_RECORD = np.dtype([("timestamp", "<u4"), ("sequence", "<u2"), ("count", "<u2")])


def _packets(raw: np.ndarray, runs: tuple, lines: list) -> Packets:
    """Packets from the extension's records and runs: each packet's first sample from the
    counts before it, its hub time within its segment from its run's first packet and the
    timestamp steps since, its arrival, connection and segment from its run, and its time and
    period from its segment's line."""
    records = raw.view(_PACKET_RECORD).reshape(-1)
    count = len(records)
    run_first, run_ticks, run_segment, run_connection, run_time = runs
    first = np.zeros(count, dtype=np.int64)
    np.cumsum(records["count"][:-1], out=first[1:])
    stamps = records["timestamp"]
    steps = np.zeros(count, dtype=np.int64)
    np.cumsum((stamps[1:] - stamps[:-1]).astype(np.int64), out=steps[1:])  # wraps as uint32
    if count and len(run_first):
        if run_first[0] == 0:
            owner = np.repeat(np.arange(len(run_first)), np.diff(np.append(run_first, count)))
        else:
            owner = np.maximum(np.searchsorted(run_first, np.arange(count), side="right") - 1, 0)
        ticks = run_ticks[owner] + steps - steps[run_first][owner]
        segment = run_segment[owner]
        connection = run_connection[owner]
        arrival = run_time[owner]
    else:
        ticks = steps
        segment = np.zeros(count, dtype=np.uint32)
        connection = np.zeros(count, dtype=np.uint32)
        arrival = np.zeros(count)
    segments = np.array([line[0] for line in lines], dtype=np.uint32)
    origins = np.array([line[5] for line in lines], dtype=np.int64)
    periods = np.array([line[6] for line in lines], dtype=np.float64)
    if count and len(lines):
        place = np.minimum(np.searchsorted(segments, segment), len(lines) - 1)
        period = periods[place]
        times = origins[place] + np.rint(period * ticks).astype(np.int64)
    else:
        period = np.zeros(count)
        times = np.zeros(count, dtype=np.int64)
    return Packets(first, records["sequence"], stamps, arrival, connection, segment,
                   times.view("datetime64[ns]"), period)


def _warn_gaps(stream: StreamId, gaps: Gaps, level: int, unread: bool = False) -> None:
    """One warning per stream and kind of gap of one read (`unread`: of a stream that closed
    before a read took them)."""
    after = "; found before the stream closed, with samples not read" if unread else ""
    for dropped in (False, True):
        picked = gaps.dropped == dropped
        if not picked.any():
            continue
        samples = int(gaps.samples[picked].sum())
        connection = int(gaps.connection[picked][0])
        count = int(picked.sum())
        if dropped:
            text = (f"stream {stream} (connection {connection}): {samples} samples dropped: "
                    f"the stream's buffer reached its limit (max_buffered) before a read{after}")
            kind = DroppedSamplesWarning
        else:
            lost = int(gaps.lost_packets[picked].sum())
            text = (f"stream {stream} (connection {connection}): {count} gap"
                    f"{'s' if count != 1 else ''} of {samples} samples in all "
                    f"({lost} packets the hub did not send){after}")
            kind = GapWarning
        warnings.warn(kind(text, stream, connection, samples), stacklevel=level)


def _view(raw: np.ndarray, view: np.dtype | None) -> np.ndarray:
    return raw if view is None else raw.view(view)


class Stream:
    """Registered streams of one hub or session, streaming while open.

    Created by :meth:`Hub.stream` or :meth:`Session.stream`, which register the streams and
    start streaming; :meth:`close` (or the end of a ``with`` block) stops streaming and clears
    the registrations. The hub stays open and usable. One Stream per hub or session is open at
    a time; opening a second one raises RuntimeError.

    Samples are kept from the moment the stream opens until a read takes them, up to
    :attr:`max_buffered` bytes per stream: past it the oldest half is dropped, and the next
    read reports them (a gap and a :class:`DroppedSamplesWarning`). Read regularly or close it.

    When the connection fails (or the session stops), the read that finds out raises
    :class:`HubError`; what arrived before stays buffered, and later reads return it without
    waiting, raising the error again once nothing is left.
    """

    def __init__(
        self,
        core: Any,
        streams: Iterable[StreamLike],
        start: bool = True,
        select: bool = False,
        host: str = "",
    ) -> None:
        if isinstance(streams, (str, bytes)) or not isinstance(streams, Iterable):
            raise TypeError(f"streams must be a list of streams, not {type(streams).__name__}")
        ids = [stream_id(s) for s in streams]
        if not ids:
            raise ValueError("no stream given")
        if len(set(ids)) != len(ids):
            raise ValueError("a stream is given more than once")
        self.streams: list[StreamId] = ids
        self.selected = bool(select)
        self._core = core
        self._host = host  # the hub's address as given, for the errors the stream raises itself
        self._failure: HubError | None = None
        self._last_connection: dict[StreamId, int] = {s: 1 for s in ids}  # connections count from 1
        self._streaming = False
        if select:
            from .messages import ChannelEntry, ChannelSelection

            selection = ChannelSelection(entries=[ChannelEntry(f1=s.slot, f2=True) for s in ids])
            core.select_channels(selection._pack())
        self._buffers = core.attach_streams([(s.kind, s.index) for s in ids])
        if start:
            try:
                core.start_streaming()
            except BaseException:
                self._detach()
                raise
            self._streaming = True

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, kind: object, error: object, trace: object) -> None:
        try:
            self.close()
        except HubError:
            # Leaving the block because of an error: that error is the news, not this one.
            if error is None:
                raise

    @property
    def closed(self) -> bool:
        return self._buffers.closed

    def close(self) -> None:
        """Stops streaming (if this stream started it) and clears the registrations.

        A hub that was closed, or a session that has stopped, or a connection that failed has
        nothing to stop: closing the stream then only clears the registrations.

        Samples not read are let go; gaps among them (or after them) that no read reported are
        reported now, with a :class:`GapWarning` or :class:`DroppedSamplesWarning` per stream
        and kind, as a read would have.
        """
        if self.closed:
            # Closed by its hub or session: only the gaps are left to report.
            self._warn_unread_gaps()
            return
        try:
            if self._streaming:
                self._streaming = False
                if self._can_stop() and self._failure is None:
                    try:
                        self._core.stop_streaming()
                    except HubError:
                        # A session whose connection failed meanwhile has nothing to stop; its
                        # next connection streams to no registered stream until told to stop.
                        if self._can_stop():
                            raise
        finally:
            self._detach()
            self._warn_unread_gaps()

    def _warn_unread_gaps(self) -> None:
        # After the detach nothing is appended any more, so no gap can come after these.
        for s, gaps in zip(self.streams, self._buffers.take_gaps()):
            gaps = Gaps(*gaps)
            if len(gaps.first_sample):
                _warn_gaps(s, gaps, 4, unread=True)

    def _connected(self) -> bool:
        return not getattr(self._core, "closed", False) and getattr(self._core, "running", True)

    def _can_stop(self) -> bool:
        """Whether there is a connection to stop streaming on: a session that is reconnecting
        or waiting for its hub has none."""
        return self._connected() and getattr(self._core, "connected", True)

    def _detach(self) -> None:
        self._core.detach_streams(self._buffers)

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("the stream is closed")

    @property
    def received(self) -> dict[StreamId, int]:
        """Samples received per stream since the stream was opened (read or not)."""
        return dict(zip(self.streams, self._buffers.received_samples()))

    @property
    def packets(self) -> dict[StreamId, int]:
        """Arrivals received per stream since the stream was opened."""
        return dict(zip(self.streams, self._buffers.received_packets()))

    @property
    def max_buffered(self) -> int:
        """Bytes each stream holds at most before the oldest are dropped (default 256 MiB;
        at least 1 MiB). Settable."""
        return self._buffers.limit

    @max_buffered.setter
    def max_buffered(self, value: int) -> None:
        # The buffers count bytes in a size_t; a larger number would not reach them.
        value = _arguments.count(value, "max_buffered", most=sys.maxsize)
        self._buffers.set_limit(value)

    @property
    def timing(self) -> dict[StreamId, StreamTiming]:
        """Per stream: its gaps, lost packets, segments and dropped samples since the stream
        opened, and the rate and residual of its current segment's clock fit."""
        return {s: StreamTiming(*t, d) for s, t, d in zip(self.streams, self._buffers.timings(),
                                                          self._buffers.dropped_samples())}

    @property
    def failure(self) -> HubError | None:
        """The error that ended the connection under this stream, if one did."""
        return self._failure

    def _gone(self) -> HubError | None:
        """The failure that leaves nothing more to wait for, if any."""
        if self._failure is None and not self._connected():
            text = "the hub is closed or the session has stopped"
            self._failure = HubError(
                f"{self._host}: read streams: {text}", "read streams", text, self._host
            )
        return self._failure

    def _pump(self, seconds: float, wanted: int = 0) -> None:
        try:
            self._core.pump(self._buffers, seconds, wanted)
        except KeyboardInterrupt:
            self.close()
            raise
        except HubError as error:
            self._failure = error
            raise

    def silence_hint(self, stream: StreamId) -> str:
        """Why `stream` may have sent nothing, in the words of the command-line tool."""
        if self.selected:
            return "although select=True enabled it in the hub's channel selection"
        return (
            "the hub sends only the streams its channel selection enables (set it with "
            "select_channels(), or pass select=True to stream())"
        )

    def _take(self, limit: int, view: np.dtype | None) -> list[tuple]:
        taken = []
        for s, (raw, firsts, times, connections, packets, runs, gaps, lines) in zip(
            self.streams, self._buffers.take(limit)
        ):
            arrivals = Arrivals(firsts, times, connections)
            # The packets' arrays are made when asked for: a read that wants only the samples
            # pays for no more than handing their records over.
            taken.append((s, _view(raw, view), arrivals, (packets, runs, lines),
                          Gaps(*gaps), [Segment(*line[:5]) for line in lines]))
        return taken

    def read(
        self, seconds: float | None = None, samples: int | None = None, dtype: Any = "float32"
    ) -> Reading:
        """Receives and returns ``{stream: array}`` (a :class:`Reading`); samples buffered
        earlier come first.

        - ``read(seconds=S)`` receives for S seconds and returns everything received. A stream
          that delivered no sample in that time gets an empty array and a
          :class:`NoSamplesWarning`. ``read(seconds=0)`` is a poll: it takes in what has come
          and returns it without waiting, and warns of nothing when nothing is new.
        - Gaps in a stream (see :class:`Gaps`) are reported with a :class:`GapWarning` per
          stream and read.
        - ``read(samples=N)`` receives until every stream has N samples and returns exactly N
          of each; the rest stays buffered for the next read. ``seconds`` is then the time limit
          (default 10): falling short raises :class:`StreamTimeoutError`, keeping what came.

        Every argument is checked before anything is waited for or taken. Ctrl-C raises
        KeyboardInterrupt within about 20 ms; the stream is then closed (streaming stopped,
        registrations cleared) and the hub is usable.
        """
        self._check_open()
        if samples is None and seconds is None:
            raise TypeError("read() needs seconds=, samples= or both")
        wanted = None if samples is None else _arguments.count(samples, "samples")
        limit = 10.0 if seconds is None else _arguments.seconds(seconds, "seconds")
        view = _arguments.sample_view(dtype)
        if self._failure is not None or not self._connected():
            return self._read_after_failure(wanted, view)
        end = time.monotonic() + limit
        try:
            if limit == 0 and self._gone() is None:
                self._pump(0.0, wanted or 0)  # a poll: take in what has come, wait for nothing
            while wanted is None or min(self._buffers.available()) < wanted:
                left = end - time.monotonic()
                if left <= 0 or self._gone() is not None:
                    break
                self._pump(min(SLICE_SECONDS, left), wanted or 0)
        except KeyboardInterrupt:
            self.close()
            raise
        if self._failure is not None:
            raise self._failure
        if wanted is not None:
            held = dict(zip(self.streams, self._buffers.available()))
            short = {s: n for s, n in held.items() if n < wanted}
            if short:
                names = ", ".join(f"{s} ({n})" for s, n in short.items())
                raise StreamTimeoutError(
                    f"fewer than {wanted} samples within {limit:g} s from: {names}", short
                )
        reading = self._reading(-1 if wanted is None else wanted, view)
        if wanted is None and limit > 0:
            for s, a in reading.items():
                if len(a) == 0:
                    warnings.warn(
                        f"stream {s} delivered no samples in {limit:g} s; {self.silence_hint(s)}",
                        NoSamplesWarning,
                        stacklevel=2,
                    )
        return reading

    def _read_after_failure(self, wanted: int | None, view: np.dtype | None) -> Reading:
        held = self._buffers.available()
        failure = self._gone()
        if wanted is None and max(held) > 0:
            return self._reading(-1, view)
        if wanted is not None and min(held) >= wanted:
            return self._reading(wanted, view)
        raise failure

    def _reading(self, limit: int, view: np.dtype | None) -> Reading:
        reading = Reading()
        reading.arrivals = {}
        reading.reconnected_at = {}
        reading.__dict__["_records"] = records = {}
        reading.gaps = {}
        reading.segments = {}
        for s, samples, arrivals, packets, gaps, segments in self._take(limit, view):
            reading[s] = samples
            reading.arrivals[s] = arrivals
            records[s] = packets
            reading.gaps[s] = gaps
            reading.segments[s] = segments
            _warn_gaps(s, gaps, 4)
            reading.reconnected_at[s] = arrivals.reconnects(self._last_connection[s])
            if len(arrivals.connection):
                self._last_connection[s] = int(arrivals.connection[-1])
        return reading

    def blocks(self, seconds: float | None = None, dtype: Any = "float32") -> Iterator[Block]:
        """Yields a :class:`Block` per stream for what each short wait received, for `seconds`
        (or until the loop is left or the stream closed); waits that receive nothing for a
        stream yield nothing. When the connection fails, what arrived before is yielded, then
        the :class:`HubError` raised."""
        self._check_open()
        limit = None if seconds is None else _arguments.seconds(seconds, "seconds")
        view = _arguments.sample_view(dtype)
        return self._blocks(limit, view)

    def _blocks(self, limit: float | None, view: np.dtype | None) -> Iterator[Block]:
        end = None if limit is None else time.monotonic() + limit
        while not self.closed:
            left = SLICE_SECONDS if end is None else end - time.monotonic()
            if left <= 0:
                return
            yield from self._receive(left, view)

    def receive(self, seconds: float = SLICE_SECONDS, dtype: Any = "float32") -> list[Block]:
        """Waits at most `seconds` (and at most 20 ms) and returns the blocks received, which
        may be none: the step that :meth:`blocks` repeats, for loops that want control back
        after every wait. When the connection fails, what arrived before is returned first;
        the call after that raises the :class:`HubError`."""
        self._check_open()
        wait = _arguments.seconds(seconds, "seconds")
        return list(self._receive(wait, _arguments.sample_view(dtype)))

    def _receive(self, seconds: float, view: np.dtype | None) -> list[Block]:
        failure = self._gone()
        if failure is None:
            try:
                self._pump(min(SLICE_SECONDS, seconds))
            except HubError:
                pass
        if self.closed:
            return []
        blocks = list(self._split(self._take(-1, view)))
        if not blocks and self._failure is not None:
            raise self._failure
        return blocks

    def _split(self, taken: list) -> Iterator[Block]:
        """Blocks of what one wait took, cut where the connection changes."""
        for s, samples, arrivals, records, gaps, _segments in taken:
            packets = _packets(*records)
            if len(gaps.first_sample):
                _warn_gaps(s, gaps, 5)
            if not len(samples):
                if len(gaps.first_sample):
                    # Only gaps (every sample dropped, say): a block without samples carries
                    # them, so that a recording's gap table has them too.
                    yield Block(s, samples, float("nan"), int(gaps.connection[-1]), False,
                                arrivals, packets, gaps)
                continue
            cuts = np.flatnonzero(np.diff(arrivals.connection.astype(np.int64))) + 1
            ends = np.concatenate((cuts, [len(arrivals.connection)]))
            for lo, hi in zip(np.concatenate(([0], cuts)), ends):
                last = hi == len(arrivals.connection)
                start = int(arrivals.first_sample[lo])
                stop = len(samples) if last else int(arrivals.first_sample[hi])
                connection = int(arrivals.connection[lo])
                part = Arrivals(arrivals.first_sample[lo:hi] - start, arrivals.time[lo:hi],
                               arrivals.connection[lo:hi])
                # The last block also carries a gap after the last sample.
                yield Block(s, samples[start:stop], float(arrivals.time[lo]), connection,
                            connection != self._last_connection[s], part,
                            packets.part(start, stop), gaps.part(start, stop + last))
                self._last_connection[s] = connection

    def __iter__(self) -> Iterator[Block]:
        """``for block in stream:`` yields blocks as they arrive; see :meth:`blocks`."""
        return self.blocks()

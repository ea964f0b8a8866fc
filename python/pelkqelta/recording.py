"""Recordings of streams to files, written as the samples arrive.

``.h5`` / ``.hdf5`` files (through h5py) are for runs of any length: the samples go to disk as
they arrive, compressed, in whole chunks of a quarter second, and the file is flushed twice a
second, so a process that is killed (SIGKILL) loses about its last second at most
(FLUSH_SECONDS + HOLD_SECONDS). The file is written in HDF5's single-writer /
multiple-reader mode, so h5py (``h5py.File(path, "r", swmr=True)``), h5dump and xarray open it
while it grows. ``.npz`` files (numpy) hold short captures, kept in memory and written when the
recording closes.

An HDF5 recording follows the netCDF-4 conventions: each stream is a group that
``xarray.open_dataset(path, engine="h5netcdf", group="hub0/s0_0")`` opens as a Dataset with the
dimensions ``time`` (one entry per sample), ``channel`` (one per 32-bit word; ``byte`` for
``dtype="bytes"``), ``packet`` (one per packet), ``gap`` (one per gap) and ``segment`` (one per
stretch of the hub's clock)::

    /                     attributes: started (seconds since the epoch), ended (once closed),
                          dtype, hubs (the number of hub groups) and whatever the caller adds
    /hubN                 one group per hub, in the order given: host, device_info (the
                          92-byte record), the hub's settings in their JSON form (config,
                          dsp_parameters, filterblock_settings) and its loss statistics when
                          the recording started and ended (loss_stats_start, loss_stats_end)
    /hubN/sK_I            stream K:I of that hub (attributes kind, index, stream)
        time                  (time) int64, nanoseconds since 1970-01-01: the host time of
                              each sample from the fit of the hub's sample clock to the
                              host's (its newest line when the sample went to the file),
                              always increasing, the coordinate of the time dimension
        channel               (channel) int32, the word (or byte) of a sample
        samples               (time, channel) of the dtype, or uint8 for bytes
        packet_first_sample   (packet) int64, index of the packet's first sample
        packet_sequence       (packet) uint16, its RTP sequence number
        packet_timestamp      (packet) uint32, its RTP timestamp: the hub's sample clock at
                              its first sample
        packet_arrival        (packet) float64, host receive time of the first packet of the
                              arrival it came in (seconds since 1970-01-01)
        packet_connection     (packet) uint32, the connection it came over (1 for the first;
                              each reconnect of a Session starts the next)
        packet_segment        (packet) uint32, the segment of the clock fit it belongs to
        gap_first_sample      (gap) int64, index of the first sample after the gap
        gap_samples           (gap) uint64, samples missing (by the hub's timestamps)
        gap_lost_packets      (gap) uint32, sequence numbers the hub skipped
        gap_connection        (gap) uint32, the connection
        gap_dropped           (gap) uint8, 1: dropped by this host (its stream buffer was
                              full), 0: never received
        segment               (segment) uint32, the segment's number (from 0), its coordinate
        segment_connection    (segment) uint32, its connection
        segment_first_sample  (segment) int64, index of its first sample
        segment_packets       (segment) uint64, its packets in the recording
        segment_rate          (segment) float64, its estimated samples per second of host time
        segment_residual      (segment) float64, how late its packets came on average over
                              the fitted line (seconds; NaN when the blocks gave no fit)

A segment's row is written once the next segment begins, and the last one when the recording
closes. All times are the host's clock, so the streams of several hubs in one file share one
clock. A block without packet records (a Block made by hand) has no times (NaT).

The .npz file has ``streams`` (rows of hub, kind, index) and, for stream K:I of hub N,
``hubN_sK_I`` (samples), ``hubN_sK_I_time`` (int64 nanoseconds since the epoch, per sample)
and the same tables as the HDF5 groups, named ``hubN_sK_I_packet_first_sample`` and so on.

:func:`dataframe` gives one stream of a file as a pandas DataFrame indexed by time.
"""

from __future__ import annotations

import ctypes
import errno
import os
import queue
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Iterable, Mapping, NamedTuple

import numpy as np

from . import _arguments
from .errors import HubError
from .session import Session
from .streams import Block, StreamId, StreamLike, StreamTiming, sample_times, stream_id

__all__ = ["Recording", "record", "dataframe", "OUTPUT_SUFFIXES"]

# The names a recording can be written to; any other is refused, so that a mistyped name does
# not end up in a format the user did not ask for.
OUTPUT_SUFFIXES = (".h5", ".hdf5", ".npz")

# Longest time added samples stay in memory before they go to the writer thread. Each hand-over
# joins a stream's blocks into one array per column, so that the writer appends them in one
# slice each and the receiving buffers they came in are let go at once.
FLUSH_SECONDS = 0.5
# Average size of a column's pieces below which a hand-over joins them into one array.
JOIN_BELOW_BYTES = 256 << 10
# Pending bytes that go to the file at once, without waiting for FLUSH_SECONDS, so that a
# fast stream is written while more arrives.
WRITE_BYTES = 4 << 20
# Batches waiting for the writer thread at most; a caller that adds faster than the disk takes
# them waits.
QUEUED_BATCHES = 8
# Disk space reserved for the file beyond what a batch holds: room for HDF5's own records
# (chunk indexes, the superblock, the end-of-recording attributes).
RESERVE_SPARE_BYTES = 1 << 20
# What the reserved space of the file ends on a multiple of.
RESERVE_STEP = 64 << 10
# Free space an HDF5 recording leaves on a file system that cannot reserve space ahead.
SPARE_BYTES = 16 << 20
# Time of samples per HDF5 chunk, and the bounds of a chunk's size. In SWMR mode HDF5 never
# reuses the space of a chunk written again, so the writer writes only chunks that are full,
# holding the rows of the one being filled for up to HOLD_SECONDS after the batch they came
# in: a chunk of CHUNK_SECONDS of samples is full by the next batch, is written once, and
# holds enough samples to compress well. FLUSH_SECONDS + HOLD_SECONDS, about a second, bounds
# what a killed process loses; HOLD_SECONDS is longer than FLUSH_SECONDS, so a steady stream's
# next batch always comes before its held rows are due. Between batches, each stream's file
# ends on its latest whole chunk, so streams of one file are at most a chunk apart in it.
CHUNK_SECONDS = 0.25
HOLD_SECONDS = 0.6
# Samples per packet assumed for a stream whose first batch shows no packet's length.
CHUNK_ROW_STEP = 16
CHUNK_BYTES = 1 << 20
SMALLEST_CHUNK_ROWS = 64
SMALLEST_TABLE_CHUNK = 16
# gzip, which every HDF5 reader has (h5dump, netCDF, MATLAB; lzf is h5py's own), at its fastest
# level; shuffling the bytes first lets it find the slowly changing high bytes of the times
# and of samples.
COMPRESSION = {"compression": "gzip", "compression_opts": 1, "shuffle": True}
# Each dataset's chunk cache holds CACHED_CHUNKS of its chunks, the ones being written: the
# writer writes whole chunks, which leave the cache compressed as the next come in. Without a
# cache HDF5 puts such a chunk into the file more than once under SWMR (measured: a third more
# file for the same samples); a cache of the file's default size for every dataset would keep every
# chunk written up to that size, and the memory of a long recording of many streams with it.
CACHED_CHUNKS = 2
CHUNK_CACHE_SLOTS = 7
# How long record() waits between takes from Sessions (which receive on their own threads).
SESSION_WAIT_SECONDS = 0.1
# Hubs asked for their settings and statistics at the same time, at most.
HUB_QUESTIONS_AT_ONCE = 64

_NO_VARIABLE = "This is a netCDF dimension but not a netCDF variable."
_TIME_UNITS = "nanoseconds since 1970-01-01"


def output_refusal(path: str) -> str | None:
    """Why `path` cannot take a recording (its name's suffix), or None."""
    suffix = os.path.splitext(os.fspath(path))[1].lower()
    if suffix in OUTPUT_SUFFIXES:
        return None
    shown = f"'{suffix}'" if suffix else "no suffix"
    return f"{path}: {shown} is not a recording's name; use .h5 or .hdf5 (HDF5) or .npz (numpy)"


def _is_hdf5(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in (".h5", ".hdf5")


def _name(stream: StreamId) -> str:
    return f"s{stream.kind}_{stream.index}"


def hub_attributes(hub: Any) -> dict[str, Any]:
    """The hub's device information and settings, as a recording keeps them. A setting the hub
    refuses to give is left out."""
    attributes: dict[str, Any] = {"host": getattr(hub, "host", "")}
    for name, read in (
        ("device_info", lambda: np.frombuffer(hub.device_info(), np.uint8)),
        ("config", lambda: hub.config().to_json()),
        ("dsp_parameters", lambda: hub.dsp_parameters().to_json()),
        ("filterblock_settings", lambda: hub.filterblock_settings().to_json()),
        ("loss_stats_start", lambda: hub.loss_stats().to_json()),
    ):
        try:
            attributes[name] = read()
        except HubError:
            pass
    return attributes


# The tables of a stream beside its samples: per packet, per gap and per segment, each column
# a variable on the table's own dimension: (name, type, meaning, further attributes).
_SECONDS_SINCE = {"units": "seconds since 1970-01-01", "calendar": "proleptic_gregorian"}
PACKET_COLUMNS = (
    ("packet_first_sample", np.int64, "index of the packet's first sample", {}),
    ("packet_sequence", np.uint16, "RTP sequence number of the packet", {}),
    ("packet_timestamp", np.uint32, "RTP timestamp of the packet: the hub's sample clock at its "
     "first sample", {"units": "1", "description": "counts samples, wrapping at 2**32"}),
    ("packet_arrival", np.float64, "host receive time of the first packet of the arrival the "
     "packet came in", _SECONDS_SINCE),
    ("packet_connection", np.uint32, "connection the packet came over (1 for the first)", {}),
    ("packet_segment", np.uint32, "segment of the clock fit the packet belongs to", {}),
)
GAP_COLUMNS = (
    ("gap_first_sample", np.int64, "index of the first sample after the gap", {}),
    ("gap_samples", np.uint64, "samples missing, by the hub's timestamps", {"units": "1"}),
    ("gap_lost_packets", np.uint32, "sequence numbers the hub skipped", {"units": "1"}),
    ("gap_connection", np.uint32, "connection the gap lies in", {}),
    ("gap_dropped", np.uint8, "whether this host dropped the samples (its stream buffer was "
     "full) rather than never receiving them",
     {"flag_values": np.array([0, 1], np.uint8), "flag_meanings": "not_received dropped"}),
)
SEGMENT_COLUMNS = (
    ("segment", np.uint32, "segment of the clock fit, counted from 0", {}),
    ("segment_connection", np.uint32, "connection the segment lies in", {}),
    ("segment_first_sample", np.int64, "index of the segment's first sample", {}),
    ("segment_packets", np.uint64, "packets of the segment in the recording", {"units": "1"}),
    ("segment_rate", np.float64, "estimated samples per second of host time", {"units": "Hz"}),
    ("segment_residual", np.float64, "mean lateness of the segment's packets over the fitted "
     "line", {"units": "s"}),
)
_SEGMENT_ROW = np.dtype([(name, kind) for name, kind, _, _ in SEGMENT_COLUMNS])
# Where each table's columns lie among a batch's parts, after the samples (0) and times (1);
# the last part holds the segment rows that are complete.
_PACKETS = slice(2, 2 + len(PACKET_COLUMNS))
_GAPS = slice(_PACKETS.stop, _PACKETS.stop + len(GAP_COLUMNS))
_SEGMENTS = _GAPS.stop
_PARTS = _SEGMENTS + 1


class _Unspaced(NamedTuple):
    """A block's packets whose samples' times are yet to be worked out."""

    packets: Any
    count: int

    @property
    def nbytes(self) -> int:
        return 8 * self.count


class _Pending:
    """Blocks of one stream waiting to be written, and what was written of it."""

    def __init__(self) -> None:
        self.bytes = 0  # pending
        self.parts: list[list[np.ndarray]] = [[] for _ in range(_PARTS)]
        self.count = 0  # samples taken in, written or pending
        self.packets = 0
        self.gaps = 0
        # The segment the latest packet lies in, as a row of the segment table, written once
        # a later segment begins (or the recording closes).
        self.segment: np.ndarray | None = None
        # The block (with its timing) that waits for the hub's rate; see Recording.add.
        self.deferred: tuple[Block, StreamTiming | None] | None = None
        self.last_time: int | None = None  # of the latest sample, ns since the epoch
        self.line: Any = None  # the newest packets with a period: the fit's newest line

    def space(self) -> None:
        """Gives the pending blocks their samples' times, from the newest line of the fit."""
        times = self.parts[1]
        for n, entry in enumerate(times):
            if isinstance(entry, _Unspaced):
                spaced = sample_times(_respaced(entry.packets, self.line), entry.count)
                times[n] = _after(spaced.view(np.int64), self)

    def add_packets(self, packets: Any, timing: StreamTiming | None) -> None:
        """Counts `packets` (their first samples already made absolute) into the segment rows,
        with each segment's rate (from the fit's period, or `timing`'s when it describes that
        segment) and residual (from `timing` only)."""
        segments = packets.segment
        starts = np.concatenate(([0], np.flatnonzero(np.diff(segments)) + 1))
        ends = np.append(starts[1:], len(segments))
        for lo, hi in zip(starts, ends):
            number = int(segments[lo])
            if self.segment is None or int(self.segment["segment"][0]) != number:
                self.close_segment()
                self.segment = np.array([(number, packets.connection[lo], packets.first_sample[lo],
                                          0, np.nan, np.nan)], _SEGMENT_ROW)
            row = self.segment
            row["segment_packets"] += hi - lo
            period = float(packets.period[hi - 1])
            if period > 0:
                row["segment_rate"] = 1e9 / period
        if (timing is not None and self.segment is not None
                and timing.segments == int(self.segment["segment"][0]) + 1
                and timing.connection == int(self.segment["segment_connection"][0])):
            self.segment["segment_rate"] = timing.rate
            self.segment["segment_residual"] = timing.residual

    def close_segment(self) -> None:
        if self.segment is not None:
            self.parts[_SEGMENTS].append(self.segment)
            self.segment = None


def _after(times: np.ndarray, pending: _Pending) -> np.ndarray:
    """`times` made to go on from the stream's latest sample time: the clock fit improves as
    packets come, and a newer line may put a block's first samples a fraction of a millisecond
    before the last ones written; those take the nanoseconds just after, so that the time
    coordinate always increases."""
    if len(times) == 0:
        return times
    if pending.last_time is not None and times[0] <= pending.last_time:
        np.maximum(times, pending.last_time + np.arange(1, len(times) + 1), out=times)
    pending.last_time = int(times[-1])
    return times


def _with_chunk_cache(file: Any, datasets: dict) -> dict:
    """`datasets` (a stream's, as _create_streams keeps them) closed and opened again, each with
    a cache of CACHED_CHUNKS of its chunks. HDF5 takes a dataset's cache from how it is opened,
    and starting SWMR mode opens every open object again with the file's cache, so this comes
    after it."""
    import h5py

    def reopened(dataset: Any) -> Any:
        path = dataset.name.encode()
        chunk_bytes = int(np.prod(dataset.chunks)) * dataset.dtype.itemsize
        dataset.id.close()
        access = h5py.h5p.create(h5py.h5p.DATASET_ACCESS)
        access.set_chunk_cache(CHUNK_CACHE_SLOTS, CACHED_CHUNKS * chunk_bytes, 1.0)
        return h5py.Dataset(h5py.h5d.open(file.id, path, access))

    opened: dict[int, Any] = {}  # the samples are among the columns too: opened once

    def again(dataset: Any) -> Any:
        if id(dataset) not in opened:
            opened[id(dataset)] = reopened(dataset)
        return opened[id(dataset)]

    return {name: value if name == "rows" else
            [again(d) for d in value] if isinstance(value, list) else again(value)
            for name, value in datasets.items()}


def _joined(pieces: list[np.ndarray]) -> list[np.ndarray]:
    """The pieces of one column, small ones joined into one array of their own (which lets go
    of the buffers they were received in, and leaves the writer one slice to write); large
    ones, from a fast stream, as they are, since copying them would cost more than their
    writes."""
    if len(pieces) > 1 and sum(p.nbytes for p in pieces) < JOIN_BELOW_BYTES * len(pieces):
        return [np.concatenate(pieces)]
    return list(pieces)


def _waits_for_rate(packets: Any) -> bool:
    """Whether the packets end in a segment's first packet, with no period yet: alone of its
    segment here, so that the next packets of the segment will have one."""
    if packets is None or len(packets.period) == 0 or packets.period[-1] > 0:
        return False
    return len(packets.segment) == 1 or packets.segment[-2] != packets.segment[-1]


def _respaced(packets: Any, later: Any) -> Any:
    """`packets` placed on the newest line of their segment that the `later` packets show (the
    line of the last of them with a period), where they show one: the fit's line improves as
    packets come, most in a segment's first second, and the newest one is the best."""
    if later is None or packets is None:
        return packets
    time_ns, period = packets.time.view(np.int64).copy(), packets.period.copy()
    known = later.period > 0
    for segment in np.unique(packets.segment):
        refs = np.flatnonzero(known & (later.segment == segment))
        if not len(refs):
            continue
        ref = int(refs[-1])
        mine = packets.segment == segment
        back = (int(later.timestamp[ref]) - packets.timestamp[mine].astype(np.int64)) & 0xFFFFFFFF
        period[mine] = later.period[ref]
        time_ns[mine] = int(later.time[ref].astype(np.int64)) - np.rint(back * later.period[ref]).astype(np.int64)
    return packets._replace(time=time_ns.view("datetime64[ns]"), period=period)


class _Hub:
    """One hub of a recording: its group's name, the hub (if given) and its streams."""

    def __init__(self, name: str, hub: Any, streams: Iterable[StreamLike]) -> None:
        self.name = name
        self.hub = hub
        self.streams = [stream_id(s) for s in streams]
        if len(set(self.streams)) != len(self.streams):
            raise ValueError("a stream is given more than once")


def _each_hub(function: Callable[["_Hub"], Any], hubs: list["_Hub"]) -> list[Any]:
    """``function(hub)`` for each of `hubs`, in order; for several, at the same time, since each
    asks its hub and waits for the answer."""
    if len(hubs) < 2:
        return [function(h) for h in hubs]
    with ThreadPoolExecutor(min(len(hubs), HUB_QUESTIONS_AT_ONCE)) as pool:
        return list(pool.map(function, hubs))


def _reserve(fd: int, offset: int, length: int) -> bool:
    """Allocates disk blocks for the file's bytes offset..offset+length without changing its
    size, so that the writes into them cannot run out of space. False when the file system
    cannot do that; raises OSError (ENOSPC) when the space is not there. The reservation ends
    on a whole RESERVE_STEP, so that the file grows on the disk in a few large extents rather
    than by each write's own few pages."""
    if _fallocate is None:
        return False
    length = -(-(offset + length) // RESERVE_STEP) * RESERVE_STEP - offset
    keep_size = 1
    if _fallocate(fd, keep_size, ctypes.c_int64(offset), ctypes.c_int64(length)) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EOPNOTSUPP, errno.ENOSYS):
        return False
    raise OSError(code, os.strerror(code))


def _load_fallocate():
    try:
        function = ctypes.CDLL(None, use_errno=True).fallocate
    except (AttributeError, OSError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    function.restype = ctypes.c_int
    return function


_fallocate = _load_fallocate()


class Recording:
    """A file that blocks of streams are added to; see the module's description of the layout.

    `streams` are the streams of one hub, `hub` that hub (a Hub or a Session; optional): its
    device information, settings and loss statistics go into the file when the recording
    starts, and its loss statistics again when it closes. For several hubs, pass
    ``{hub: streams, ...}`` as `streams` (groups hub0, hub1, ... in that order) and name the
    hub in :meth:`add`. `attributes` go to the file's root.

    The file is created when the Recording is made, so a path that cannot be written is found
    out before anything is received. `limit` keeps at most that many samples of each stream.
    Use it as a context manager, or call :meth:`close`; every exit path keeps what was added.
    A disk that fills ends the recording with an OSError (ENOSPC) from :meth:`add` or
    :meth:`close`; the file then holds every sample written before, and only those (an .npz
    file, written whole at the end, is then removed, as it would hold none).
    """

    def __init__(
        self,
        path: str,
        streams: Iterable[StreamLike] | Mapping[Any, Iterable[StreamLike]],
        dtype: Any = "float32",
        attributes: dict[str, Any] | None = None,
        limit: int | None = None,
        hub: Any = None,
    ) -> None:
        self.path = os.fspath(path)
        refusal = output_refusal(self.path)
        if refusal is not None:
            raise ValueError(refusal)
        if isinstance(streams, Mapping):
            if hub is not None:
                raise TypeError("hub= is for one hub's streams; with {hub: streams} leave it out")
            self._hubs = [_Hub(f"hub{n}", h, s) for n, (h, s) in enumerate(streams.items())]
        else:
            self._hubs = [_Hub("hub0", hub, streams)]
        if not self._hubs:
            raise ValueError("no hub given")
        self.streams = self._hubs[0].streams
        self._view = _arguments.sample_view(dtype)
        self.dtype = "bytes" if self._view is None else self._view.name
        self.limit = None if limit is None else _arguments.count(limit, "limit", 1)
        self._pending = {(n, s): _Pending() for n, h in enumerate(self._hubs) for s in h.streams}
        self._started = time.time()
        self._last_write = time.monotonic()
        self._hdf5 = _is_hdf5(self.path)
        self._closed = False
        self._writer: threading.Thread | None = None
        self._failure: BaseException | None = None
        self._hub_attributes = _each_hub(
            lambda h: {} if h.hub is None else hub_attributes(h.hub), self._hubs)
        attributes = dict(attributes or {})
        attributes.setdefault("started", self._started)
        attributes["dtype"] = self.dtype
        attributes["hubs"] = len(self._hubs)
        if self._hdf5:
            import h5py

            # No cache by default: the datasets written often get their own once SWMR mode
            # starts (_with_chunk_cache); the rest are written rarely, in one piece.
            self._file = h5py.File(self.path, "w", libver="latest", rdcc_nbytes=0)
            self._reserving = os.open(self.path, os.O_WRONLY | os.O_CLOEXEC)
            for key, value in attributes.items():
                self._file.attrs[key] = value
            for h, values in zip(self._hubs, self._hub_attributes):
                group = self._file.create_group(h.name)
                for key, value in values.items():
                    group.attrs[key] = value
            self._datasets: dict[tuple[int, StreamId], list] = {}
            # Rows the writer holds back (per stream, the five parts of a batch), and since when.
            self._held: dict[tuple[int, StreamId], list[list[np.ndarray]]] = {}
            self._held_since: dict[tuple[int, StreamId], float | None] = {}
            # HDF5 writes hold the GIL; on a thread of their own they overlap the receiving,
            # which lets it go.
            self._batches: queue.Queue = queue.Queue(QUEUED_BATCHES)
            self._writer = threading.Thread(target=self._write_batches, daemon=True)
            self._writer.start()
        else:
            # Opened now to find a bad path early; the arrays are written at the end.
            self._file = open(self.path, "wb")
            self._attributes = attributes
            self._kept = {key: [[] for _ in range(_PARTS)] for key in self._pending}

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def hub_names(self) -> list[str]:
        """The groups of the hubs, in order: hub0, hub1, ..."""
        return [h.name for h in self._hubs]

    def _hub_index(self, hub: Any) -> int:
        if hub is None:
            if len(self._hubs) > 1:
                raise TypeError("a recording of several hubs needs hub= to say whose block it is")
            return 0
        for n, h in enumerate(self._hubs):
            if hub is h.hub or hub == h.name:
                return n
        raise ValueError(f"hub {hub!r} is not one of this recording's")

    def counts(self, hub: Any = None) -> dict[StreamId, int]:
        """Samples kept per stream of `hub` (the only one, by default) so far."""
        n = self._hub_index(hub)
        return {s: self._pending[(n, s)].count for s in self._hubs[n].streams}

    def packet_counts(self, hub: Any = None) -> dict[StreamId, int]:
        """Packets kept per stream of `hub` so far (0: the stream sent nothing)."""
        n = self._hub_index(hub)
        return {s: self._pending[(n, s)].packets for s in self._hubs[n].streams}

    def gap_counts(self, hub: Any = None) -> dict[StreamId, int]:
        """Gaps kept per stream of `hub` so far."""
        n = self._hub_index(hub)
        return {s: self._pending[(n, s)].gaps for s in self._hubs[n].streams}

    def complete(self) -> bool:
        """Whether every stream holds `limit` samples (never, without a limit)."""
        return self.limit is not None and all(
            p.count + (0 if p.deferred is None else len(p.deferred[0].samples)) >= self.limit
            for p in self._pending.values())

    def add(self, block: Block, hub: Any = None, timing: StreamTiming | None = None) -> None:
        """Takes in one block of `hub` (beyond `limit` samples of its stream, nothing), writing
        to the file when the last write is FLUSH_SECONDS old. `timing`, the block's stream's
        :attr:`Stream.timing` read after the block was received, gives the segment table the
        fit's residual (and its rate).

        The samples' times are worked out when the blocks go to the file, from the fit's newest
        line for their segment (the line improves as packets come, most in a segment's first
        second). A block that ends in the first packet of a segment, alone of its segment in
        the block, before the fit knows the hub's rate, waits for the next block of its stream,
        so that its samples do not all get its first sample's time. One block waits at most;
        its samples count towards `limit` already."""
        pending = self._pending[(self._hub_index(hub), block.stream)]
        packets = block.packets
        if pending.deferred is not None:
            early, early_timing = pending.deferred
            pending.deferred = None
            self._take_in(pending, early, early_timing)
        if _waits_for_rate(packets):
            pending.deferred = (block, timing)
            return
        self._take_in(pending, block, timing)

    def _take_in(self, pending: _Pending, block: Block, timing: StreamTiming | None) -> None:
        samples, packets, gaps = block.samples, block.packets, block.gaps
        if self.limit is not None:
            room = self.limit - pending.count
            if room <= 0:
                return
            if len(samples) > room:
                samples = samples[:room]
                packets = None if packets is None else packets.part(0, room)
                gaps = None if gaps is None else gaps.part(0, room)
        parts = pending.parts
        parts[0].append(samples)
        if packets is None:
            parts[1].append(np.full(len(samples), np.datetime64("NaT"), "datetime64[ns]").view(np.int64))
        else:
            # The times are worked out when the block goes to the file, from the newest line.
            parts[1].append(_Unspaced(packets, len(samples)))
            if np.any(packets.period > 0):
                pending.line = packets
            packets = packets._replace(first_sample=packets.first_sample + pending.count)
            columns = (packets.first_sample, packets.sequence, packets.timestamp, packets.arrival,
                       packets.connection, packets.segment)
            for store, column in zip(parts[_PACKETS], columns):
                store.append(column)
            pending.packets += len(packets.first_sample)
            if len(packets.first_sample):
                pending.add_packets(packets, timing)
        if gaps is not None and len(gaps.first_sample):
            columns = (gaps.first_sample + pending.count, gaps.samples, gaps.lost_packets,
                       gaps.connection, gaps.dropped.astype(np.uint8))
            for store, column in zip(parts[_GAPS], columns):
                store.append(column)
            pending.gaps += len(gaps.first_sample)
        pending.count += len(samples)
        pending.bytes += samples.nbytes
        if (
            pending.bytes >= WRITE_BYTES
            or time.monotonic() - self._last_write >= FLUSH_SECONDS
        ):
            self.write()

    def write(self) -> None:
        """Hands what is pending to the file (an HDF5 file's writer thread writes and flushes
        it; a failure of the writer is raised here, or by close)."""
        self._last_write = time.monotonic()
        batch = {}
        for key, pending in self._pending.items():
            pending.space()
            if any(pending.parts):
                # One array per column (the segment rows stay rows): copied out of the blocks,
                # which frees the buffers they were received in.
                batch[key] = [_joined(part) if part and n != _SEGMENTS else list(part)
                              for n, part in enumerate(pending.parts)]
                for part in pending.parts:
                    part.clear()
                pending.bytes = 0
        if self._failure is not None:
            raise self._failure
        if not self._hdf5:
            for key, parts in batch.items():
                for store, part in zip(self._kept[key], parts):
                    store.extend(part)
        elif batch:
            self._batches.put(batch)

    def _write_batches(self) -> None:
        """The writer thread: appends each batch to the datasets and flushes the file, holding
        back the rows of a chunk not yet full for up to HOLD_SECONDS (see there). After a
        failure it writes nothing more, so the file keeps what was written before."""
        while True:
            oldest = min((since for since in self._held_since.values() if since is not None),
                         default=None)
            try:
                wait = None if oldest is None else max(0.0, oldest + HOLD_SECONDS - time.monotonic())
                batch = self._batches.get(timeout=wait)
            except queue.Empty:
                batch = {}
            try:
                if self._failure is None:
                    self._write_batch(batch or {}, everything=batch is None)
            except OSError as error:  # raised to the caller by write or close
                self._failure = error
            except Exception as error:  # h5py's own errors, given to the caller as OSError
                self._failure = OSError(errno.EIO, f"cannot write {self.path}: {error}")
            if batch is None:
                return

    def _write_batch(self, batch: dict, everything: bool) -> None:
        held = [p for parts in self._held.values() for part in parts for p in part]
        self._make_room(batch, sum(p.nbytes for p in held))
        if not self._datasets:
            self._create_streams(batch)
        now = time.monotonic()
        written = False
        for key, datasets in self._datasets.items():
            parts = self._held.setdefault(key, [[] for _ in range(_PARTS)])
            for store, part in zip(parts, batch.get(key, ())):
                store.extend(part)
            since = self._held_since.get(key)
            due = everything or (since is not None and now - since >= HOLD_SECONDS)
            came = sum(len(p) for p in batch.get(key, ((),))[0])
            at = datasets["rows"][0]
            if any(parts):
                written = self._append(datasets, parts, due) or written
            held = sum(len(p) for p in parts[0])
            if datasets["rows"][0] > at and held <= came:
                since = None  # what is held came in this batch: its wait begins now
            self._held_since[key] = (since or now) if held else None
        if written:
            self._file.flush()

    @staticmethod
    def _append(datasets: dict, parts: list[list[np.ndarray]], everything: bool) -> bool:
        """Appends what `parts` hold to their datasets, a slice per piece: every row with
        `everything`, otherwise only the samples that fill chunks and the packets and gaps that
        begin among the samples written; segment rows, which are complete, always. What is not
        written stays in `parts`. The dimensions that hold no values grow with their tables.
        Returns whether anything was written. The rows of each dataset are counted here
        (``datasets["rows"]``), which asks HDF5 nothing."""
        lengths = datasets["rows"]
        at = lengths[0]
        rows = sum(len(p) for p in parts[0])
        chunk = datasets["samples"].chunks[0]
        take = rows if everything else max(0, (at + rows) // chunk * chunk - at)

        def begun(first: list[np.ndarray]) -> int:
            if everything:
                return sum(len(p) for p in first)
            firsts = np.concatenate(first) if first else np.empty(0, np.int64)
            return int(np.searchsorted(firsts, at + take))

        packets, gaps = begun(parts[_PACKETS.start]), begun(parts[_GAPS.start])
        counts = [take, take] + [packets] * len(PACKET_COLUMNS) + [gaps] * len(GAP_COLUMNS)
        wrote = False
        for n, (dataset, part, count) in enumerate(zip(datasets["columns"], parts, counts)):
            if count == 0:
                continue
            wrote = True
            start = lengths[n]
            dataset.resize(start + count, axis=0)
            lengths[n] = start + count
            left = count
            while left:  # a slice per piece: the pieces are few, and large ones are not copied
                piece = part[0]
                used = min(left, len(piece))
                dataset[start : start + used] = piece[:used]
                start += used
                left -= used
                if used == len(piece):
                    part.pop(0)
                else:
                    part[0] = piece[used:]
        if parts[_SEGMENTS]:
            finished = np.concatenate(parts[_SEGMENTS])
            parts[_SEGMENTS].clear()
            for (name, _, _, _), dataset in zip(SEGMENT_COLUMNS, datasets["segments"]):
                start = dataset.shape[0]
                dataset.resize(start + len(finished), axis=0)
                dataset[start:] = finished[name]
            wrote = True
        for dimension, table, grew in (("packet", _PACKETS.start, packets),
                                       ("gap", _GAPS.start, gaps)):
            if grew:
                datasets[dimension].resize(lengths[table], axis=0)
        return wrote

    def _make_room(self, batch: dict, held: int = 0) -> None:
        """Reserves the disk space the batch (and the `held` bytes) need before anything of it
        is written, so that a disk another program fills cannot cut a write in half. Raises
        OSError (ENOSPC) when the space is not there; nothing is then written at all."""
        needed = held + sum(p.nbytes for parts in batch.values() for part in parts for p in part)
        # Compression may not shrink the samples, and HDF5 writes its records beside them.
        wanted = 2 * needed + RESERVE_SPARE_BYTES
        try:
            if _reserve(self._reserving, os.fstat(self._reserving).st_size, wanted):
                return
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
            raise OSError(errno.ENOSPC, "no space left for the recording; it ends with what "
                          "was written") from None
        system = os.statvfs(os.path.dirname(os.path.abspath(self.path)))
        if system.f_bavail * system.f_frsize < needed + SPARE_BYTES:
            raise OSError(errno.ENOSPC, "no space left for the recording; it ends with what was written")

    def _chunk_rows(self, key: tuple, parts: list | None, row_bytes: int) -> tuple[int, int]:
        """Rows of the chunks of a stream's samples and of its packet table: about
        CHUNK_SECONDS of samples at the rate of the clock fit (or else the one its first batch
        shows), from SMALLEST_CHUNK_ROWS up to CHUNK_BYTES, a whole number of the packet length
        its first batch shows most; and those packets. Each write of the samples' whole chunks
        then ends on a packet's end, so that it also fills whole chunks of the packet table,
        which is written with them: no chunk of either is written twice."""
        rate, length = 0.0, CHUNK_ROW_STEP
        if parts is not None:
            rate = sum(len(p) for p in parts[0]) / max(FLUSH_SECONDS, time.time() - self._started)
            segment = self._pending[key].segment
            if segment is not None and np.isfinite(segment["segment_rate"][0]):
                rate = float(segment["segment_rate"][0])
            firsts = parts[_PACKETS.start]
            if firsts and len(firsts[0]) > 1:
                lengths = np.diff(firsts[0])
                lengths = lengths[lengths > 0]
                if len(lengths):
                    values, counts = np.unique(lengths, return_counts=True)
                    length = int(values[np.argmax(counts)])
        most = max(SMALLEST_CHUNK_ROWS, CHUNK_BYTES // row_bytes)
        rows = max(SMALLEST_CHUNK_ROWS, int(rate * CHUNK_SECONDS)) if rate > 0 else most
        rows = min(most, rows)
        if length <= rows:
            rows = rows // length * length
            return rows, rows // length
        return rows, SMALLEST_TABLE_CHUNK

    def _table(self, group: Any, columns: tuple, dimension: Any, rows: int) -> list:
        """The variables of one table on `dimension` (a dataset that is its dimension scale)."""
        tables = []
        for name, kind, meaning, extra in columns:
            if name == dimension.name.rsplit("/", 1)[-1]:
                table = dimension
            else:
                table = group.create_dataset(name, (0,), kind, maxshape=(None,), chunks=(rows,),
                                             **COMPRESSION)
                table.dims[0].attach_scale(dimension)
            table.attrs.update(long_name=meaning, **extra)
            tables.append(table)
        return tables

    def _dimension(self, group: Any, name: str, rows: int) -> Any:
        """A netCDF dimension without values: an empty scale that grows with its tables."""
        dimension = group.create_dataset(name, (0,), np.float32, maxshape=(None,), chunks=(rows,))
        dimension.make_scale(f"{_NO_VARIABLE}         0")
        return dimension

    def _create_streams(self, batch: dict) -> None:
        """Makes every stream's group with its netCDF dimensions and variables (sized to the
        rates of the first batch), then lets readers in (HDF5's SWMR mode, in which no object
        can be added any more)."""
        for n, h in enumerate(self._hubs):
            for s in h.streams:
                key = (n, s)
                g = self._file[h.name].create_group(_name(s))
                g.attrs["kind"], g.attrs["index"], g.attrs["stream"] = s.kind, s.index, str(s)
                width = s.words * 4 if self._view is None else s.words
                kind = np.dtype(np.uint8 if self._view is None else self._view)
                # The samples and their times share their chunks' rows (the times take 8 bytes).
                rows, packet_rows = self._chunk_rows(key, batch.get(key),
                                                     max(8, width * kind.itemsize))
                times = g.create_dataset("time", (0,), np.int64, maxshape=(None,), chunks=(rows,),
                                         **COMPRESSION)
                times.attrs.update(units=_TIME_UNITS, calendar="proleptic_gregorian",
                                   standard_name="time",
                                   long_name="host time of the sample, from the fit of the hub's "
                                   "sample clock to the host's clock")
                times.make_scale("time")
                across = "byte" if self._view is None else "channel"
                channels = g.create_dataset(across, data=np.arange(width, dtype=np.int32))
                channels.attrs["long_name"] = ("byte of a sample" if self._view is None
                                               else "32-bit word of a sample")
                channels.make_scale(across)
                samples = g.create_dataset("samples", (0, width), kind, maxshape=(None, width),
                                           chunks=(rows, width), **COMPRESSION)
                samples.attrs.update(
                    long_name=f"samples of stream {s}", units="1",
                    description="the hub's 32-bit little-endian words" + (
                        " as bytes" if self._view is None else f" read as {kind.name}"))
                samples.dims[0].attach_scale(times)
                samples.dims[1].attach_scale(channels)
                packet = self._dimension(g, "packet", packet_rows)
                gap = self._dimension(g, "gap", SMALLEST_TABLE_CHUNK)
                # The segment numbers are the segment dimension's coordinate.
                segment = g.create_dataset("segment", (0,), np.uint32, maxshape=(None,),
                                           chunks=(SMALLEST_TABLE_CHUNK,), **COMPRESSION)
                segment.make_scale("segment")
                self._datasets[key] = {
                    "samples": samples,
                    "columns": [samples, times,
                                *self._table(g, PACKET_COLUMNS, packet, packet_rows),
                                *self._table(g, GAP_COLUMNS, gap, SMALLEST_TABLE_CHUNK)],
                    "segments": self._table(g, SEGMENT_COLUMNS, segment, SMALLEST_TABLE_CHUNK),
                    "packet": packet,
                    "gap": gap,
                }
                self._datasets[key]["rows"] = [0] * len(self._datasets[key]["columns"])
        self._file.flush()
        self._file.swmr_mode = True
        for key, datasets in self._datasets.items():
            self._datasets[key] = _with_chunk_cache(self._file, datasets)

    def close(self) -> None:
        """Writes what is pending and closes the file (an HDF5 file then gets the end time and
        the hubs' loss statistics). Closing twice is harmless."""
        if self._closed:
            return
        self._closed = True
        try:
            try:
                for pending in self._pending.values():
                    if pending.deferred is not None:
                        self._take_in(pending, *pending.deferred)
                        pending.deferred = None
                    pending.close_segment()
                self.write()
            finally:
                if self._writer is not None:
                    self._batches.put(None)
                    self._writer.join()
            if not self._hdf5:
                self._save_npz()
            elif not self._datasets:
                # Nothing was written (nothing arrived, or the disk was full from the start):
                # the streams' groups, empty, all the same, when there is room for them.
                try:
                    self._make_room({})
                    self._create_streams({})
                except Exception as error:
                    self._failure = self._failure or error
        finally:
            self._close_file()
        if self._failure is not None:
            raise self._failure
        if self._hdf5:
            self._write_end()

    def _close_file(self) -> None:
        try:
            self._file.close()
        except Exception as error:  # an HDF5 file whose writes failed may refuse to close
            if self._failure is None:
                self._failure = error
        finally:
            if self._hdf5:
                os.close(self._reserving)

    def _write_end(self) -> None:
        """The end time and each hub's loss statistics, added to the closed file (an SWMR file
        takes no new attributes while it is written)."""
        import h5py

        def loss_stats(h: _Hub) -> Any:
            try:
                return None if h.hub is None else h.hub.loss_stats().to_json()
            except HubError:
                return None

        ended = {h.name: stats for h, stats in zip(self._hubs, _each_hub(loss_stats, self._hubs))
                 if stats is not None}
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CLOEXEC)
            try:
                self._reserve_or_refuse(fd)
            finally:
                os.close(fd)
        except OSError:
            return  # no room left: the file stays as it is, without these
        with h5py.File(self.path, "r+") as f:
            f.attrs["ended"] = time.time()
            for name, stats in ended.items():
                f[name].attrs["loss_stats_end"] = stats

    @staticmethod
    def _reserve_or_refuse(fd: int) -> None:
        if not _reserve(fd, os.fstat(fd).st_size, RESERVE_SPARE_BYTES):
            system = os.fstatvfs(fd)
            if system.f_bavail * system.f_frsize < SPARE_BYTES:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def _save_npz(self) -> None:
        rows = [[n, s.kind, s.index] for n, h in enumerate(self._hubs) for s in h.streams]
        arrays = {"streams": np.array(rows, dtype=np.int32).reshape(-1, 3)}
        for (n, s), kept in self._kept.items():
            width = s.words * 4 if self._view is None else s.words
            kind = np.uint8 if self._view is None else self._view
            name = f"{self._hubs[n].name}_{_name(s)}"
            columns = [("", kind), ("time", np.int64)]
            columns += [(c[0], c[1]) for c in PACKET_COLUMNS + GAP_COLUMNS]
            for (suffix, column_kind), part in zip(columns, kept):
                empty = np.empty((0, width) if suffix == "" else 0, column_kind)
                arrays[f"{name}_{suffix}" if suffix else name] = (
                    np.concatenate(part) if part else empty)
            segments = np.concatenate(kept[_SEGMENTS]) if kept[_SEGMENTS] else np.empty(0, _SEGMENT_ROW)
            for column, _, _, _ in SEGMENT_COLUMNS:
                arrays[f"{name}_{column}"] = segments[column]
        # Room for every byte first: a write that ran out of space half way would leave a zip
        # without its directory, which no reader opens. Each array adds its npy header and the
        # zip's local and central records (a few hundred bytes) to its data.
        needed = sum(a.nbytes for a in arrays.values()) + 1024 * len(arrays)
        try:
            fd = self._file.fileno()
            if not _reserve(fd, 0, needed):
                system = os.fstatvfs(fd)
                if system.f_bavail * system.f_frsize < needed:
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
            self._file.close()
            os.unlink(self.path)
            raise OSError(errno.ENOSPC, f"no space left for the recording's {needed} bytes; an "
                          ".npz file is written whole at its end, so none was kept") from None
        np.savez(self._file, **arrays)


def dataframe(path: str, stream: StreamLike = (0, 0), hub: str = "hub0") -> Any:
    """One stream of an HDF5 recording as a pandas DataFrame: a row per sample, indexed by its
    host time (datetime64[ns]), a column per channel. Needs pandas."""
    import h5py
    import pandas

    s = stream_id(stream)
    try:  # a recording still written, or one whose writer was killed, opens only this way
        f = h5py.File(os.fspath(path), "r", swmr=True)
    except OSError:  # the file is open in this process already, without SWMR
        f = h5py.File(os.fspath(path), "r")
    with f:
        where = f"{hub}/{_name(s)}"
        if where not in f:
            held = sorted(f"{h}/{n}" for h in f if isinstance(f[h], h5py.Group) for n in f[h])
            raise KeyError(f"{path}: no stream {s} of {hub} in the recording (it holds: "
                           f"{', '.join(held) or 'no stream'})")
        g = f[where]
        samples = g["samples"][...]
        times = g["time"][: len(samples)].astype("datetime64[ns]")
    return pandas.DataFrame(samples, index=pandas.DatetimeIndex(times, name="time"))


def record(
    hub: Any,
    streams: Iterable[StreamLike],
    path: str,
    seconds: float | None = None,
    samples: int | None = None,
    dtype: Any = "float32",
    select: bool = False,
    stop: Callable[[], bool] | None = None,
) -> dict[StreamId, int]:
    """Records `streams` of `hub` (a Hub or a Session, or a list of them: each hub's streams in
    a group of its own) into `path` for `seconds` (default 5, or 10 with `samples`), or until
    each stream has `samples`; returns the samples kept per stream (for several hubs,
    ``{(hub group, stream): count}``). `stop`, if given, is asked between waits whether to end
    early.

    What arrived is kept on every way out: the time or the count reached, `stop`, Ctrl-C
    (KeyboardInterrupt is raised after the file is closed) or a failing connection (the
    HubError likewise).
    """
    limit = 10.0 if seconds is None and samples is not None else 5.0 if seconds is None else seconds
    limit = _arguments.seconds(limit, "seconds")
    hubs = list(hub) if isinstance(hub, (list, tuple)) else [hub]
    ids = [stream_id(s) for s in streams]
    with Recording(path, {h: ids for h in hubs}, dtype, None, samples) as recording:
        opened = []
        try:
            for h in hubs:
                opened.append(h.stream(ids, select=select))
            # Sessions receive on threads of their own: one wait, then a take from each, gives
            # every stream large blocks. A Hub receives only while it is waited on, so with
            # several hubs each wait is shared out, and none waits long for the rest.
            sessions = all(isinstance(h, Session) for h in hubs)
            wait = 0.02 / len(hubs)
            end = time.monotonic() + limit
            while not recording.complete() and not (stop is not None and stop()):
                left = end - time.monotonic()
                if left <= 0:
                    break
                if sessions:
                    time.sleep(min(SESSION_WAIT_SECONDS, left))
                for h, stream in zip(hubs, opened):
                    slice_ = 0.0 if sessions else max(0.0, min(wait, end - time.monotonic()))
                    blocks = stream.receive(slice_, dtype)
                    timing = stream.timing if blocks else {}
                    for block in blocks:
                        recording.add(block, h, timing[block.stream])
        finally:
            for stream in reversed(opened):
                stream.close()
    if len(hubs) == 1:
        return recording.counts(hubs[0])
    return {(name, s): n for name, h in zip(recording.hub_names, hubs)
            for s, n in recording.counts(h).items()}

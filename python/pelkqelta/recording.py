"""Recordings of streams to files, written as the samples arrive.

``.h5`` / ``.hdf5`` files (through h5py) are for runs of any length: the samples go to disk as
they arrive and the file is flushed at least twice a second, so a process that is killed loses
at most the last second. ``.npz`` files (numpy) hold short captures, kept in memory and written
when the recording closes. Both hold, for each stream K:I, its samples and, per arrival, the
index of its first sample, its host receive time and the connection it came over.

HDF5 layout::

    /                      attributes: host, started (seconds since the epoch), dtype,
                           device_info (the 92-byte record), and the hub's settings in their
                           JSON form: config, dsp_parameters, filterblock_settings, loss_stats
    /streams/sK_I/samples            (n, words) of the dtype, or (n, bytes) uint8 for bytes
    /streams/sK_I/arrival_first_sample  int64
    /streams/sK_I/arrival_time          float64
    /streams/sK_I/arrival_connection    uint32     (attributes kind, index)

The .npz file has ``streams`` (rows of kind, index) and, for stream K:I, ``sK_I`` (samples),
``sK_I_block_start``, ``sK_I_block_time`` and ``sK_I_block_connection`` (one entry per arrival).
"""

from __future__ import annotations

import errno
import os
import queue
import threading
import time
from typing import Any, Callable, Iterable

import numpy as np

from . import _arguments
from .errors import HubError
from .streams import Block, StreamId, StreamLike, stream_id

__all__ = ["Recording", "record"]

# Longest time written samples stay in memory before they go to the file and it is flushed.
FLUSH_SECONDS = 0.5
# Pending bytes that go to the file at once, without waiting for FLUSH_SECONDS, so that a
# fast stream is written while more arrives.
WRITE_BYTES = 4 << 20
# Batches waiting for the writer thread at most; a caller that adds faster than the disk takes
# them waits.
QUEUED_BATCHES = 8
# Free space an HDF5 recording leaves on its file system, beyond the batch it writes: HDF5
# cannot undo a write that runs out of space half way, so the recording stops short of that.
SPARE_BYTES = 16 << 20
# Bytes of samples per HDF5 chunk: large chunks keep the per-chunk work of a fast stream small.
CHUNK_BYTES = 1 << 20


def _is_hdf5(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in (".h5", ".hdf5")


def _name(stream: StreamId) -> str:
    return f"s{stream.kind}_{stream.index}"


def hub_attributes(hub: Any) -> dict[str, Any]:
    """The hub's device information and settings, as a recording keeps them. A setting the hub
    refuses to give is left out."""
    attributes: dict[str, Any] = {}
    for name, read in (
        ("device_info", lambda: np.frombuffer(hub.device_info(), np.uint8)),
        ("config", lambda: hub.config().to_json()),
        ("dsp_parameters", lambda: hub.dsp_parameters().to_json()),
        ("filterblock_settings", lambda: hub.filterblock_settings().to_json()),
        ("loss_stats", lambda: hub.loss_stats().to_json()),
    ):
        try:
            attributes[name] = read()
        except HubError:
            pass
    return attributes


class _Pending:
    """Blocks of one stream waiting to be written, and what was written of it."""

    def __init__(self) -> None:
        self.bytes = 0  # pending
        self.samples: list[np.ndarray] = []
        self.firsts: list[np.ndarray] = []
        self.times: list[np.ndarray] = []
        self.connections: list[np.ndarray] = []
        self.count = 0  # samples taken in, written or pending
        self.arrivals = 0


class Recording:
    """A file that blocks of streams are added to; see the module's description of the layout.

    The file is created when the Recording is made, so a path that cannot be written is found
    out before anything is received. `limit` keeps at most that many samples of each stream.
    Use it as a context manager, or call :meth:`close`; every exit path keeps what was added.
    """

    def __init__(
        self,
        path: str,
        streams: Iterable[StreamLike],
        dtype: Any = "float32",
        attributes: dict[str, Any] | None = None,
        limit: int | None = None,
    ) -> None:
        self.path = os.fspath(path)
        self.streams = [stream_id(s) for s in streams]
        self._view = _arguments.sample_view(dtype)
        self.dtype = "bytes" if self._view is None else self._view.name
        self.limit = None if limit is None else _arguments.count(limit, "limit", 1)
        self._pending = {s: _Pending() for s in self.streams}
        self._last_write = time.monotonic()
        self._hdf5 = _is_hdf5(self.path)
        self._closed = False
        self._writer: threading.Thread | None = None
        self._failure: BaseException | None = None
        attributes = dict(attributes or {})
        attributes.setdefault("started", time.time())
        attributes["dtype"] = self.dtype
        if self._hdf5:
            import h5py

            self._file = h5py.File(self.path, "w")
            for key, value in attributes.items():
                self._file.attrs[key] = value
            group = self._file.create_group("streams")
            self._datasets = {}
            for s in self.streams:
                g = group.create_group(_name(s))
                g.attrs["kind"], g.attrs["index"] = s.kind, s.index
                width = s.words * 4 if self._view is None else s.words
                kind = np.uint8 if self._view is None else self._view
                rows = max(1, CHUNK_BYTES // (width * np.dtype(kind).itemsize))
                self._datasets[s] = [
                    g.create_dataset("samples", (0, width), kind, maxshape=(None, width),
                                     chunks=(rows, width)),
                    g.create_dataset("arrival_first_sample", (0,), np.int64, maxshape=(None,), chunks=(4096,)),
                    g.create_dataset("arrival_time", (0,), np.float64, maxshape=(None,), chunks=(4096,)),
                    g.create_dataset("arrival_connection", (0,), np.uint32, maxshape=(None,), chunks=(4096,)),
                ]
            self._file.flush()
            # HDF5 writes hold the GIL; on a thread of their own they overlap the receiving,
            # which lets it go.
            self._batches: queue.Queue = queue.Queue(QUEUED_BATCHES)
            self._writer = threading.Thread(target=self._write_batches, daemon=True)
            self._writer.start()
        else:
            # Opened now to find a bad path early; the arrays are written at the end.
            self._file = open(self.path, "wb")
            self._kept = {s: _Pending() for s in self.streams}

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def counts(self) -> dict[StreamId, int]:
        """Samples kept per stream so far."""
        return {s: p.count for s, p in self._pending.items()}

    def arrival_counts(self) -> dict[StreamId, int]:
        """Arrivals kept per stream so far (0: the stream sent nothing)."""
        return {s: p.arrivals for s, p in self._pending.items()}

    def complete(self) -> bool:
        """Whether every stream holds `limit` samples (never, without a limit)."""
        return self.limit is not None and all(p.count >= self.limit for p in self._pending.values())

    def add(self, block: Block) -> None:
        """Takes in one block (beyond `limit` samples of its stream, nothing), writing to the
        file when the last write is FLUSH_SECONDS old."""
        pending = self._pending[block.stream]
        samples, arrivals = block.samples, block.arrivals
        if self.limit is not None:
            room = self.limit - pending.count
            if room <= 0:
                return
            if len(samples) > room:
                samples = samples[:room]
                keep = arrivals.first_sample < room
                arrivals = type(arrivals)(*(a[keep] for a in arrivals))
        pending.samples.append(samples)
        pending.firsts.append(arrivals.first_sample + pending.count)
        pending.times.append(arrivals.time)
        pending.connections.append(arrivals.connection)
        pending.count += len(samples)
        pending.arrivals += len(arrivals.first_sample)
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
        for s, pending in self._pending.items():
            if pending.samples:
                batch[s] = [list(p) for p in
                            (pending.samples, pending.firsts, pending.times, pending.connections)]
                for part in (pending.samples, pending.firsts, pending.times, pending.connections):
                    part.clear()
                pending.bytes = 0
        if self._failure is not None:
            raise self._failure
        if not self._hdf5:
            for s, parts in batch.items():
                kept = self._kept[s]
                for store, part in zip(
                    [kept.samples, kept.firsts, kept.times, kept.connections], parts
                ):
                    store.extend(part)
        elif batch:
            self._batches.put(batch)

    def _write_batches(self) -> None:
        """The writer thread: appends each batch to the datasets and flushes the file."""
        while True:
            batch = self._batches.get()
            if batch is None:
                return
            try:
                if self._failure is None:
                    self._check_space(batch)
                    for s, parts in batch.items():
                        for dataset, part in zip(self._datasets[s], parts):
                            rows = sum(len(p) for p in part)
                            at = dataset.shape[0]
                            dataset.resize(at + rows, axis=0)
                            for piece in part:  # written in place, without joining them first
                                dataset[at : at + len(piece)] = piece
                                at += len(piece)
                    self._file.flush()
            except BaseException as error:  # raised to the caller by write or close
                self._failure = error

    def _check_space(self, batch: dict) -> None:
        """Raises OSError (ENOSPC) when `batch` would leave less than SPARE_BYTES free."""
        needed = sum(p.nbytes for parts in batch.values() for part in parts for p in part)
        system = os.statvfs(os.path.dirname(os.path.abspath(self.path)))
        if system.f_bavail * system.f_frsize < needed + SPARE_BYTES:
            raise OSError(errno.ENOSPC, "no space left for the recording; it ends with what was written")

    def close(self) -> None:
        """Writes what is pending and closes the file. Closing twice is harmless."""
        if self._closed:
            return
        self._closed = True
        try:
            try:
                self.write()
            finally:
                if self._writer is not None:
                    self._batches.put(None)
                    self._writer.join()
            if self._failure is not None:
                raise self._failure
            if not self._hdf5:
                self._save_npz()
        finally:
            self._file.close()

    def _save_npz(self) -> None:
        arrays = {"streams": np.array([[s.kind, s.index] for s in self.streams], dtype=np.int32)}
        for s, kept in self._kept.items():
            width = s.words * 4 if self._view is None else s.words
            kind = np.uint8 if self._view is None else self._view
            name = _name(s)
            arrays[name] = np.concatenate(kept.samples) if kept.samples else np.empty((0, width), kind)
            for suffix, part, kind in (
                ("block_start", kept.firsts, np.int64),
                ("block_time", kept.times, np.float64),
                ("block_connection", kept.connections, np.uint32),
            ):
                arrays[f"{name}_{suffix}"] = np.concatenate(part) if part else np.empty(0, kind)
        np.savez(self._file, **arrays)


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
    """Records `streams` of `hub` (a Hub or a Session) into `path` for `seconds` (default 5,
    or 10 with `samples`), or until each stream has `samples`; returns the samples kept per
    stream. `stop`, if given, is asked between waits whether to end early.

    What arrived is kept on every way out: the time or the count reached, `stop`, Ctrl-C
    (KeyboardInterrupt is raised after the file is closed) or a failing connection (the
    HubError likewise).
    """
    limit = 10.0 if seconds is None and samples is not None else 5.0 if seconds is None else seconds
    limit = _arguments.seconds(limit, "seconds")
    ids = [stream_id(s) for s in streams]
    attributes = {"host": getattr(hub, "host", ""), **hub_attributes(hub)}
    with Recording(path, ids, dtype, attributes, samples) as recording:
        with hub.stream(ids, select=select) as stream:
            end = time.monotonic() + limit
            while not recording.complete() and not (stop is not None and stop()):
                left = end - time.monotonic()
                if left <= 0:
                    break
                for block in stream.receive(left, dtype):
                    recording.add(block)
        return recording.counts()

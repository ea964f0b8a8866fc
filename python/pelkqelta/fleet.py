"""Fleet: many hubs from one process, each on a Session of its own, opened, called, read and
closed in parallel, with one list of events labelled by hub and figures per hub."""

from __future__ import annotations

import time
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Callable, Iterable, NamedTuple

from . import _arguments
from .session import ConnectionEvent, Reconnect, Session
from .streams import Reading, Stream, StreamId, StreamLike

__all__ = ["Fleet", "FleetStream", "FleetError", "HubFigures", "FleetFigures"]

# Most threads that open, call, read and close hubs at once.
_WORKERS = 256


class FleetError(ExceptionGroup):
    """Some hubs of a fleet failed: :attr:`exceptions` holds their errors (each naming its hub
    in ``host``), :attr:`results` ``{host: result}`` of the hubs that succeeded, so that a read
    that failed on one hub loses nothing of the others."""

    def __new__(cls, message: str, exceptions, results: dict | None = None):
        self = super().__new__(cls, message, exceptions)
        self.results = {} if results is None else results
        return self

    def __init__(self, message: str, exceptions, results: dict | None = None) -> None:
        super().__init__(message, exceptions)

    def derive(self, exceptions):
        return FleetError(self.message, exceptions, self.results)


class HubFigures(NamedTuple):
    """One hub's figures (see :meth:`Fleet.figures`).

    `state` is the state of the hub's latest event (``"connected"``, ``"lost"``,
    ``"reconnecting"``, ``"reconnected"`` or ``"stopped"``); `samples` counts the samples of
    the fleet's open stream since it was opened, `samples_per_second` since the previous
    figures; `losses` counts lost connections, each a gap in the hub's samples. `gaps`,
    `gap_samples` and `lost_packets` add up, over the open stream's streams, the gaps within a
    connection that their timelines found since it opened (see :class:`StreamTiming`): the
    packets that came after the hub's counters skipped, the samples missing there and the
    sequence numbers skipped; a lost connection is not one of them.
    """

    host: str
    state: str
    connected: bool
    running: bool
    samples: int
    samples_per_second: float
    losses: int
    reconnects: int
    gaps: int
    gap_samples: int
    lost_packets: int


class FleetFigures(NamedTuple):
    """Every hub's :class:`HubFigures` by host, and the totals."""

    hubs: dict[str, HubFigures]
    connected: int
    running: int
    samples: int
    samples_per_second: float
    losses: int
    reconnects: int
    gaps: int
    gap_samples: int
    lost_packets: int


class Fleet:
    """A :class:`Session` for each of `hosts`, opened at the same time.

    The keyword arguments are those of :class:`Session`, for every hub; with
    ``wait_for_hub=True`` the fleet opens before its hubs are up. ``fleet[host]`` is a hub's
    Session. :meth:`each` runs a function on every session at the same time;
    :meth:`start_streaming`, :meth:`stop_streaming` and :meth:`select_channels` use it.
    :meth:`stream` opens the same streams on every hub and reads them together, one
    :class:`Reading` per hub. :attr:`events` lists every hub's events in time order, each
    naming its hub (``event.host``). Use it as a context manager, or call :meth:`close`, which
    closes every session at the same time.

    A failure on some hubs raises a :class:`FleetError` (an ``ExceptionGroup``) of their errors
    once every hub is done; each error's ``host`` names its hub, and the error's ``results``
    holds what the other hubs returned.
    """

    def __init__(
        self,
        hosts: Iterable[str],
        reconnect: bool | Reconnect = True,
        **session_options: Any,
    ) -> None:
        if isinstance(hosts, str):
            # A str iterates as its characters, which would read as hosts "1", "2", "7", ...
            raise TypeError(f"hosts must be a list of hosts, not a str ({hosts!r})")
        names = [_arguments.text(host, "hosts") for host in hosts]
        if not names:
            raise ValueError("hosts: no host given")
        seen: set[str] = set()
        for host in names:
            if not host:
                raise ValueError("hosts: an empty host")
            if host in seen:
                raise ValueError(f"hosts: {host!r} is given twice")
            seen.add(host)
        self._pool = ThreadPoolExecutor(min(len(names), _WORKERS), thread_name_prefix="fleet")
        self._pool_shut = False
        self._sessions: dict[str, Session] = {}
        self._closed = False
        self._stream: FleetStream | None = None
        self._counted: dict[str, int] = dict.fromkeys(names, 0)
        self._counted_at = time.monotonic()
        try:
            opened = self._run(names, lambda host: Session(host, reconnect, **session_options))
        except BaseException:
            self._pool.shutdown()
            raise
        self._sessions = opened
        # Sessions opened before one that failed are closed by _run.

    def __enter__(self) -> "Fleet":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def hosts(self) -> list[str]:
        """The hosts, in the order given."""
        return list(self._sessions)

    def __getitem__(self, host: str) -> Session:
        return self._sessions[host]

    def __len__(self) -> int:
        return len(self._sessions)

    def each(self, function: Callable[[Session], Any]) -> dict[str, Any]:
        """Runs ``function(session)`` on every hub at the same time and returns ``{host:
        result}``; raises a :class:`FleetError` of the failures once all are done."""
        return self._run(self.hosts, lambda host: function(self._sessions[host]))

    def start_streaming(self) -> None:
        """Starts streaming on every hub."""
        self.each(lambda session: session.start_streaming())

    def stop_streaming(self) -> None:
        """Stops streaming on every hub."""
        self.each(lambda session: session.stop_streaming())

    def select_channels(self, selection: Any) -> None:
        """Writes the same channel selection to every hub."""
        self.each(lambda session: session.select_channels(selection))

    def stream(self, streams: Iterable[StreamLike], start: bool = True, select: bool = False) -> "FleetStream":
        """Opens `streams` on every hub (see :meth:`Session.stream`); use it in a ``with``
        block. One FleetStream of a fleet is open at a time."""
        if self._stream is not None and not self._stream.closed:
            raise RuntimeError("a stream of this fleet is open; close it before opening another")
        wanted = list(streams)
        try:
            opened = self._run(self.hosts, lambda host: self._sessions[host].stream(wanted, start, select))
        except FleetError as failure:
            # Where the stream did open it would go on streaming and refuse the next one.
            half = failure.results
            try:
                self._run(list(half), lambda host: half[host].close())
            except FleetError:
                pass  # the failure to open is the one to raise
            raise
        self._stream = FleetStream(self, opened)
        self._counted = dict.fromkeys(self._sessions, 0)
        self._counted_at = time.monotonic()
        return self._stream

    @property
    def events(self) -> list[ConnectionEvent]:
        """Every hub's connection events so far, oldest first."""
        merged = [event for session in self._sessions.values() for event in session.events]
        merged.sort(key=lambda event: event.time)
        return merged

    def figures(self) -> FleetFigures:
        """Every hub's figures and their totals; samples per second count since the previous
        call (or since the stream opened)."""
        now = time.monotonic()
        seconds = now - self._counted_at
        self._counted_at = now
        stream = self._stream
        hubs: dict[str, HubFigures] = {}
        for host, session in self._sessions.items():
            events = session.events
            samples = sum(stream[host].received.values()) if stream is not None else 0
            timings = list(stream[host].timing.values()) if stream is not None else []
            rate = (samples - self._counted.get(host, 0)) / seconds if seconds > 0 else 0.0
            self._counted[host] = samples
            hubs[host] = HubFigures(
                host=host,
                state=events[-1].state if events else "connected",
                connected=session.connected,
                running=session.running,
                samples=samples,
                samples_per_second=rate,
                losses=sum(event.state == "lost" for event in events),
                reconnects=sum(event.state == "reconnected" for event in events),
                gaps=sum(t.gaps for t in timings),
                gap_samples=sum(t.gap_samples for t in timings),
                lost_packets=sum(t.lost_packets for t in timings),
            )
        # Every total is the sum of the hubs' figure of the same name.
        totals = {name: sum(getattr(h, name) for h in hubs.values())
                  for name in FleetFigures._fields if name != "hubs"}
        return FleetFigures(hubs=hubs, **totals)

    def close(self) -> None:
        """Closes the open stream and every session, at the same time. Closing again does
        nothing."""
        if self._closed:
            return
        self._closed = True
        try:
            # A hub that is down cannot stop its streaming: that failure is raised, but only
            # once every session is closed.
            if self._stream is not None and not self._stream.closed:
                self._stream.close()
        finally:
            sessions, self._sessions = self._sessions, {}
            try:
                if sessions:
                    self._run(list(sessions), lambda host: sessions[host].close())
            finally:
                self._sessions = sessions
                self._pool.shutdown()
                self._pool_shut = True

    def _submit(self, function: Callable[[str], Any], host: str) -> Future:
        if not self._pool_shut:
            return self._pool.submit(function, host)
        # Closed: the sessions are too, and each call fails at once, naming its hub.
        future: Future = Future()
        try:
            future.set_result(function(host))
        except BaseException as error:  # handed to the caller through the future
            future.set_exception(error)
        return future

    def _run(self, hosts: list[str], function: Callable[[str], Any]) -> dict[str, Any]:
        futures = {host: self._submit(function, host) for host in hosts}
        results: dict[str, Any] = {}
        failures: list[Exception] = []
        for host, future in futures.items():
            try:
                results[host] = future.result()
            except Exception as error:  # gathered: every hub's outcome is wanted
                failures.append(error)
        if failures:
            # What did open is closed again when opening failed (the sessions are not ours yet).
            if not self._sessions:
                for result in results.values():
                    if isinstance(result, Session):
                        result.close()
            raise FleetError(f"{len(failures)} of {len(hosts)} hubs failed", failures, results)
        return results

    def __repr__(self) -> str:
        return f"Fleet({len(self._sessions)} hubs)"


class FleetStream:
    """The same streams open on every hub of a :class:`Fleet`; ``fleet_stream[host]`` is one
    hub's :class:`Stream`."""

    def __init__(self, fleet: Fleet, streams: dict[str, Stream]) -> None:
        self._fleet = fleet
        self._streams = streams

    def __enter__(self) -> "FleetStream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __getitem__(self, host: str) -> Stream:
        return self._streams[host]

    @property
    def closed(self) -> bool:
        return all(stream.closed for stream in self._streams.values())

    @property
    def streams(self) -> list[StreamId]:
        """The streams open on each hub."""
        return next(iter(self._streams.values())).streams

    def read(self, seconds: float | None = None, samples: int | None = None, dtype: Any = "float32") -> dict[str, Reading]:
        """Reads every hub at the same time (as :meth:`Stream.read`) and returns ``{host:
        Reading}``, each with its arrivals and their times; the whole read takes as long as the
        slowest hub's. When some hubs fail, the :class:`FleetError` raised holds the others'
        readings in ``results``."""
        return self._fleet._run(
            list(self._streams),
            lambda host: self._streams[host].read(seconds=seconds, samples=samples, dtype=dtype),
        )

    def close(self) -> None:
        """Closes every hub's stream (stopping streaming where the stream started it)."""
        self._fleet._run(list(self._streams), lambda host: self._streams[host].close())

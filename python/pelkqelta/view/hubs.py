"""One watcher per hub: a Session whose samples go into envelope stores, and the state the page
shows (connection, rates, gaps, loss statistics, device information)."""

from __future__ import annotations

import threading
import time
from typing import Callable

import numpy as np

from ..errors import HubError
from ..recording import _respaced
from ..session import Reconnect, Session
from ..streams import StreamId, sample_times
from .decimate import EnvelopeStore

# How the session reconnects once connected: for as long as the view runs.
RECONNECT = Reconnect(first_delay=0.2, max_delay=2.0, max_attempts=None)
# A hub not reachable at all (the first connection, or opening its streams) is tried again after
# this long.
RETRY_SECONDS = 1.0
LOSS_POLL_SECONDS = 3.0
# A connected hub that sent no sample for this long is shown as silent (frozen or stopped).
SILENT_SECONDS = 1.0
RATE_SECONDS = 1.0
# Samples whose segment's rate the fit does not know yet wait at most this long for it (by
# their arrival) before they are drawn as they are.
RATE_WAIT_SECONDS = 1.0


def _rate_unknown(block) -> bool:
    """Whether some of the block's packets have no period yet: a segment's first packets, before
    the fit has seen a second arrival, all of whose samples would get the first one's time."""
    return block.packets is not None and bool(np.any(block.packets.period <= 0))


class StreamState:
    """What the page shows of one stream, and its envelopes."""

    def __init__(self, stream: StreamId) -> None:
        self.id = stream
        self.store = EnvelopeStore(stream.words)
        self.received = 0
        self.rate = 0.0
        self.gaps = 0  # sequence gaps the hub did not send, and samples dropped here
        self.last_arrival = 0.0  # host time of the last arrival, 0 before any
        self._waiting: list = []  # blocks waiting for their segment's rate, oldest first
        self._counted = 0
        self._counted_at = time.monotonic()

    def add(self, block) -> None:
        """Adds a block's samples at their host times (from the fit of the hub's clock), so a
        gap is where samples are missing, not where packets came late."""
        if block.gaps is not None:
            self.gaps += len(block.gaps.first_sample)
        if not len(block.samples):
            return  # a block of gaps alone: nothing to draw, no arrival
        self.received += len(block.samples)
        self.last_arrival = float(block.arrivals.time[-1])
        if not self._waiting and not _rate_unknown(block):
            self.store.add(block.times, block.samples)
            return
        # A segment's first packets have no rate yet: they wait for a later block whose packets
        # do, and are then placed on its line, each sample at its own time, not all at the
        # first one's (a vertical stroke).
        self._waiting.append(block)
        if _rate_unknown(block) and self.last_arrival - self._waiting[0].time < RATE_WAIT_SECONDS:
            return
        newest = block.packets
        for waiting in self._waiting:
            packets = _respaced(waiting.packets, newest)
            times = waiting.times if packets is None else sample_times(packets, len(waiting.samples))
            self.store.add(times, waiting.samples)
        self._waiting = []

    def measure(self, now: float) -> None:
        elapsed = now - self._counted_at
        if elapsed >= RATE_SECONDS and self.received:
            self.rate = (self.received - self._counted) / elapsed
            self._counted, self._counted_at = self.received, now


class ShownHub:
    """What the page shows of a hub, whatever follows it: its state, its streams' rates and gaps,
    its loss statistics and envelopes. A subclass keeps `number`, `name`, `host`, `streams`,
    `state`, `reason`, `attempt`, `device`, `loss`, `loss_error` and `_connected_since` current."""

    def silent_for(self) -> float:
        """Seconds since the newest arrival of any stream, while connected (0 otherwise)."""
        if self.state != "connected":
            return 0.0
        newest = max((s.last_arrival for s in self.streams), default=0.0)
        since = time.time() - (newest or self._connected_since)
        return since if since > SILENT_SECONDS else 0.0

    def status(self) -> dict:
        return {
            "type": "status",
            "hub": self.number,
            "state": self.state,
            "reason": self.reason,
            "attempt": self.attempt,
            "silent": round(self.silent_for(), 1),
            "device": self.device,
            "loss": self.loss,
            "loss_error": self.loss_error,
            "streams": [{"stream": str(s.id), "rate": round(s.rate, 1), "received": s.received,
                         "gaps": s.gaps} for s in self.streams],
        }

    def describe(self) -> dict:
        return {"name": self.name, "host": self.host,
                "streams": [{"stream": str(s.id), "channels": s.id.words} for s in self.streams]}

    def envelopes(self, first_column: int, columns: int, column_ms: int):
        """(kind, index, rate, newest, lows, highs) per stream over those columns."""
        result = []
        for s in self.streams:
            lows, highs = s.store.columns(first_column, columns, column_ms)
            result.append((s.id.kind, s.id.index, s.rate, s.store.newest, lows, highs))
        return result

    def refresh(self) -> bool:
        """A hub's state comes by itself; nothing to read again."""
        return False


class HubWatcher(ShownHub):
    """Follows the hub at `host` on threads of its own until :meth:`close`: one receives, one
    polls the loss statistics. `changed` is called (from those threads) when the state shown
    changes."""

    def __init__(self, number: int, name: str, host: str, streams: list[StreamId], select: bool,
                 changed: Callable[[], None] = lambda: None) -> None:
        self.number = number
        self.name = name
        self.host = host
        self.select = select
        self.streams = [StreamState(s) for s in streams]
        self.state = "connecting"
        self.reason = ""
        self.attempt = 0
        self.device = ""
        self.loss: dict | None = None
        self.loss_error = ""
        self.session: Session | None = None
        self._connected_since = time.time()
        self.on_change = changed
        self._closing = threading.Event()
        self._connected = threading.Event()
        self._receiver = threading.Thread(target=self._receive, name=f"view {host}", daemon=True)
        self._poller = threading.Thread(target=self._poll, name=f"view {host} poll", daemon=True)

    def start(self) -> "HubWatcher":
        self._receiver.start()
        self._poller.start()
        return self

    def close(self) -> None:
        self._closing.set()
        self._connected.set()
        self._receiver.join()
        self._poller.join()

    def _set(self, state: str, reason: str = "", attempt: int = 0) -> None:
        self.state, self.reason, self.attempt = state, reason, attempt
        if state == "connected":
            self._connected_since = time.time()
            self._connected.set()
        else:
            self._connected.clear()
        self.on_change()

    # ---- Receiving -------------------------------------------------------------------------

    def _receive(self) -> None:
        attempt = 0
        while not self._closing.is_set():
            try:
                session = Session(self.host, reconnect=RECONNECT)
            except HubError as error:
                attempt += 1
                self._set("lost" if attempt == 1 else "reconnecting", str(error), attempt)
                self._closing.wait(RETRY_SECONDS)
                continue
            attempt = 0
            self.device = ""
            with session:
                self._follow(session)
            self.session = None

    def _follow(self, session: Session) -> None:
        try:
            stream = session.stream([s.id for s in self.streams], select=self.select)
        except HubError as error:
            self._set("lost", str(error), 1)
            self._closing.wait(RETRY_SECONDS)
            return
        self.session = session
        self._set("connected")
        try:
            self._stream(session, stream)
        except HubError as error:  # stopping the stream of a hub that went away
            self._set("lost", str(error), 0)

    def _stream(self, session: Session, stream) -> None:
        by_id = {s.id: s for s in self.streams}
        seen = 0
        with stream:
            while not self._closing.is_set():
                try:
                    blocks = stream.receive()
                except HubError as error:
                    self._set("lost", str(error), 0)
                    return
                for block in blocks:
                    by_id[block.stream].add(block)
                events = session.events
                for event in events[seen:]:
                    self._follow_event(event)
                seen = len(events)
                now = time.monotonic()
                for s in self.streams:
                    s.measure(now)

    def _follow_event(self, event) -> None:
        if event.state in ("connected", "reconnected"):
            self._set("connected")
        elif event.state in ("lost", "reconnecting", "stopped"):
            self._set(event.state if event.state != "stopped" else "lost", event.reason, event.attempt)

    # ---- Polling ---------------------------------------------------------------------------

    def _poll(self) -> None:
        """Reads the device information on every connection and the loss statistics every few
        seconds while connected, on a thread of its own so that a hub slow to answer never
        holds up the samples."""
        while not self._closing.is_set():
            self._connected.wait()
            session = self.session
            if self._closing.is_set():
                return
            if session is None or self.state != "connected":
                self._closing.wait(0.1)
                continue
            try:
                if not self.device:
                    self.device = session.device_info().hex()
                self.loss = session.loss_stats().to_dict()
                self.loss_error = ""
            except HubError as error:
                self.loss_error = str(error)
            self.on_change()
            self._closing.wait(LOSS_POLL_SECONDS)

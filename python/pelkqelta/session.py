"""Session: the hub on a thread of its own, with reconnects that Python can watch."""

from __future__ import annotations

import time
from typing import NamedTuple

from . import _pelkqelta
from ._calls import HubCalls

__all__ = ["Session", "Reconnect", "ConnectionEvent"]


class Reconnect(NamedTuple):
    """How a Session reconnects after losing the connection: it waits `first_delay` seconds,
    doubling up to `max_delay`, for at most `max_attempts` attempts, then stops."""

    first_delay: float = 0.1
    max_delay: float = 2.0
    max_attempts: int = 10


class ConnectionEvent(NamedTuple):
    """A change of a Session's connection.

    `state` is ``"connected"``, ``"lost"`` (with the library's text in `reason`),
    ``"reconnecting"`` (`attempt` counts from 1; `reason` holds a failed attempt's text),
    ``"reconnected"`` or ``"stopped"``; `time` is the host's ``time.time()`` of the event.
    """

    state: str
    reason: str
    attempt: int
    time: float


class Session(HubCalls):
    """The hub at `host` on a thread of its own.

    The session's thread polls the hub and appends the samples of the streams opened with
    :meth:`stream` to their buffers, while the Python thread (or several) calls every get and
    set; each call waits at most a few milliseconds for the poll loop. Reads of the stream work
    as for :class:`Hub`.

    `reconnect` is True (the default policy), False (a lost connection stops the session), or a
    :class:`Reconnect`. After a reconnect the session re-registers the streams, re-sends the last
    channel selection and restarts streaming if it was on. Every change is recorded as a
    :class:`ConnectionEvent` in :attr:`events`; :meth:`wait_for` waits for one.

    Use it as a context manager, or call :meth:`close` (which stops and joins the thread).
    """

    def __init__(self, host: str = "127.0.0.1", reconnect: bool | Reconnect = True) -> None:
        policy = reconnect if isinstance(reconnect, Reconnect) else Reconnect()
        self.host = host
        self._events: list[ConnectionEvent] = []
        self._core = _pelkqelta.Session(
            host, bool(reconnect), policy.first_delay, policy.max_delay, policy.max_attempts
        )

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Stops the session's thread and closes the connection."""
        self._core.stop()

    @property
    def running(self) -> bool:
        """False once the session stopped: closed, reconnect off, or attempts used up."""
        return self._core.running

    def _collect(self, timeout: float = 0.0) -> None:
        for state, reason, attempt, at in self._core.events(timeout):
            self._events.append(ConnectionEvent(state, reason, attempt, at))

    @property
    def events(self) -> list[ConnectionEvent]:
        """Every connection event so far, oldest first."""
        self._collect()
        return list(self._events)

    def wait_for(self, state: str, timeout: float = 10.0) -> ConnectionEvent:
        """Waits until an event with `state` has happened (since the session opened) and returns
        the first one; raises TimeoutError after `timeout` seconds."""
        end = time.monotonic() + timeout
        while True:
            self._collect()
            for event in self._events:
                if event.state == state:
                    return event
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {state!r} event within {timeout:g} s")
            self._collect(min(left, 0.05))

    def __repr__(self) -> str:
        return f"Session({self.host!r}{'' if self.running else ', stopped'})"

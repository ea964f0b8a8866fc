"""Session: the hub on a thread of its own, with reconnects that Python can watch."""

from __future__ import annotations

import time
from collections import namedtuple
from typing import NamedTuple

from . import _arguments, _pelkqelta
from ._calls import HubCalls

__all__ = ["Session", "Reconnect", "ConnectionEvent"]


class Reconnect(namedtuple("Reconnect", "first_delay max_delay max_attempts", defaults=(0.1, 2.0, 10))):
    """How a Session reconnects after losing the connection: it waits `first_delay` seconds,
    doubling up to `max_delay`, for at most `max_attempts` attempts, then stops. Delays are
    seconds from 0 up to 1000000, `max_delay` at least `first_delay`; attempts 0 or more."""

    __slots__ = ()

    def __new__(cls, first_delay: float = 0.1, max_delay: float = 2.0, max_attempts: int = 10):
        first = _arguments.seconds(first_delay, "first_delay")
        most = _arguments.seconds(max_delay, "max_delay")
        if most < first:
            raise ValueError(f"max_delay: {max_delay!r} is less than first_delay ({first_delay!r})")
        return super().__new__(cls, first, most, _arguments.count(max_attempts, "max_attempts"))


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
        if not isinstance(reconnect, (bool, Reconnect)):
            raise TypeError(f"reconnect must be True, False or a Reconnect, not {type(reconnect).__name__}")
        policy = reconnect if isinstance(reconnect, Reconnect) else Reconnect()
        self.host = _arguments.text(host, "host")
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

    _STATES = ("connected", "lost", "reconnecting", "reconnected", "stopped")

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
        if state not in self._STATES:
            raise ValueError(f"state: {state!r} is not one of {', '.join(self._STATES)}")
        end = time.monotonic() + _arguments.seconds(timeout, "timeout")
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

"""Session: the hub on a thread of its own, with reconnects that Python can watch."""

from __future__ import annotations

import time
from collections import namedtuple
from typing import NamedTuple

from . import _arguments, _pelkqelta
from ._calls import HubCalls

__all__ = ["Session", "Reconnect", "ConnectionEvent"]

# The most attempts a count can hold beneath (a C int); None never gives up.
_MOST_ATTEMPTS = 2**31 - 1


class Reconnect(
    namedtuple("Reconnect", "first_delay max_delay max_attempts stable_after", defaults=(0.1, 2.0, 10, 5.0))
):
    """How a Session reconnects after losing the connection: it waits `first_delay` seconds,
    doubling up to `max_delay`, for at most `max_attempts` consecutive failed attempts, then
    stops; ``max_attempts=None`` never gives up (for unattended runs). Attempts and delays carry
    on across connections that stayed up for less than `stable_after` seconds, so a hub that
    drops every connection at once is not hammered. Delays are seconds from 0 up to 1000000
    (one day at most for the C++ policy beneath), `max_delay` at least `first_delay`; attempts 1
    up to 2**31 - 1."""

    __slots__ = ()

    def __new__(
        cls,
        first_delay: float = 0.1,
        max_delay: float = 2.0,
        max_attempts: int | None = 10,
        stable_after: float = 5.0,
    ):
        first = _arguments.seconds(first_delay, "first_delay")
        most = _arguments.seconds(max_delay, "max_delay")
        if most < first:
            raise ValueError(f"max_delay: {max_delay!r} is less than first_delay ({first_delay!r})")
        attempts = None if max_attempts is None else _arguments.count(max_attempts, "max_attempts", 1)
        if attempts is not None and attempts > _MOST_ATTEMPTS:
            raise ValueError(
                f"max_attempts: {attempts} is more than {_MOST_ATTEMPTS}; None never gives up"
            )
        return super().__new__(cls, first, most, attempts, _arguments.seconds(stable_after, "stable_after"))


class ConnectionEvent(NamedTuple):
    """A change of a Session's connection.

    `state` is ``"connected"``, ``"lost"`` (with the library's text in `reason`),
    ``"reconnecting"`` (`attempt` counts from 1; `reason` holds a failed attempt's text),
    ``"reconnected"`` or ``"stopped"``; `time` is the host's ``time.time()`` of the event.
    `connection` is the connection the event is about, counted from 1: the new one for
    ``connected`` and ``reconnected``, the one that ended for ``lost``, 0 otherwise. `cause`
    says what ended a lost connection: ``"closed_by_hub"``, ``"no_answer"`` (the watchdog's
    request went unanswered) or ``"failure"``; ``"none"`` for other events. `host` is the
    session's hub.
    """

    state: str
    reason: str
    attempt: int
    time: float
    connection: int = 0
    cause: str = "none"
    host: str = ""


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

    The watchdog (`heartbeat_interval` > 0 seconds) asks the hub for an answer whenever nothing
    has been answered for that long; a request left unanswered within the library's response
    timeout, once nothing has been answered for `heartbeat_timeout`, ends the connection as
    ``lost`` with cause ``"no_answer"``. Without it a hub that freezes with its connection open
    is noticed only by the next call. Its request is a read of the loss statistics, not a
    heartbeat: a heartbeat is not answered in a way the library waits for, so it could not tell
    a frozen hub from one that answers.

    With ``wait_for_hub=True`` a hub that is not up yet is no error: the session reports
    ``reconnecting`` until it is in, then ``connected``; :attr:`connected` tells. `turn_wait`
    (seconds, None: no limit) bounds how long a call waits for its turn behind another thread's
    call (then :class:`HubTimeoutError`); :meth:`within` sets it for one call. A call while the
    session knows its connection is down fails at once.

    Use it as a context manager, or call :meth:`close` (which stops and joins the thread).
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        reconnect: bool | Reconnect = True,
        *,
        heartbeat_interval: float = 0.0,
        heartbeat_timeout: float = 0.0,
        wait_for_hub: bool = False,
        turn_wait: float | None = None,
    ) -> None:
        if not isinstance(reconnect, (bool, Reconnect)):
            raise TypeError(f"reconnect must be True, False or a Reconnect, not {type(reconnect).__name__}")
        if not isinstance(wait_for_hub, bool):
            raise TypeError(f"wait_for_hub must be True or False, not {type(wait_for_hub).__name__}")
        policy = reconnect if isinstance(reconnect, Reconnect) else Reconnect()
        self.host = _arguments.text(host, "host")
        self._events: list[ConnectionEvent] = []
        self._core = _pelkqelta.Session(
            host,
            bool(reconnect),
            policy.first_delay,
            policy.max_delay,
            -1 if policy.max_attempts is None else policy.max_attempts,
            policy.stable_after,
            _arguments.seconds(heartbeat_interval, "heartbeat_interval"),
            _arguments.seconds(heartbeat_timeout, "heartbeat_timeout"),
            wait_for_hub,
            0.0 if turn_wait is None else _wait(turn_wait, "turn_wait"),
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

    @property
    def connected(self) -> bool:
        """Whether the session has a connection now (False while it reconnects or waits for its
        hub, and once stopped)."""
        return self._core.connected

    def within(self, seconds: float) -> "_Within":
        """The session's calls with a wait of at most `seconds` for their turn, for example
        ``session.within(0.05).config()``, which raises :class:`HubTimeoutError` if the turn
        has not come by then."""
        return _Within(self, _wait(seconds, "seconds"))

    _STATES: tuple[str, ...] = _pelkqelta.connection_states

    def _collect(self, timeout: float = 0.0) -> None:
        for event in self._core.events(timeout):
            self._events.append(ConnectionEvent(*event))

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


def _wait(value: float, name: str) -> float:
    """A wait for a turn: seconds above 0 (0 would mean no limit to the library)."""
    number = _arguments.seconds(value, name)
    if number <= 0:
        raise ValueError(f"{name}: {value!r} is not a wait above 0 seconds")
    return number


class _LimitedCore:
    """The session's extension object, with this thread's wait for a turn set around each call."""

    def __init__(self, core, seconds: float) -> None:
        self._core = core
        self._seconds = seconds

    def __getattr__(self, name: str):
        target = getattr(self._core, name)
        if not callable(target):
            return target

        def limited(*arguments):
            self._core.set_call_wait(self._seconds)
            try:
                return target(*arguments)
            finally:
                self._core.set_call_wait(-1.0)

        return limited


class _Within(HubCalls):
    """A Session's calls with a limit of their own on the wait for a turn (Session.within)."""

    def __init__(self, session: Session, seconds: float) -> None:
        self.host = session.host
        self._core = _LimitedCore(session._core, seconds)

    def __repr__(self) -> str:
        return f"{self.host!r} within {self._core._seconds:g} s"

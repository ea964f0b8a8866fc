"""Hub: one connection to a hub, used from the calling thread."""

from __future__ import annotations

import time

from . import _arguments, _pelkqelta
from ._calls import HubCalls
from .streams import SLICE_SECONDS

__all__ = ["Hub"]


class Hub(HubCalls):
    """A connection to the hub at `host` (TCP port 3000; a dotted address or a name).

    Opening fails with :class:`OpenError`. Use it as a context manager, or call :meth:`close`::

        with pelkqelta.Hub("127.0.0.1") as hub:
            print(hub.config())

    Every call releases the GIL while it waits for the hub, and takes a lock, so several Python
    threads may share a hub (they take turns; a poll or a read gives the lock up every
    millisecond). Sample callables run inside :meth:`poll` and inside every get and set, on the
    calling thread; they are the extension's own and append the samples of registered streams
    to their buffers (see :meth:`stream`).
    """

    def __init__(self, host: str = "127.0.0.1") -> None:
        self.host = _arguments.text(host, "host")
        self._core = _pelkqelta.Hub(host)

    def __enter__(self) -> "Hub":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; later calls raise HubError. Closing twice is harmless."""
        self._core.close()

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called; never waits for a call in flight."""
        return self._core.closed

    def poll(self, timeout: float) -> None:
        """Reads the connection for `timeout` seconds (0 up to 1000000), handling whatever
        arrives (samples go to the registered streams). Raises HubError when the hub closed the
        connection."""
        end = time.monotonic() + _arguments.seconds(timeout, "timeout")
        while True:
            # Short waits, so that Ctrl-C is seen between them.
            self._core.poll(max(0.0, min(SLICE_SECONDS, end - time.monotonic())))
            if time.monotonic() >= end:
                return

    def __repr__(self) -> str:
        return f"Hub({self.host!r}{', closed' if self.closed else ''})"

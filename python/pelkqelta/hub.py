"""Hub: one connection to a hub, used from the calling thread."""

from __future__ import annotations

from . import _pelkqelta
from ._calls import HubCalls

__all__ = ["Hub"]


class Hub(HubCalls):
    """A connection to the hub at `host` (TCP port 3000; a dotted address or a name).

    Opening fails with :class:`OpenError`. Use it as a context manager, or call :meth:`close`::

        with pelkqelta.Hub("127.0.0.1") as hub:
            print(hub.config())

    Every call releases the GIL while it waits for the hub, and takes a lock, so several Python
    threads may share a hub (they take turns). Sample callables run inside :meth:`poll` and
    inside every get and set, on the calling thread; they are the extension's own and append the
    samples of registered streams to their buffers (see :meth:`stream`).
    """

    def __init__(self, host: str = "127.0.0.1") -> None:
        self.host = host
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
        return self._core.closed

    def poll(self, timeout: float) -> None:
        """Reads the connection for `timeout` seconds, handling whatever arrives (samples go to
        the registered streams). Raises HubError when the hub closed the connection."""
        self._core.poll(timeout)

    def __repr__(self) -> str:
        return f"Hub({self.host!r}{', closed' if self.closed else ''})"

"""Exceptions and warnings of the pelkqelta package.

Every failing hub call raises :class:`HubError` (or one of its subclasses) whose text names the
hub and the operation and carries the library's own error text, for example::

    127.0.0.5: get configuration: timeout: no response to command 01 within 3000 ms

A message refused before anything is sent raises :class:`MessageError`, whose text starts with
the path of the offending member (``entries[1].f1: 256 is out of range (0..255)``), in the same
words as the ``qelta`` command-line tool.
"""

from __future__ import annotations

__all__ = [
    "HubError",
    "OpenError",
    "HubTimeoutError",
    "MessageError",
    "StreamTimeoutError",
    "NoSamplesWarning",
    "GapWarning",
    "DroppedSamplesWarning",
]


class HubError(Exception):
    """A hub call failed.

    ``str(error)`` is ``"<host>: <operation>: <library text>"`` (an :class:`OpenError`, whose
    operation ``"open 127.0.0.5"`` names the host, leaves the first part out); the parts are also
    available as :attr:`host` (the hub's address as given), :attr:`operation` (``"get
    configuration"``) and :attr:`library_text` (the library's error text, read right after the
    failing call).
    """

    def __init__(self, message: str, operation: str = "", library_text: str = "", host: str = "") -> None:
        super().__init__(message)
        self.operation = operation
        self.library_text = library_text
        self.host = host

    def __reduce__(self):
        return type(self), (str(self), self.operation, self.library_text, self.host), self.__dict__


class OpenError(HubError):
    """Opening the connection failed: the host could not be resolved or refused the connection."""


class HubTimeoutError(HubError, TimeoutError):
    """The hub did not answer within the library's response timeout (3000 ms).

    Also a built-in :class:`TimeoutError`, so ``except TimeoutError`` catches it.
    """


class StreamTimeoutError(TimeoutError):
    """``Stream.read(samples=N)`` ran out of time before every stream had N samples.

    :attr:`short` maps each stream that fell short to the number of samples it had; those samples
    stay buffered and are returned by the next read.
    """

    def __init__(self, message: str, short: dict) -> None:
        super().__init__(message)
        self.short = short

    def __reduce__(self):
        return type(self), (str(self), self.short), self.__dict__


class MessageError(ValueError):
    """A message or its dictionary form was refused before anything was sent.

    The text starts with the path of the member (``"f6"``, ``"entries[2].f1"``, ``"input"`` for
    the whole value); :attr:`path` holds that path on its own.
    """

    def __init__(self, path: str, what: str) -> None:
        super().__init__(f"{path or 'input'}: {what}")
        self.path = path
        self.what = what

    def __reduce__(self):
        return type(self), (self.path, self.what), self.__dict__


class NoSamplesWarning(UserWarning):
    """A stream delivered no sample during a ``Stream.read(seconds=...)``.

    The read still returns, with an empty array for that stream; turn the warning into an error
    with ``warnings.simplefilter("error", pelkqelta.NoSamplesWarning)``.
    """


class GapWarning(UserWarning):
    """Samples are missing from a stream: the hub's sequence numbers or timestamps skipped
    them (a packet it did not send), or they were dropped here (:class:`DroppedSamplesWarning`).

    The text names the stream, the connection and the size; :attr:`stream`,
    :attr:`connection` and :attr:`samples` hold them, and the read's ``gaps`` say where.
    """

    def __init__(self, message: str, stream=None, connection: int = 0, samples: int = 0) -> None:
        super().__init__(message)
        self.stream = stream
        self.connection = connection
        self.samples = samples

    def __reduce__(self):
        return type(self), (str(self), self.stream, self.connection, self.samples), self.__dict__


class DroppedSamplesWarning(GapWarning):
    """A stream's buffer reached its limit (``Stream.max_buffered``) before a read took the
    samples, so the oldest were dropped; the read shows where as a gap."""

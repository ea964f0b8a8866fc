"""The hub calls that Hub and Session share, built from the extension's list of them: each call
turns messages into structure bytes and back, so the Python methods cannot drift from what the
extension binds."""

from __future__ import annotations

import inspect
from typing import Any, Callable, Iterable, TypeVar

from . import _pelkqelta
from . import messages as m
from ._updates import SettingsUpdates, add_updates
from .streams import Stream, StreamLike

M = TypeVar("M", bound="m.Message")


def _message(cls: type, value: Any, what: str) -> Any:
    if isinstance(value, cls):
        return value
    if isinstance(value, dict):
        return cls.from_dict(value)
    raise TypeError(f"{what} takes a {cls.__name__} or its dict form, not {type(value).__name__}")


def _write(name: str, cls: type, argument: str, annotation: str) -> Callable:
    """A write taking its message as `argument`, by position or by keyword."""
    signature = inspect.Signature(
        [
            inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            inspect.Parameter(argument, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                              annotation=annotation),
        ],
        return_annotation="None",
    )

    def write(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        self, value = bound.arguments["self"], bound.arguments[argument]
        getattr(self._core, name)(_message(cls, value, name)._pack())

    write.__signature__ = signature
    write.__annotations__ = {argument: annotation, "return": "None"}
    return write


def _method(
    name: str, kind: str, message: str, argument: str, summary: str, read_back: str
) -> tuple[str, Callable]:
    """The Python method for one call of the extension's list."""
    if kind == "get":
        public = name[len("get_"):]
        if message == "DeviceInfo":  # the record is handed over as it came

            def read(self):
                return getattr(self._core, name)()

        else:
            cls = getattr(m, message)

            def read(self):
                return cls._unpack(getattr(self._core, name)())

        read.__annotations__ = {"return": "bytes" if message == "DeviceInfo" else message}
        method = read
    elif kind == "set":
        public = name
        method = _write(name, getattr(m, message), argument, f"{message} | dict")
    else:
        public = name

        def run(self):
            getattr(self._core, name)()

        run.__annotations__ = {"return": "None"}
        method = run
    method.__name__ = method.__qualname__ = public
    method.__doc__ = summary if kind != "set" else f"{summary} Takes a {message} or its dict form."
    return public, method


class HubCalls(SettingsUpdates):
    """Every call of the hub. Failing calls raise HubError (HubTimeoutError when the hub does
    not answer within 3 s); messages are checked before anything is sent (MessageError)."""

    _core: Any

    def stream(
        self, streams: Iterable[StreamLike], start: bool = True, select: bool = False
    ) -> Stream:
        """Registers `streams` and starts streaming; use it in a ``with`` block::

            with hub.stream([(0, 0), (4, 1)]) as s:
                data = s.read(seconds=2.0)   # {StreamId(0, 0): array (n, 2), ...}

        With ``start=False`` only the registration is made (start streaming yourself). With
        ``select=True`` the hub's channel selection is first set to exactly these streams, so
        the hub sends them and no others. One Stream per hub or session is open at a time:
        opening a second one raises RuntimeError.
        """
        for flag, value in (("start", start), ("select", select)):
            if not isinstance(value, bool):
                raise TypeError(f"{flag} must be True or False, not {type(value).__name__}")
        return Stream(self._core, streams, start, select, self.host)


for _entry in _pelkqelta.calls:
    _public, _function = _method(*_entry)
    setattr(HubCalls, _public, _function)
del _entry, _public, _function
add_updates(SettingsUpdates, _pelkqelta.calls)

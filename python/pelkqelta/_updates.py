"""Read, change, write back: the settings that can be read are updated member by member."""

from __future__ import annotations

from typing import Any, Callable, Iterable

from . import _pelkqelta
from . import messages as m


def _changes(changes: Any, members: dict, what: str) -> dict:
    if changes is None:
        return members
    if not isinstance(changes, dict):
        raise TypeError(f"{what} takes a dict of changes, not {type(changes).__name__}")
    return {**changes, **members}


class SettingsUpdates:
    """An ``update_<settings>`` for every write whose settings a read returns
    (``update_config`` for ``config()`` and ``set_config()``, and so on).

    Each reads the current settings, reads the members given over them and writes the result
    back, as ``qelta ... set --merge`` does: every member not given is written back exactly as
    it was read, bit for bit (NaN included). Entries merge element by element
    (``entries=[{}, {"f2": 0.5}]`` changes f2 of entry 1 only); entries past the current ones
    are added with their left-out members zero. The changes are checked before the hub is
    contacted (:class:`MessageError`). Another program may change the settings between the read
    and the write.
    """

    _core: Any

    def _update(self, cls: type[m.Message], read: str, write: str, what: str, changes: Any,
                members: dict) -> Any:
        given = _changes(changes, members, what)
        _pelkqelta.message_bytes(cls._type, given)  # refuse bad changes before any call
        current = getattr(self._core, read)()
        merged = _pelkqelta.merge_message_bytes(cls._type, current, given)
        getattr(self._core, write)(merged)
        return cls._unpack(merged)


def _update_method(write: str, message: str, read: str) -> tuple[str, Callable]:
    """The update of the settings that `write` writes and `read` reads back."""
    public = "update_" + read[len("get_"):]
    cls = getattr(m, message)

    def update(self, changes: dict | None = None, /, **members: Any):
        return self._update(cls, read, write, public, changes, members)

    update.__name__ = update.__qualname__ = public
    update.__annotations__ = {"changes": "dict | None", "members": "Any", "return": message}
    update.__doc__ = (
        f"Changes the members given of what ``{public[len('update_'):]}()`` reads (keywords, or a "
        f"dict in the JSON form; keywords win), writes the result with ``{write}()`` and returns "
        f"the {message} written."
    )
    return public, update


def add_updates(cls: type, calls: Iterable[tuple]) -> None:
    """Adds to `cls` the update of every write of the extension's list that has a read back."""
    for name, kind, message, _argument, _summary, read_back in calls:
        if kind == "set" and read_back:
            public, method = _update_method(name, message, read_back)
            setattr(cls, public, method)

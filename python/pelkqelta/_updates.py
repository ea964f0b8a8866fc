"""Read, change, write back: the settings that can be read are updated member by member."""

from __future__ import annotations

from typing import Any

from . import _pelkqelta
from . import messages as m


def _changes(changes: Any, members: dict, what: str) -> dict:
    if changes is None:
        return members
    if not isinstance(changes, dict):
        raise TypeError(f"{what} takes a dict of changes, not {type(changes).__name__}")
    return {**changes, **members}


class SettingsUpdates:
    """``update_config``, ``update_dsp_parameters`` and ``update_filterblock_settings``.

    Each reads the current settings, reads the members given over them and writes the result
    back, as ``qelta ... set --merge`` does: every member not given is written back exactly as
    it was read, bit for bit (NaN included). Entries merge element by element
    (``entries=[{}, {"f2": 0.5}]`` changes f2 of entry 1 only); entries past the current ones
    are added with their left-out members zero. The changes are checked before the hub is
    contacted (:class:`MessageError`). Another program may change the settings between the read
    and the write.
    """

    _core: Any

    def _update(self, cls: type[m.Message], call: str, changes: Any, members: dict) -> Any:
        given = _changes(changes, members, f"update_{call}")
        _pelkqelta.message_bytes(cls._type, given)  # refuse bad changes before any call
        current = getattr(self._core, f"get_{call}")()
        merged = _pelkqelta.merge_message_bytes(cls._type, current, given)
        getattr(self._core, f"set_{call}")(merged)
        return cls._unpack(merged)

    def update_config(self, changes: dict | None = None, /, **members: Any) -> m.Config:
        """Changes the configuration's members given (``update_config(f3=2.5)``, or a dict in
        the JSON form) and returns the configuration written."""
        return self._update(m.Config, "config", changes, members)

    def update_dsp_parameters(
        self, changes: dict | None = None, /, **members: Any
    ) -> m.DspParameters:
        """Changes the DSP parameters given (``entries=[{"f1": 3}]``) and returns those written."""
        return self._update(m.DspParameters, "dsp_parameters", changes, members)

    def update_filterblock_settings(
        self, changes: dict | None = None, /, **members: Any
    ) -> m.FilterblockSettings:
        """Changes the filter-block settings given and returns those written."""
        return self._update(m.FilterblockSettings, "filterblock_settings", changes, members)

"""The settings the page can read and, with --control, change: in the JSON form of ``qelta
config get/set``, checked by the same code and refused in the same words."""

from __future__ import annotations

from .. import _pelkqelta
from .. import messages as m
from ..errors import HubError, MessageError
from ..session import Session

# name on the page: the write call of the setting
WRITES = {
    "config": "set_config",
    "dsp": "set_dsp_parameters",
    "filterblocks": "set_filterblock_settings",
    "channels": "select_channels",
}


def _described(write: str) -> tuple[type, str | None, str]:
    """(message class, read call or None when the hub cannot read it back, write call), from
    the extension's list of calls."""
    for name, _kind, message, _argument, _summary, read_back in _pelkqelta.calls:
        if name == write:
            return getattr(m, message), read_back[len("get_"):] or None, write
    raise LookupError(f"no hub call {write}")


SETTINGS = {page: _described(write) for page, write in WRITES.items()}
COMMANDS = {"start": "start_streaming", "stop": "stop_streaming"}
NO_CONTROL = "refused: the view was started without --control, so it changes no hub"


class Refused(Exception):
    """A request the view turns down; its text is shown on the page."""


def _setting(what: object):
    if what not in SETTINGS:
        raise Refused(f"unknown setting {what!r} (known: {', '.join(SETTINGS)})")
    return SETTINGS[what]


def read(session: Session, what: str) -> str:
    """The hub's current setting as JSON text (an empty selection for the channels, which the
    hub cannot report)."""
    cls, getter, _ = _setting(what)
    if getter is None:
        return cls().to_json()
    return getattr(session, getter)().to_json()


def check(what: str, text: object) -> str:
    """The setting `text` stands for, as ``qelta ... get`` would print it; raises Refused with
    the command-line tool's text (without its ``qelta:`` prefix) when it is not one."""
    cls, _, _ = _setting(what)
    if not isinstance(text, str):
        raise Refused("input: the setting must be given as JSON text")
    try:
        return cls.from_json(text).to_json()
    except MessageError as error:
        raise Refused(_as_the_tool_says(str(error))) from None


def _as_the_tool_says(text: str) -> str:
    """The package names text that is no JSON at all "input: invalid JSON: ..."; the tool says
    only "invalid JSON: ...", and the page repeats the tool."""
    unparsed = "input: invalid JSON: "
    return text[len("input: "):] if text.startswith(unparsed) else text


def write(session: Session, what: str, text: str) -> str:
    """Checks and sends the setting; returns what the hub holds afterwards (as JSON text), or
    what was sent when the hub cannot be read back. Raises Refused or HubError."""
    checked = check(what, text)
    cls, getter, setter = _setting(what)
    getattr(session, setter)(cls.from_json(checked))
    return checked if getter is None else getattr(session, getter)().to_json()


def command(session: Session, what: str) -> None:
    if what not in COMMANDS:
        raise Refused(f"unknown command {what!r} (known: {', '.join(COMMANDS)})")
    getattr(session, COMMANDS[what])()


__all__ = ["SETTINGS", "COMMANDS", "NO_CONTROL", "Refused", "read", "check", "write", "command",
           "HubError"]

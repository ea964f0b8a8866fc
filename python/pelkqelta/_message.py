"""The base class of every message: members from a declared list, checked on every assignment."""

from __future__ import annotations

import json
from typing import Any, TypeVar

from ._fields import Choice, Kind, aligned, type_name
from ._json_text import json_text
from .errors import MessageError

M = TypeVar("M", bound="Message")


def _path(prefix: str, name: str) -> str:
    return f"{prefix}.{name}" if prefix else name


class Message:
    """A message of the hub: members ``f1``, ``f2``, ... as attributes.

    Construct with keyword arguments (members left out are zero, empty or absent)::

        Config(f1=5, f2=True, f6="abc")
        SensorControl(f1=3, f5=SensorControlF5(f1=[1, 2]))

    Every assignment is checked and refused with :class:`MessageError` naming the member;
    the whole message is checked again before it is sent, so lists changed in place are covered
    too. A choice group (a C union) appears as its members' attributes, all ``None`` except the
    one in use; assigning one member clears the others, and :attr:`choice` names the member in
    use. An optional sub-message is ``None`` when absent.

    :meth:`to_dict` and :meth:`from_dict` use exactly the JSON form of the ``qelta`` tool, so a
    file written by ``qelta config get`` loads with ``Config.from_json(text)`` and the reverse.
    """

    # Declared by each subclass: (name, Kind) pairs, and ("choice", Choice) for a union group,
    # in the order of the C structure.
    _fields: tuple = ()
    _size = 0
    _align = 1
    _layout: list = []  # (name, kind or Choice, lead offset, body offset)
    _kinds: dict = {}  # attribute name -> Kind
    _choice: Choice | None = None
    _json_members: tuple = ()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        offset, alignment, layout, kinds = 0, 1, [], {}
        for name, kind in cls._fields:
            if hasattr(kind, "lead_size"):
                # A count, flag or tag member followed by the array, message or union it governs,
                # each at its own alignment as in the C structure.
                lead = aligned(offset, kind.lead_align)
                body = aligned(lead + kind.lead_size, kind.body_align)
                offset = body + kind.body_size
                alignment = max(alignment, kind.lead_align, kind.body_align)
            else:
                lead = body = aligned(offset, kind.align)
                offset = body + kind.size
                alignment = max(alignment, kind.align)
            layout.append((name, kind, lead, body))
            if isinstance(kind, Choice):
                cls._choice = kind
                for member, _, member_kind in kind.members:
                    kinds[member] = member_kind
            else:
                kinds[name] = kind
        cls._layout = layout
        cls._kinds = kinds
        cls._align = alignment
        cls._size = aligned(offset, alignment)
        cls._json_members = tuple(name for name, _ in cls._fields)

    def __init__(self, **members: Any) -> None:
        for name, kind in self._kinds.items():
            object.__setattr__(self, name, None if self._is_choice(name) else kind.zero())
        chosen = [name for name, value in members.items() if self._is_choice(name) and value is not None]
        if len(chosen) > 1:
            raise MessageError("choice", self._exactly_one())
        for name, value in members.items():
            setattr(self, name, value)

    @classmethod
    def _is_choice(cls, name: str) -> bool:
        return cls._choice is not None and name in cls._choice.names

    @classmethod
    def _exactly_one(cls) -> str:
        return "must hold exactly one of " + ", ".join(cls._choice.names)

    def __setattr__(self, name: str, value: Any) -> None:
        kind = self._kinds.get(name)
        if kind is None:
            known = ", ".join(self._kinds)
            raise AttributeError(f"{type(self).__name__} has no member {name!r} (known: {known})")
        if self._is_choice(name):
            if value is not None:
                value = kind.check(value, _path("choice", name))
                for other in self._choice.names:
                    object.__setattr__(self, other, None)
        else:
            value = kind.check(value, name)
        object.__setattr__(self, name, value)

    @property
    def choice(self) -> str | None:
        """The name of the choice member in use (``"f3"``), or ``None``."""
        if self._choice is None:
            return None
        return next((n for n in self._choice.names if getattr(self, n) is not None), None)

    def _check_all(self, prefix: str = "") -> None:
        """Checks every member again, naming the full path of the first one refused."""
        for name, kind in self._kinds.items():
            value = getattr(self, name)
            if self._is_choice(name):
                if value is None:
                    continue
                path = _path(_path(prefix, "choice"), name)
            else:
                path = _path(prefix, name)
            object.__setattr__(self, name, kind.check(value, path))
        if self._choice is not None:
            chosen = [n for n in self._choice.names if getattr(self, n) is not None]
            if len(chosen) > 1:
                raise MessageError(_path(prefix, "choice"), self._exactly_one())

    # ---- JSON form ---------------------------------------------------------------------------

    def to_dict(self) -> dict:
        """The message in the ``qelta`` tool's JSON form (plain dicts, lists, numbers, strings)."""
        out: dict = {}
        for name, kind, _, _ in self._layout:
            if isinstance(kind, Choice):
                chosen = self.choice
                if chosen is not None:
                    member = kind.kind_of(chosen)
                    out["choice"] = {chosen: member.to_json(getattr(self, chosen))}
                continue
            value = getattr(self, name)
            if value is None:
                continue  # an absent optional sub-message is left out
            out[name] = kind.to_json(value)
        return out

    @classmethod
    def from_dict(cls: type[M], value: Any) -> M:
        """Reads the ``qelta`` tool's JSON form; members left out are zero.

        Refuses unknown members, values of the wrong type or out of range, texts too long and
        too many entries with :class:`MessageError`, in the tool's words.
        """
        return cls._from_json(value, "")

    @classmethod
    def _from_json(cls: type[M], value: Any, prefix: str) -> M:
        if not isinstance(value, dict):
            raise MessageError(prefix, f"must be a JSON object, not {type_name(value)}")
        for key in value:
            if key not in cls._json_members:
                known = ", ".join(cls._json_members) or "none"
                raise MessageError(_path(prefix, str(key)), f"unknown field (known: {known})")
        message = cls()
        for name, kind, _, _ in cls._layout:
            if name not in value:
                continue
            if isinstance(kind, Choice):
                cls._read_choice(message, kind, value[name], _path(prefix, name))
            else:
                object.__setattr__(message, name, kind.check(value[name], _path(prefix, name)))
        return message

    @classmethod
    def _read_choice(cls, message: "Message", choice: Choice, value: Any, path: str) -> None:
        if not isinstance(value, dict):
            raise MessageError(path, f"must be a JSON object, not {type_name(value)}")
        for key in value:
            if key not in choice.names:
                raise MessageError(
                    _path(path, str(key)), f"unknown field (known: {', '.join(choice.names)})"
                )
        if len(value) != 1:
            raise MessageError(path, cls._exactly_one())
        (name, member), = value.items()
        object.__setattr__(message, name, choice.kind_of(name).check(member, _path(path, name)))

    def to_json(self) -> str:
        """JSON text as ``qelta ... get`` prints it (two-space indent, no final newline)."""
        return json_text(self.to_dict())

    @classmethod
    def from_json(cls: type[M], text: str | bytes) -> M:
        """Parses JSON text and reads it with :meth:`from_dict`."""
        try:
            value = json.loads(text)
        except json.JSONDecodeError as error:
            raise MessageError("", f"invalid JSON: {error}") from None
        return cls.from_dict(value)

    # ---- C structure ---------------------------------------------------------------------------

    def _pack(self) -> bytes:
        """The C structure's bytes, after checking every member again."""
        self._check_all()
        buffer = bytearray(self._size)
        self._pack_into(buffer, 0)
        return bytes(buffer)

    def _pack_into(self, buffer: bytearray, offset: int) -> None:
        for name, kind, lead, body in self._layout:
            lead, body = offset + lead, offset + body
            if isinstance(kind, Choice):
                chosen = self.choice
                if chosen is not None:
                    tag = next(t for n, t, _ in kind.members if n == chosen)
                    buffer[lead : lead + 2] = tag.to_bytes(2, "little")
                    kind.kind_of(chosen).pack(buffer, body, getattr(self, chosen))
            elif hasattr(kind, "lead_size"):
                kind.pack(buffer, lead, body, getattr(self, name))
            else:
                kind.pack(buffer, body, getattr(self, name))

    @classmethod
    def _unpack(cls: type[M], data: bytes) -> M:
        if len(data) != cls._size:
            raise ValueError(f"{cls.__name__} takes {cls._size} bytes, not {len(data)}")
        return cls._unpack_from(data, 0)

    @classmethod
    def _unpack_from(cls: type[M], buffer: bytes, offset: int) -> M:
        message = cls()
        for name, kind, lead, body in cls._layout:
            lead, body = offset + lead, offset + body
            if isinstance(kind, Choice):
                # A tag that names no member (the C structure allows any) reads as none in use.
                tag = int.from_bytes(buffer[lead : lead + 2], "little")
                for member, member_tag, member_kind in kind.members:
                    if member_tag == tag:
                        object.__setattr__(message, member, member_kind.unpack(buffer, body))
            elif hasattr(kind, "lead_size"):
                object.__setattr__(message, name, kind.unpack(buffer, lead, body))
            else:
                object.__setattr__(message, name, kind.unpack(buffer, body))
        return message

    # ---- Python conveniences -------------------------------------------------------------------

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return all(getattr(self, n) == getattr(other, n) for n in self._kinds)

    def __repr__(self) -> str:
        shown = []
        for name in self._kinds:
            value = getattr(self, name)
            if self._is_choice(name) and value is None:
                continue
            shown.append(f"{name}={value!r}")
        return f"{type(self).__name__}({', '.join(shown)})"

    __hash__ = None  # messages are mutable

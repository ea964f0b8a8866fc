"""The base class of every message, and the classes made from the extension's description.

The structures of ``pelkqelta.h``, their JSON form and every check of a value belong to the
extension (the same code as the ``qelta`` tool's); this module only keeps the members as Python
attributes. An assignment reads the one member through that code and keeps the value it gives
back; packing reads all of them again, so lists and sub-messages changed in place are checked
too.
"""

from __future__ import annotations

from typing import Any, NamedTuple, TypeVar

from . import _pelkqelta as _core
from .errors import MessageError

M = TypeVar("M", bound="Message")


class _Member(NamedTuple):
    name: str
    kind: str  # unsigned, signed, real, boolean, text, array, message, optional, entries
    nested: type["Message"] | None  # the class of a message, optional or entries member
    in_choice: bool  # an alternative of the structure's choice


class Message:
    """A message of the hub: members ``f1``, ``f2``, ... as attributes.

    Construct with keyword arguments (members left out are zero, empty or absent)::

        Config(f1=5, f2=True, f6="abc")
        SensorControl(f1=3, f5=SensorControlF5(f1=[1, 2]))

    Every assignment is checked and refused with :class:`MessageError` naming the member, and
    the value kept is its normal form (a float member keeps the shortest decimal of its 32-bit
    float, a text ``str``, or ``bytes`` when not UTF-8, a sub-message a copy); the whole message
    is checked again before it is sent. A choice group (a C union) appears as its members'
    attributes, all ``None`` except the one in use; assigning one member clears the others, and
    :attr:`choice` names the member in use. An optional sub-message is ``None`` when absent.

    :meth:`to_dict` and :meth:`from_dict` use exactly the JSON form of the ``qelta`` tool, so a
    file written by ``qelta config get`` loads with ``Config.from_json(text)`` and the reverse.
    A float without a JSON number (NaN, an infinity) is ``{"bits": "7fc00000"}`` there: its 32
    bits, so every value survives the trip bit for bit. Two messages are equal when their C
    structures hold the same bytes.
    """

    _type = ""  # the C structure's name
    _size = 0
    _members: tuple[_Member, ...] = ()
    _by_name: dict[str, _Member] = {}
    _choice_names: tuple[str, ...] = ()
    _zero: dict = {}

    def __init__(self, **members: Any) -> None:
        self._set_values(self._zero)
        chosen = [n for n, v in members.items() if n in self._choice_names and v is not None]
        if len(chosen) > 1:
            raise MessageError("choice", self._exactly_one())
        for name, value in members.items():
            setattr(self, name, value)

    @classmethod
    def _exactly_one(cls) -> str:
        return "must hold exactly one of " + ", ".join(cls._choice_names)

    def __setattr__(self, name: str, value: Any) -> None:
        member = self._by_name.get(name)
        if member is None:
            known = ", ".join(self._by_name)
            raise AttributeError(f"{type(self).__name__} has no member {name!r} (known: {known})")
        if value is None and (member.in_choice or member.kind == "optional"):
            object.__setattr__(self, name, None)
            return
        given = {"choice": {name: value}} if member.in_choice else {name: value}
        values = _core.message_values(self._type, _core.message_bytes(self._type, given))
        if member.in_choice:
            for other in self._choice_names:
                object.__setattr__(self, other, None)
        object.__setattr__(self, name, self._python_value(member, values[name]))

    @property
    def choice(self) -> str | None:
        """The name of the choice member in use (``"f3"``), or ``None``."""
        return next((n for n in self._choice_names if getattr(self, n) is not None), None)

    # ---- Between attributes and the extension's values -------------------------------------

    @staticmethod
    def _python_value(member: _Member, value: Any) -> Any:
        if member.nested is None:
            return list(value) if isinstance(value, list) else value  # no list shared
        if value is None:
            return value
        if member.kind == "entries":
            return [member.nested._from_values(item) for item in value]
        return member.nested._from_values(value)

    def _set_values(self, values: dict) -> None:
        for member in self._members:
            object.__setattr__(self, member.name, self._python_value(member, values[member.name]))

    @classmethod
    def _from_values(cls: type[M], values: dict) -> M:
        message = cls.__new__(cls)
        message._set_values(values)
        return message

    def _input_form(self) -> dict:
        """The members in the shape of the JSON form, values as they are (the extension reads
        nested messages through their own _input_form)."""
        form: dict = {}
        chosen: dict = {}
        for member in self._members:
            value = getattr(self, member.name)
            if member.in_choice:
                if value is not None:
                    chosen[member.name] = value
            elif value is not None or member.kind != "optional":
                form[member.name] = value
        if chosen:
            form["choice"] = chosen
        return form

    # ---- JSON form ---------------------------------------------------------------------------

    def to_dict(self) -> dict:
        """The message in the ``qelta`` tool's JSON form (plain dicts, lists, numbers, strings)."""
        return _core.message_dict(self._type, self._pack())

    @classmethod
    def from_dict(cls: type[M], value: Any) -> M:
        """Reads the ``qelta`` tool's JSON form; members left out are zero.

        Refuses unknown members, values of the wrong type or out of range, texts too long and
        too many entries with :class:`MessageError`, in the tool's words.
        """
        return cls._unpack(_core.message_bytes(cls._type, value))

    def to_json(self) -> str:
        """JSON text as ``qelta ... get`` prints it (two-space indent, no final newline)."""
        return _core.message_json_text(self._type, self._pack())

    @classmethod
    def from_json(cls: type[M], text: str | bytes) -> M:
        """Parses JSON text (as ``qelta ... set`` does) and reads it as :meth:`from_dict`.

        Text of more than 1 MiB (1048576 bytes) is refused with :class:`MessageError`, as is a
        member the message does not have, at the first one.
        """
        if isinstance(text, str):
            text = text.encode("utf-8", "surrogatepass")
        return cls._unpack(_core.message_bytes_from_json(cls._type, bytes(text)))

    # ---- C structure ---------------------------------------------------------------------------

    def _pack(self) -> bytes:
        """The C structure's bytes, after checking every member again."""
        return _core.message_bytes(self._type, self._input_form())

    @classmethod
    def _unpack(cls: type[M], data: bytes) -> M:
        return cls._from_values(_core.message_values(cls._type, bytes(data)))

    # ---- Python conveniences -------------------------------------------------------------------

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._pack() == other._pack()

    def __repr__(self) -> str:
        shown = []
        for member in self._members:
            value = getattr(self, member.name)
            if member.in_choice and value is None:
                continue
            shown.append(f"{member.name}={value!r}")
        return f"{type(self).__name__}({', '.join(shown)})"

    __hash__ = None  # messages are mutable


def _describe(member: dict) -> str:
    """How the documentation names a member's values."""
    kind = member["kind"]
    if kind == "unsigned":
        return f"0..{(1 << 8 * member['width']) - 1}"
    if kind == "signed":
        return "signed 32-bit"
    if kind == "real":
        return "float"
    if kind == "boolean":
        return "bool"
    if kind == "text":
        return f"text of at most {member['count'] - 1} bytes"
    if kind == "array":
        return f"{member['count']} values of 0..{(1 << 8 * member['width']) - 1}"
    if kind == "optional":
        return f"{member['type']} or None"
    if kind == "entries":
        return f"list of at most {member['count']} {member['type']}"
    return member["type"]


def message_classes(module: str, notes: dict[str, str]) -> dict[str, type[Message]]:
    """One Message subclass per structure the extension describes, named after it."""
    classes: dict[str, type[Message]] = {}
    for described in _core.message_types():
        members: list[_Member] = []
        parts: list[str] = []
        for member in described["members"]:
            if member["kind"] == "choice":
                alternatives = member["alternatives"]
                for alternative in alternatives:
                    nested = classes.get(alternative["type"]) if alternative["type"] else None
                    members.append(_Member(alternative["name"], alternative["kind"], nested, True))
                listed = ", ".join(f"{a['name']} ({_describe(a)})" for a in alternatives)
                parts.append(f"a choice of at most one of {listed}")
            else:
                nested = classes.get(member["type"]) if member["type"] else None
                members.append(_Member(member["name"], member["kind"], nested, False))
                parts.append(f"{member['name']} ({_describe(member)})")
        name = described["name"]
        doc = f"The structure {name} of pelkqelta.h ({described['size']} bytes): {', '.join(parts)}."
        if name in notes:
            doc += "\n\n" + notes[name]
        cls = type(
            name,
            (Message,),
            {
                "__doc__": doc,
                "__module__": module,
                "__qualname__": name,
                "_type": name,
                "_size": described["size"],
                "_members": tuple(members),
                "_by_name": {m.name: m for m in members},
                "_choice_names": tuple(m.name for m in members if m.in_choice),
            },
        )
        cls._zero = _core.message_values(name, bytes(described["size"]))
        classes[name] = cls
    return classes

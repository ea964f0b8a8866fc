"""Member kinds of the message classes: checking, the JSON form, and the C structure layout.

Each kind knows three things about one member: which Python values it accepts (and their one
normal form), how the value reads and writes in the JSON form of the ``qelta`` tool, and where its
bytes lie in the C structure of ``pelkqelta.h`` (size, alignment, packing). The message classes
are declared as lists of these kinds, so the checks, the dictionaries and the bytes handed to the
library all come from one description.

Checks accept exactly what the command-line tool accepts in its JSON input (numbers, booleans,
strings, lists, dicts, ``None`` for nothing) and raise :class:`MessageError` with the tool's
words; the Python forms (message objects, ``bytes`` for texts, tuples for lists) are accepted
too.
"""

from __future__ import annotations

import json
import math
import numbers
import struct
from typing import Any, Callable

from .errors import MessageError

FLOAT_MAX = 3.4028234663852886e38


def type_name(value: Any) -> str:
    """The JSON type of `value` in the words of the tool's messages ("a number", "an array")."""
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, numbers.Number):
        return "a number"
    if isinstance(value, (list, tuple)):
        return "an array"
    if isinstance(value, dict):
        return "an object"
    if value is None:
        return "null"
    if isinstance(value, str):
        return "a string"
    return f"a {type(value).__name__}"


def number_text(value: Any) -> str:
    """A number as JSON writes it: 256, -1, 1.5, 1e+39."""
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return json.dumps(float(value))


def shortest_float(value: float) -> float:
    """The shortest decimal that reads back as the same 32-bit float, as a Python float.

    So 0.1 stays 0.1 after a trip through a float member, rather than 0.10000000149011612, and
    the JSON form prints what the tool prints.
    """
    if not math.isfinite(value):
        return value
    single = struct.unpack("<f", struct.pack("<f", value))[0]
    for digits in range(1, 10):
        text = f"{single:.{digits}g}"
        if struct.unpack("<f", struct.pack("<f", float(text)))[0] == single:
            return float(text)
    return single


class Kind:
    """One member kind. Subclasses set size, align and the five operations."""

    size = 0
    align = 1

    def zero(self) -> Any:
        raise NotImplementedError

    def check(self, value: Any, path: str) -> Any:
        """Returns the normal form of `value`, or raises MessageError naming `path`."""
        raise NotImplementedError

    def to_json(self, value: Any) -> Any:
        return value

    def pack(self, buffer: bytearray, offset: int, value: Any) -> None:
        raise NotImplementedError

    def unpack(self, buffer: bytes, offset: int) -> Any:
        raise NotImplementedError


class Unsigned(Kind):
    """An unsigned integer member of 1, 2 or 4 bytes."""

    def __init__(self, width: int) -> None:
        self.size = self.align = width
        self.maximum = (1 << (8 * width)) - 1
        self.format = {1: "<B", 2: "<H", 4: "<I"}[width]

    def zero(self) -> int:
        return 0

    def check(self, value: Any, path: str) -> int:
        span = f"(0..{self.maximum})"
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise MessageError(path, f"must be a whole number {span}, not {type_name(value)}")
        if not isinstance(value, numbers.Integral):
            raise MessageError(path, f"{number_text(value)} is not a whole number {span}")
        if not 0 <= int(value) <= self.maximum:
            raise MessageError(path, f"{int(value)} is out of range {span}")
        return int(value)

    def pack(self, buffer: bytearray, offset: int, value: int) -> None:
        struct.pack_into(self.format, buffer, offset, value)

    def unpack(self, buffer: bytes, offset: int) -> int:
        return struct.unpack_from(self.format, buffer, offset)[0]


class Signed32(Kind):
    """A signed 32-bit integer member."""

    size = align = 4

    def zero(self) -> int:
        return 0

    def check(self, value: Any, path: str) -> int:
        span = "(-2147483648..2147483647)"
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise MessageError(path, f"must be a whole number {span}, not {type_name(value)}")
        if not isinstance(value, numbers.Integral):
            raise MessageError(path, f"{number_text(value)} is not a whole number {span}")
        if not -(1 << 31) <= int(value) < (1 << 31):
            raise MessageError(path, f"{int(value)} is out of range {span}")
        return int(value)

    def pack(self, buffer: bytearray, offset: int, value: int) -> None:
        struct.pack_into("<i", buffer, offset, value)

    def unpack(self, buffer: bytes, offset: int) -> int:
        return struct.unpack_from("<i", buffer, offset)[0]


class Float32(Kind):
    """A 32-bit float member; values are kept as the shortest decimal of the float."""

    size = align = 4

    def zero(self) -> float:
        return 0.0

    def check(self, value: Any, path: str) -> float:
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise MessageError(path, f"must be a number, not {type_name(value)}")
        if abs(float(value)) > FLOAT_MAX:
            raise MessageError(path, f"{number_text(value)} is out of range of a float")
        return shortest_float(float(value))

    def to_json(self, value: float) -> Any:
        # JSON has no NaN or infinity; the tool writes them as null.
        return value if math.isfinite(value) else None

    def pack(self, buffer: bytearray, offset: int, value: float) -> None:
        struct.pack_into("<f", buffer, offset, value)

    def unpack(self, buffer: bytes, offset: int) -> float:
        return shortest_float(struct.unpack_from("<f", buffer, offset)[0])


class Boolean(Kind):
    """A one-byte boolean member."""

    size = align = 1

    def zero(self) -> bool:
        return False

    def check(self, value: Any, path: str) -> bool:
        if not isinstance(value, bool):
            raise MessageError(path, f"must be true or false, not {type_name(value)}")
        return value

    def pack(self, buffer: bytearray, offset: int, value: bool) -> None:
        buffer[offset] = 1 if value else 0

    def unpack(self, buffer: bytes, offset: int) -> bool:
        return buffer[offset] != 0


class Text(Kind):
    """A NUL-terminated text member of `capacity` bytes, terminator included.

    The value is a ``str`` when its bytes are valid UTF-8 and ``bytes`` otherwise. In JSON a text
    is a string, or ``{"hex": "6162"}`` for bytes that are not UTF-8; both forms are read.
    """

    def __init__(self, capacity: int) -> None:
        self.size = capacity
        self.capacity = capacity

    def zero(self) -> str:
        return ""

    def check(self, value: Any, path: str) -> str | bytes:
        if isinstance(value, str):
            data = value.encode("utf-8", "surrogateescape")
        elif isinstance(value, (bytes, bytearray)):
            data = bytes(value)
        elif isinstance(value, dict):
            data = self._hex_bytes(value, path)
        else:
            raise MessageError(
                path, f'must be a string or {{"hex": "..."}}, not {type_name(value)}'
            )
        if len(data) > self.capacity - 1:
            raise MessageError(
                path, f"text of {len(data)} bytes is longer than {self.capacity - 1}"
            )
        if b"\0" in data:
            raise MessageError(path, "text contains a NUL character")
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            return data

    @staticmethod
    def _hex_bytes(value: dict, path: str) -> bytes:
        unknown = [key for key in value if key != "hex"]
        if unknown:
            raise MessageError(f"{path}.{unknown[0]}", "unknown field (known: hex)")
        if "hex" not in value:
            raise MessageError(path, "a text given as an object needs its hex member")
        digits = value["hex"]
        if not isinstance(digits, str):
            raise MessageError(
                f"{path}.hex", f"must be a string of hex digits, not {type_name(digits)}"
            )
        if len(digits) % 2 != 0:
            raise MessageError(f"{path}.hex", f"odd number of hex digits ({len(digits)})")
        for at in range(0, len(digits), 2):
            pair = digits[at : at + 2]
            if any(c not in "0123456789abcdefABCDEF" for c in pair):
                raise MessageError(
                    f"{path}.hex", f'"{pair}" at offset {at} is not two hex digits'
                )
        return bytes.fromhex(digits)

    def to_json(self, value: str | bytes) -> Any:
        return value if isinstance(value, str) else {"hex": value.hex()}

    def pack(self, buffer: bytearray, offset: int, value: str | bytes) -> None:
        data = value.encode("utf-8") if isinstance(value, str) else value
        buffer[offset : offset + len(data)] = data

    def unpack(self, buffer: bytes, offset: int) -> str | bytes:
        raw = bytes(buffer[offset : offset + self.capacity])
        data = raw.split(b"\0", 1)[0]
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            return data


class FixedArray(Kind):
    """An array member that always holds exactly `count` elements of `element`."""

    def __init__(self, element: Kind, count: int) -> None:
        self.element = element
        self.count = count
        self.size = element.size * count
        self.align = element.align

    def zero(self) -> list:
        return [self.element.zero() for _ in range(self.count)]

    def check(self, value: Any, path: str) -> list:
        if not isinstance(value, (list, tuple)):
            raise MessageError(path, f"must be an array, not {type_name(value)}")
        if len(value) != self.count:
            raise MessageError(
                path, f"must have exactly {self.count} elements, not {len(value)}"
            )
        return [self.element.check(item, f"{path}[{i}]") for i, item in enumerate(value)]

    def to_json(self, value: list) -> list:
        return [self.element.to_json(item) for item in value]

    def pack(self, buffer: bytearray, offset: int, value: list) -> None:
        for i, item in enumerate(value):
            self.element.pack(buffer, offset + i * self.element.size, item)

    def unpack(self, buffer: bytes, offset: int) -> list:
        return [
            self.element.unpack(buffer, offset + i * self.element.size) for i in range(self.count)
        ]


class Nested(Kind):
    """A member that is a message of its own (a choice member such as SensorControl.f4)."""

    def __init__(self, message_class: Callable[[], Any]) -> None:
        self.message_class = message_class
        self.size = message_class._size
        self.align = message_class._align

    def zero(self) -> Any:
        return self.message_class()

    def check(self, value: Any, path: str) -> Any:
        if isinstance(value, self.message_class):
            value._check_all(path)
            return value
        return self.message_class._from_json(value, path)

    def to_json(self, value: Any) -> dict:
        return value.to_dict()

    def pack(self, buffer: bytearray, offset: int, value: Any) -> None:
        value._pack_into(buffer, offset)

    def unpack(self, buffer: bytes, offset: int) -> Any:
        return self.message_class._unpack_from(buffer, offset)


def aligned(offset: int, alignment: int) -> int:
    return (offset + alignment - 1) // alignment * alignment


class Optional(Kind):
    """A sub-message with a presence flag (``has_fN`` in C): ``None`` when absent.

    Laid out as the one-byte flag, then the message at its own alignment (two C members, read
    and written together).
    """

    def __init__(self, message_class: Any) -> None:
        self.nested = Nested(message_class)
        self.lead_size, self.lead_align = 1, 1
        self.body_size, self.body_align = self.nested.size, self.nested.align

    def zero(self) -> None:
        return None

    def check(self, value: Any, path: str) -> Any:
        return None if value is None else self.nested.check(value, path)

    def to_json(self, value: Any) -> dict:
        return value.to_dict()

    def pack(self, buffer: bytearray, lead: int, body: int, value: Any) -> None:
        if value is not None:
            buffer[lead] = 1
            self.nested.pack(buffer, body, value)

    def unpack(self, buffer: bytes, lead: int, body: int) -> Any:
        if buffer[lead] == 0:
            return None
        return self.nested.unpack(buffer, body)


class Entries(Kind):
    """A repeated sub-message of up to `capacity` elements: a list of messages.

    Laid out as the 16-bit count (``entries_count``), then at its own alignment the array of
    `capacity` elements; elements past the count are written as zeros.
    """

    def __init__(self, message_class: Any, capacity: int) -> None:
        self.nested = Nested(message_class)
        self.capacity = capacity
        self.lead_size, self.lead_align = 2, 2
        self.body_size, self.body_align = self.nested.size * capacity, self.nested.align

    def zero(self) -> list:
        return []

    def check(self, value: Any, path: str) -> list:
        if not isinstance(value, (list, tuple)):
            raise MessageError(path, f"must be an array, not {type_name(value)}")
        if len(value) > self.capacity:
            raise MessageError(
                path, f"{len(value)} elements are more than the {self.capacity} it can hold"
            )
        return [self.nested.check(item, f"{path}[{i}]") for i, item in enumerate(value)]

    def to_json(self, value: list) -> list:
        return [item.to_dict() for item in value]

    def pack(self, buffer: bytearray, lead: int, body: int, value: list) -> None:
        struct.pack_into("<H", buffer, lead, len(value))
        for i, item in enumerate(value):
            self.nested.pack(buffer, body + i * self.nested.size, item)

    def unpack(self, buffer: bytes, lead: int, body: int) -> list:
        count = min(struct.unpack_from("<H", buffer, lead)[0], self.capacity)
        return [self.nested.unpack(buffer, body + i * self.nested.size) for i in range(count)]


class Choice:
    """A group of members of which at most one is in use (a C union with ``which_choice``).

    In Python each member is an attribute of the message, ``None`` unless it is the one in use;
    in JSON the group is the object ``"choice": {"f3": 7}``, left out when none is in use.
    Laid out as the 16-bit tag, then at its own alignment the union of the members.
    """

    def __init__(self, *members: tuple[str, int, Kind]) -> None:
        self.members = members  # (name, tag, kind)
        self.lead_size, self.lead_align = 2, 2
        self.body_align = max(kind.align for _, _, kind in members)
        self.body_size = aligned(max(kind.size for _, _, kind in members), self.body_align)
        self.names = [name for name, _, _ in members]

    def kind_of(self, name: str) -> Kind:
        return next(kind for member, _, kind in self.members if member == name)

"""The hub's messages as Python classes, mirroring the structures of ``pelkqelta.h``.

Members are named after the structures' members (``f1``, ``f2``, ...). Unsigned members take
``int`` values within their width, ``SensorControl.f2`` a signed 32-bit ``int``, float members a
``float``, booleans a ``bool``, texts a ``str`` (or ``bytes`` when not UTF-8); ``entries`` is a
list of entry messages; a choice group is a set of attributes of which at most one is not
``None``; an optional sub-message is ``None`` when absent. See :class:`Message` for the rules
and the JSON form.

Settings: :class:`Config`, :class:`DspParameters` (:class:`DspEntry`),
:class:`FilterblockSettings` (:class:`FilterBlock`), :class:`ChannelSelection`
(:class:`ChannelEntry`), :class:`SensorControl` (:class:`SensorControlF4`,
:class:`SensorControlF5`), :class:`LossStats`. Sensor information: :class:`SensorInfo` with its
:class:`SensorEntry` and the nested types named after the member where they occur.
"""

from __future__ import annotations

from ._fields import (
    Boolean,
    Choice,
    Entries,
    FixedArray,
    Float32,
    Nested,
    Optional,
    Signed32,
    Text,
    Unsigned,
)
from ._message import Message

U8, U16, U32 = Unsigned(1), Unsigned(2), Unsigned(4)
I32, F32, BOOL = Signed32(), Float32(), Boolean()

__all__ = [
    "Message",
    "Config",
    "DspEntry",
    "DspParameters",
    "FilterBlock",
    "FilterblockSettings",
    "ChannelEntry",
    "ChannelSelection",
    "SensorControlF4",
    "SensorControlF5",
    "SensorControl",
    "LossStats",
    "SensorEntryF3",
    "SensorEntryF4F1F3",
    "SensorEntryF4F1F8",
    "SensorEntryF4F1",
    "SensorEntryF4",
    "SensorEntryF5F4",
    "SensorEntryF5F5",
    "SensorEntryF5",
    "SensorEntry",
    "SensorInfo",
]


class Config(Message):
    """Configuration: f1 (0..255), f2 (bool), f3, f4, f5 (float), f6 (text of at most 31 bytes)."""

    f1: int
    f2: bool
    f3: float
    f4: float
    f5: float
    f6: str | bytes
    _fields = (("f1", U8), ("f2", BOOL), ("f3", F32), ("f4", F32), ("f5", F32), ("f6", Text(32)))


class DspEntry(Message):
    """One DSP parameter entry: f1 (0..255), f2, f3 (float), f4 (0..2**32-1)."""

    f1: int
    f2: float
    f3: float
    f4: int
    _fields = (("f1", U8), ("f2", F32), ("f3", F32), ("f4", U32))


class DspParameters(Message):
    """DSP parameters: ``entries``, a list of at most 4 :class:`DspEntry`."""

    entries: list[DspEntry]
    _fields = (("entries", Entries(DspEntry, 4)),)


class FilterBlock(Message):
    """One filter block: f1, f2 (0..255), f3, f4, f5 (float), f6, f7 (0..2**32-1)."""

    f1: int
    f2: int
    f3: float
    f4: float
    f5: float
    f6: int
    f7: int
    _fields = (
        ("f1", U8),
        ("f2", U8),
        ("f3", F32),
        ("f4", F32),
        ("f5", F32),
        ("f6", U32),
        ("f7", U32),
    )


class FilterblockSettings(Message):
    """Filter-block settings: ``entries``, a list of at most 12 :class:`FilterBlock`.

    The library refuses a set whose encoding exceeds 324 bytes (large f6/f7 values in all twelve
    blocks); that refusal is a :class:`HubError` from the set call.
    """

    entries: list[FilterBlock]
    _fields = (("entries", Entries(FilterBlock, 12)),)


class ChannelEntry(Message):
    """One channel-selection entry: f1 (0..255; the hub reads kind*4 + index), f2 (bool), f3."""

    f1: int
    f2: bool
    f3: int
    _fields = (("f1", U8), ("f2", BOOL), ("f3", U32))


class ChannelSelection(Message):
    """Channel selection: ``entries``, a list of at most 4 :class:`ChannelEntry`."""

    entries: list[ChannelEntry]
    _fields = (("entries", Entries(ChannelEntry, 4)),)


class SensorControlF4(Message):
    """Member f4 of SensorControl: f1 (0..2**32-1), f2 (0..255), f3, f4 (0..2**32-1)."""

    f1: int
    f2: int
    f3: int
    f4: int
    _fields = (("f1", U32), ("f2", U8), ("f3", U32), ("f4", U32))


class SensorControlF5(Message):
    """Member f5 of SensorControl: f1, always two values of 0..255."""

    f1: list[int]
    _fields = (("f1", FixedArray(U8, 2)),)


class SensorControl(Message):
    """Sensor control: f1 (0..255) and a choice of at most one of f2 (signed 32-bit), f3
    (0..255), f4 (:class:`SensorControlF4`) and f5 (:class:`SensorControlF5`).

    The library refuses a message whose encoding exceeds 14 bytes (for example f4 with large
    values); that refusal is a :class:`HubError` from :meth:`Hub.sensor_control`.
    """

    f1: int
    f2: int | None
    f3: int | None
    f4: SensorControlF4 | None
    f5: SensorControlF5 | None
    _fields = (
        ("f1", U8),
        (
            "choice",
            Choice(
                ("f2", 2, I32),
                ("f3", 3, U8),
                ("f4", 4, Nested(SensorControlF4)),
                ("f5", 5, Nested(SensorControlF5)),
            ),
        ),
    )


class LossStats(Message):
    """Loss statistics: f1, f2, f3 (0..2**32-1)."""

    f1: int
    f2: int
    f3: int
    _fields = (("f1", U32), ("f2", U32), ("f3", U32))


class SensorEntryF3(Message):
    """Member f3 of SensorEntry: f1 (32-bit), f2 (16-bit), f3 (32-bit)."""

    f1: int
    f2: int
    f3: int
    _fields = (("f1", U32), ("f2", U16), ("f3", U32))


class SensorEntryF4F1F3(Message):
    """Type of members f3 and f4 of SensorEntryF4F1: f1 (16-bit), f2, f3 (8-bit)."""

    f1: int
    f2: int
    f3: int
    _fields = (("f1", U16), ("f2", U8), ("f3", U8))


class SensorEntryF4F1F8(Message):
    """Type of members f8 and f9 of SensorEntryF4F1: f8 and f10, three 16-bit values each."""

    f8: list[int]
    f10: list[int]
    _fields = (("f8", FixedArray(U16, 3)), ("f10", FixedArray(U16, 3)))


class SensorEntryF4F1(Message):
    """Member choice.f1 of SensorEntryF4: texts f1, f2 (at most 20 bytes), optional f3, f4,
    f5 (three 8-bit values), f6, f7 (32-bit), optional f8, f9, f10 (bool)."""

    f1: str | bytes
    f2: str | bytes
    f3: SensorEntryF4F1F3 | None
    f4: SensorEntryF4F1F3 | None
    f5: list[int]
    f6: int
    f7: int
    f8: SensorEntryF4F1F8 | None
    f9: SensorEntryF4F1F8 | None
    f10: bool
    _fields = (
        ("f1", Text(21)),
        ("f2", Text(21)),
        ("f3", Optional(SensorEntryF4F1F3)),
        ("f4", Optional(SensorEntryF4F1F3)),
        ("f5", FixedArray(U8, 3)),
        ("f6", U32),
        ("f7", U32),
        ("f8", Optional(SensorEntryF4F1F8)),
        ("f9", Optional(SensorEntryF4F1F8)),
        ("f10", BOOL),
    )


class SensorEntryF4(Message):
    """Member f4 of SensorEntry: a choice of at most f1 (:class:`SensorEntryF4F1`)."""

    f1: SensorEntryF4F1 | None
    _fields = (("choice", Choice(("f1", 1, Nested(SensorEntryF4F1)))),)


class SensorEntryF5F4(Message):
    """Member choice.f4 of SensorEntryF5: f1, always two 8-bit values."""

    f1: list[int]
    _fields = (("f1", FixedArray(U8, 2)),)


class SensorEntryF5F5(Message):
    """Member choice.f5 of SensorEntryF5: f1, f2, f3 (32-bit), f4, f5 (8-bit)."""

    f1: int
    f2: int
    f3: int
    f4: int
    f5: int
    _fields = (("f1", U32), ("f2", U32), ("f3", U32), ("f4", U8), ("f5", U8))


class SensorEntryF5(Message):
    """Member f5 of SensorEntry: f1, f2, f3 (32-bit) and a choice of f4 or f5."""

    f1: int
    f2: int
    f3: int
    f4: SensorEntryF5F4 | None
    f5: SensorEntryF5F5 | None
    _fields = (
        ("f1", U32),
        ("f2", U32),
        ("f3", U32),
        ("choice", Choice(("f4", 4, Nested(SensorEntryF5F4)), ("f5", 5, Nested(SensorEntryF5F5)))),
    )


class SensorEntry(Message):
    """One sensor entry: f1, f2 (32-bit) and the optional sub-messages f3, f4, f5."""

    f1: int
    f2: int
    f3: SensorEntryF3 | None
    f4: SensorEntryF4 | None
    f5: SensorEntryF5 | None
    _fields = (
        ("f1", U32),
        ("f2", U32),
        ("f3", Optional(SensorEntryF3)),
        ("f4", Optional(SensorEntryF4)),
        ("f5", Optional(SensorEntryF5)),
    )


class SensorInfo(Message):
    """Sensor information: ``entries``, a list of at most 4 :class:`SensorEntry`."""

    entries: list[SensorEntry]
    _fields = (("entries", Entries(SensorEntry, 4)),)

"""The hub's messages as Python classes, one per structure of ``pelkqelta.h``.

The classes are made from the extension's description of the structures, so their members,
limits and layout cannot differ from the C structures or from the ``qelta`` tool's JSON form.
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

from ._message import Message, message_classes

_NOTES = {
    "FilterblockSettings": "The library refuses a set whose encoding exceeds 324 bytes (large "
    "f6/f7 values in all twelve blocks); that refusal is a HubError from the set call.",
    "ChannelEntry": "f1 is the stream as kind*4 + index; f2 turns it on.",
    "SensorControl": "The library refuses a message whose encoding exceeds 14 bytes (for example "
    "f4 with large values); that refusal is a HubError from Hub.sensor_control.",
}

_classes = message_classes(__name__, _NOTES)
globals().update(_classes)

__all__ = ["Message", *_classes]

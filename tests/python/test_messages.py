"""Message classes without a hub: layout against the compiler's, the JSON form, refusals."""

import math

import pytest

import pelkqelta as pq
from pelkqelta import _pelkqelta


def body_offset(cls, member):
    return next(body for name, _, _, body in cls._layout if name == member)


@pytest.mark.parametrize(
    "name, member",
    [
        ("Config", "f6"),
        ("DspParameters", "entries"),
        ("FilterblockSettings", "entries"),
        ("ChannelSelection", "entries"),
        ("SensorControl", "choice"),
        ("LossStats", "f3"),
        ("SensorInfo", "entries"),
        ("SensorEntry", "f5"),
        ("SensorEntryF4F1", "f9"),
        ("SensorEntryF5", "choice"),
    ],
)
def test_layout_matches_the_c_structures(name, member):
    size, offset = _pelkqelta.structure_layout()[name]
    cls = getattr(pq, name)
    assert (cls._size, body_offset(cls, member)) == (size, offset)


SENSOR_INFO = {
    "entries": [
        {
            "f1": 1,
            "f2": 4294967295,
            "f3": {"f1": 7, "f2": 65535, "f3": 9},
            "f4": {
                "choice": {
                    "f1": {
                        "f1": "accelerometer",
                        "f2": {"hex": "fffe"},
                        "f3": {"f1": 100, "f2": 1, "f3": 2},
                        "f5": [1, 2, 3],
                        "f6": 5,
                        "f7": 6,
                        "f9": {"f8": [1, 2, 3], "f10": [4, 5, 6]},
                        "f10": True,
                    }
                }
            },
            "f5": {"f1": 1, "f2": 2, "f3": 3, "choice": {"f5": {"f1": 1, "f2": 2, "f3": 3, "f4": 4, "f5": 5}}},
        },
        {"f1": 2, "f2": 0, "f4": {}, "f5": {"f1": 0, "f2": 0, "f3": 0, "choice": {"f4": {"f1": [9, 8]}}}},
    ]
}


@pytest.mark.parametrize(
    "cls, value",
    [
        (pq.Config, {"f1": 255, "f2": True, "f3": 0.1, "f4": -2.5, "f5": 3e38, "f6": "x" * 31}),
        (pq.DspParameters, {"entries": [{"f1": 1, "f2": 1.5, "f3": 0.0, "f4": 4294967295}] * 4}),
        (pq.ChannelSelection, {"entries": [{"f1": 3, "f2": True, "f3": 0}]}),
        (pq.SensorControl, {"f1": 200, "choice": {"f2": -1}}),
        (pq.SensorControl, {"f1": 3, "choice": {"f5": {"f1": [1, 2]}}}),
        (pq.SensorControl, {"f1": 0, "choice": {"f4": {"f1": 1, "f2": 2, "f3": 3, "f4": 4}}}),
        (pq.SensorControl, {"f1": 9}),
        (pq.SensorInfo, SENSOR_INFO),
    ],
)
def test_dict_form_survives_the_structure_bytes(cls, value):
    message = cls.from_dict(value)
    again = cls._unpack(message._pack())
    assert again == message
    assert again.to_dict() == message.to_dict()
    assert cls.from_dict(again.to_dict()) == message


def test_members_left_out_read_as_zero_and_absent():
    control = pq.SensorControl.from_dict({})
    assert (control.f1, control.choice) == (0, None)
    assert control.to_dict() == {"f1": 0}
    entry = pq.SensorEntry.from_dict({"f1": 3})
    assert entry.to_dict() == {"f1": 3, "f2": 0}
    assert pq.DspParameters.from_dict({}).to_dict() == {"entries": []}


@pytest.mark.parametrize(
    "cls, value, message",
    [
        (pq.DspParameters, {"entries": [{}, {"f1": 256}]}, "entries[1].f1: 256 is out of range (0..255)"),
        (pq.Config, {"f1": -1}, "f1: -1 is out of range (0..255)"),
        (pq.Config, {"f1": 1.5}, "f1: 1.5 is not a whole number (0..255)"),
        (pq.Config, {"f1": True}, "f1: must be a whole number (0..255), not a boolean"),
        (pq.Config, {"f2": 1}, "f2: must be true or false, not a number"),
        (pq.Config, {"f3": "1"}, "f3: must be a number, not a string"),
        (pq.Config, {"f3": 1e39}, "f3: 1e+39 is out of range of a float"),
        (pq.Config, {"f6": "x" * 32}, "f6: text of 32 bytes is longer than 31"),
        (pq.Config, {"f6": "é" * 16}, "f6: text of 32 bytes is longer than 31"),
        (pq.Config, {"f6": "a\0b"}, "f6: text contains a NUL character"),
        (pq.Config, {"f6": {"hex": "616"}}, "f6.hex: odd number of hex digits (3)"),
        (pq.Config, {"f6": {"hex": "61zz"}}, 'f6.hex: "zz" at offset 2 is not two hex digits'),
        (pq.Config, {"f6": {}}, "f6: a text given as an object needs its hex member"),
        (pq.Config, {"f6": 5}, 'f6: must be a string or {"hex": "..."}, not a number'),
        (pq.Config, {"f6": {"hex": "61", "x": 1}}, "f6.x: unknown field (known: hex)"),
        (pq.Config, {"f7": 1}, "f7: unknown field (known: f1, f2, f3, f4, f5, f6)"),
        (pq.Config, [], "input: must be a JSON object, not an array"),
        (pq.ChannelSelection, {"entries": [{}] * 5}, "entries: 5 elements are more than the 4 it can hold"),
        (pq.FilterblockSettings, {"entries": [{}] * 13}, "entries: 13 elements are more than the 12 it can hold"),
        (pq.ChannelSelection, {"entries": {}}, "entries: must be an array, not an object"),
        (pq.ChannelSelection, {"entries": [3]}, "entries[0]: must be a JSON object, not a number"),
        (pq.SensorControl, {"choice": {"f2": 1, "f3": 2}}, "choice: must hold exactly one of f2, f3, f4, f5"),
        (pq.SensorControl, {"choice": {}}, "choice: must hold exactly one of f2, f3, f4, f5"),
        (pq.SensorControl, {"choice": {"f9": 1}}, "choice.f9: unknown field (known: f2, f3, f4, f5)"),
        (pq.SensorControl, {"choice": {"f2": 2147483648}}, "choice.f2: 2147483648 is out of range (-2147483648..2147483647)"),
        (pq.SensorControl, {"choice": {"f5": {"f1": [1]}}}, "choice.f5.f1: must have exactly 2 elements, not 1"),
        (pq.SensorControl, {"choice": {"f5": {"f1": [1, 256]}}}, "choice.f5.f1[1]: 256 is out of range (0..255)"),
        (pq.SensorInfo, {"entries": [{"f4": {"choice": {"f1": {"f3": {"f1": 65536}}}}}]},
         "entries[0].f4.choice.f1.f3.f1: 65536 is out of range (0..65535)"),
    ],
)
def test_refusals_name_the_member_in_the_tools_words(cls, value, message):
    with pytest.raises(pq.MessageError) as caught:
        cls.from_dict(value)
    assert str(caught.value) == message


def test_assignments_are_checked_and_lists_changed_in_place_before_sending():
    config = pq.Config()
    with pytest.raises(pq.MessageError, match=r"^f1: 300 is out of range \(0\.\.255\)$"):
        config.f1 = 300
    with pytest.raises(AttributeError, match="f7"):
        config.f7 = 1
    parameters = pq.DspParameters(entries=[pq.DspEntry(f1=1)])
    object.__setattr__(parameters.entries[0], "f1", 999)  # bypasses the assignment check
    with pytest.raises(pq.MessageError, match=r"^entries\[0\]\.f1: 999 is out"):
        parameters._pack()
    parameters.entries.extend(pq.DspEntry() for _ in range(4))
    with pytest.raises(pq.MessageError, match="^entries: 5 elements"):
        parameters._pack()


def test_a_choice_holds_one_member():
    control = pq.SensorControl(f1=1, f3=7)
    assert control.to_dict() == {"f1": 1, "choice": {"f3": 7}}
    control.f4 = {"f1": 5}
    assert (control.choice, control.f3, control.f4) == ("f4", None, pq.SensorControlF4(f1=5))
    assert control._pack()[2:4] == (4).to_bytes(2, "little")
    with pytest.raises(pq.MessageError, match="^choice: must hold exactly one"):
        pq.SensorControl(f2=1, f3=2)


def test_texts_that_are_not_utf8_use_the_hex_form_both_ways():
    config = pq.Config.from_dict({"f6": {"hex": "FF61"}})
    assert config.f6 == b"\xffa"
    assert config.to_dict()["f6"] == {"hex": "ff61"}
    raw = bytearray(config._pack())
    assert pq.Config._unpack(bytes(raw)).f6 == b"\xffa"
    assert pq.Config.from_dict({"f6": {"hex": "6162"}}).f6 == "ab"


def test_floats_keep_their_shortest_decimal_and_non_finite_values_write_null():
    config = pq.Config(f3=0.1)
    assert pq.Config._unpack(config._pack()).f3 == 0.1
    raw = bytearray(config._pack())
    raw[4:8] = bytes.fromhex("0000c07f")  # a NaN from the hub
    odd = pq.Config._unpack(bytes(raw))
    assert math.isnan(odd.f3) and odd.to_dict()["f3"] is None


def test_json_text_is_laid_out_as_the_tool_prints_it():
    control = pq.SensorControl(f1=3, f5={"f1": [1, 2]})
    assert control.to_json() == (
        '{\n  "f1": 3,\n  "choice": {\n    "f5": {\n      "f1": [1, 2]\n    }\n  }\n}'
    )
    assert pq.DspParameters().to_json() == '{\n  "entries": []\n}'
    with pytest.raises(pq.MessageError, match="^input: invalid JSON"):
        pq.Config.from_json("{")

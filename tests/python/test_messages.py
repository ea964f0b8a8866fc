"""Message classes: every member through every form, the refusals, and merging into a hub's
settings."""

import decimal
import itertools
import struct

import numpy as np
import pytest

import pelkqelta as pq
from pelkqelta import _pelkqelta

TYPES = {t["name"]: t for t in _pelkqelta.message_types()}

# Float members take turns between plain numbers and values JSON has no number for; their bits
# are kept as given (a signalling NaN, a NaN with a payload and the sign set, the infinities).
FLOAT_BITS = ["7f800001", "ffc12345", "ff800000", "7f800000"]


def value_of(member, pick, counter):
    """A value of its own for `member`: numbers near the top of their range, texts of the
    greatest length (every other one not UTF-8), full entries, sub-messages present."""
    n = next(counter)
    kind, width, count = member["kind"], member["width"], member["count"]
    if kind == "unsigned":
        return (1 << 8 * width) - 1 - n % 7
    if kind == "signed":
        return -(2**31) + n
    if kind == "real":
        return {"bits": FLOAT_BITS[n // 2 % 4]} if n % 2 else 0.25 + n
    if kind == "boolean":
        return True
    if kind == "text":
        return {"hex": "ff" * (count - 1)} if n % 2 else "é" * ((count - 1) // 2) + "x" * ((count - 1) % 2)
    if kind == "array":
        return [(1 << 8 * width) - 1 - i for i in range(count)]
    if kind == "entries":
        return [full_form(member["type"], pick + i, counter) for i in range(count)]
    return full_form(member["type"], pick, counter)  # a message or an optional one


def full_form(name, pick, counter):
    """The JSON form of structure `name` with every member set, and choice alternative `pick`
    (cycling through them)."""
    form = {}
    for member in TYPES[name]["members"]:
        if member["kind"] == "choice":
            alternative = member["alternatives"][pick % len(member["alternatives"])]
            form["choice"] = {alternative["name"]: value_of(alternative, pick, counter)}
        else:
            form[member["name"]] = value_of(member, pick, counter)
    return form


def has_choice(name):
    return any(
        m["kind"] == "choice" or (m["type"] is not None and has_choice(m["type"]))
        for m in TYPES[name]["members"]
    )


CASES = [(name, pick) for name in TYPES for pick in (range(4) if has_choice(name) else [0])]


@pytest.mark.parametrize("name, pick", CASES)
def test_every_member_survives_every_form(name, pick):
    cls = getattr(pq, name)
    form = full_form(name, pick, itertools.count())
    message = cls.from_dict(form)
    assert message.to_dict() == form
    assert cls.from_json(message.to_json()).to_dict() == form
    rebuilt = cls(**{m: getattr(message, m) for m in message._by_name})
    assert rebuilt.to_dict() == form
    assert cls._unpack(rebuilt._pack()).to_dict() == form


def test_members_left_out_read_as_zero_and_absent():
    control = pq.SensorControl.from_dict({})
    assert (control.f1, control.choice) == (0, None)
    assert control.to_dict() == {"f1": 0}
    assert pq.SensorEntry.from_dict({"f1": 3}).to_dict() == {"f1": 3, "f2": 0}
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
        (pq.Config, {"f3": None}, "f3: must be a number, not null"),
        (pq.Config, {"f3": 1e39}, "f3: 1e+39 is out of range of a float"),
        (pq.Config, {"f3": {"bits": "7fc0000"}}, 'f3.bits: "7fc0000" is not 8 hex digits'),
        (pq.Config, {"f3": {"bits": "7fc0000g"}}, 'f3.bits: "7fc0000g" is not 8 hex digits'),
        (pq.Config, {"f3": {"bits": 5}}, "f3.bits: must be a string of 8 hex digits, not a number"),
        (pq.Config, {"f3": {}}, "f3: a float given as an object needs its bits member"),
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


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: pq.Config(f3=10**400), "f3: a whole number of 401 digits is out of range"),
        (lambda: pq.Config(f1=10**400), "f1: a whole number of 401 digits is out of range"),
        (lambda: pq.Config(f6="a\ud800"), "f6: a lone surrogate (U+D800) has no UTF-8 form; give the text's bytes instead"),
        (lambda: pq.Config.from_dict({"f6": "\udfff"}), "f6: a lone surrogate (U+DFFF) has no UTF-8 form; give the text's bytes instead"),
        (lambda: pq.Config.from_json('{"f6": "\ud800"}'), None),
        (lambda: pq.Config.from_json(r'{"f6": "\ud800"}'), None),
        (lambda: pq.Config.from_json("{\"f3\": " + "[" * 100_000 + "]" * 100_000 + "}"), "f3: must be a number, not an array"),
        (lambda: pq.Config.from_dict({"f3": nested(100_000)}), "f3" + "[0]" * 31 + ": nested more than 32 levels deep"),
        (lambda: pq.Config(f1=decimal.Decimal("0.5")), "f1: 0.5 is not a whole number (0..255)"),
        (lambda: pq.Config(f3=decimal.Decimal("1E+400")), "f3: 1E+400 is out of range"),
        (lambda: pq.Config(f3=object()), "f3: an object has no JSON form"),
        (lambda: pq.Config.from_dict({1: 2}), "input: member names must be strings, not an int"),
        (lambda: pq.Config.from_json("{\"f3\": NaN}"), None),
        (lambda: pq.Config.from_json("{\"f3\": 1e400}"), "input: invalid JSON: number overflow parsing '1e400'"),
        (lambda: pq.Config.from_json('{"f1": 1e2}'), "f1: 1e2 is not a whole number (0..255)"),
        (lambda: pq.Config.from_json('{"f1": -0}'), "f1: -0 is out of range (0..255)"),
        (lambda: pq.Config.from_json('{"zz": 0, "f1": nonsense'), "zz: unknown field (known: f1, f2, f3, f4, f5, f6)"),
        (lambda: pq.Config.from_json("{}" + " " * (1 << 20)), "input: more than 1048576 bytes (1 MiB), the most JSON text of one message"),
    ],
)
def test_every_refusal_is_a_message_error_naming_the_member(make, message):
    with pytest.raises(pq.MessageError) as caught:
        make()
    if message is None:
        assert str(caught.value).startswith("input: invalid JSON: ")
    else:
        assert str(caught.value) == message


@pytest.mark.parametrize(
    "value, stored",
    [
        (decimal.Decimal("0.5"), 0.5),
        (decimal.Decimal("3"), 3.0),
        (np.float32(0.1), 0.1),
        (np.float64(-2.5), -2.5),
        (np.int64(7), 7.0),
        (2**70, 1.1805916e21),  # the shortest decimal of the float it becomes
    ],
)
def test_python_numbers_of_every_kind_are_numbers(value, stored):
    config = pq.Config(f3=value)
    assert config.f3 == stored
    assert pq.Config(f1=np.uint8(200), f2=np.bool_(True)).to_dict()["f1"] == 200


def test_assignments_are_checked_and_lists_changed_in_place_before_sending():
    config = pq.Config()
    with pytest.raises(pq.MessageError, match=r"^f1: 300 is out of range \(0\.\.255\)$"):
        config.f1 = 300
    assert config.f1 == 0
    with pytest.raises(AttributeError, match="f7"):
        config.f7 = 1
    parameters = pq.DspParameters(entries=[pq.DspEntry(f1=1)])
    object.__setattr__(parameters.entries[0], "f1", 999)  # bypasses the assignment check
    with pytest.raises(pq.MessageError, match=r"^entries\[0\]\.f1: 999 is out"):
        parameters._pack()
    parameters.entries[0].f1 = 2
    fresh = pq.SensorControlF5()
    fresh.f1[0] = 300  # a list of one message is not another's
    assert pq.SensorControlF5().f1 == [0, 0]
    parameters.entries.extend(pq.DspEntry() for _ in range(4))
    with pytest.raises(pq.MessageError, match="^entries: 5 elements"):
        parameters.to_dict()


def test_a_choice_holds_one_member():
    control = pq.SensorControl(f1=1, f3=7)
    assert control.to_dict() == {"f1": 1, "choice": {"f3": 7}}
    control.f4 = {"f1": 5}
    assert (control.choice, control.f3, control.f4) == ("f4", None, pq.SensorControlF4(f1=5))
    assert control._pack()[2:4] == (4).to_bytes(2, "little")
    with pytest.raises(pq.MessageError, match="^choice: must hold exactly one"):
        pq.SensorControl(f2=1, f3=2)
    object.__setattr__(control, "f2", 3)  # two in use
    with pytest.raises(pq.MessageError, match="^choice: must hold exactly one"):
        control._pack()


def test_texts_that_are_not_utf8_are_bytes_and_hex_in_json():
    config = pq.Config.from_dict({"f6": {"hex": "FF61"}})
    assert config.f6 == b"\xffa"
    assert config.to_dict()["f6"] == {"hex": "ff61"}
    assert pq.Config._unpack(config._pack()).f6 == b"\xffa"
    assert pq.Config(f6=b"ab").f6 == "ab"
    assert pq.Config(f6="\udcff").f6 == b"\xff"  # a surrogate escape stands for its byte


def sample_config_bytes(f3_bits):
    """Config bytes as a hub might send them: f3 with the given bits, f6 not UTF-8."""
    raw = bytearray(pq.Config(f1=7, f4=1.5, f6=b"\xfe")._pack())
    raw[4:8] = struct.pack("<I", f3_bits)
    return bytes(raw)


@pytest.mark.parametrize("bits", [0x7FC00000, 0x7F800001, 0xFFC12345, 0x7F800000, 0x80000000])
def test_every_float_survives_the_dict_and_json_round_trip_bit_for_bit(bits):
    raw = sample_config_bytes(bits)
    config = pq.Config._unpack(raw)
    edited = config.to_dict()
    edited["f1"] = 8
    again = pq.Config.from_dict(edited)
    assert again._pack()[4:8] == raw[4:8]
    assert pq.Config.from_json(config.to_json())._pack() == raw
    assert pq.Config(**{m: getattr(config, m) for m in config._by_name})._pack() == raw
    assert config == pq.Config._unpack(raw)


def test_json_text_is_laid_out_as_the_tool_prints_it():
    control = pq.SensorControl(f1=3, f5={"f1": [1, 2]})
    assert control.to_json() == (
        '{\n  "f1": 3,\n  "choice": {\n    "f5": {\n      "f1": [1, 2]\n    }\n  }\n}'
    )
    assert pq.DspParameters().to_json() == '{\n  "entries": []\n}'
    assert pq.Config(f3=float("nan")).to_json().splitlines()[3] == '  "f3": {'


# ---- Against a hub ---------------------------------------------------------------------------

ADDRESSES = (f"127.142.0.{n}" for n in itertools.count(1))


@pytest.fixture
def hub(hubs):
    with pq.Hub(hubs.start(address=next(ADDRESSES))) as connected:
        yield connected


def test_update_config_changes_only_the_members_given_and_keeps_the_rest_bit_for_bit(hub):
    raw = sample_config_bytes(0x7F800001)  # a signalling NaN, and a text that is not UTF-8
    hub._core.set_config(raw)
    written = hub.update_config(f5=2.5)
    want = bytearray(raw)
    want[12:16] = struct.pack("<f", 2.5)
    assert hub._core.get_config() == bytes(want) == written._pack()
    hub.update_config({"f6": "new", "f1": 1}, f1=9)  # keywords win over the dict
    assert (hub.config().f1, hub.config().f6, hub._core.get_config()[4:8]) == (9, "new", raw[4:8])
    before = hub._core.get_config()
    with pytest.raises(pq.MessageError, match=r"^f1: 300 is out of range"):
        hub.update_config(f1=300)
    with pytest.raises(pq.MessageError, match=r"^f7: unknown field"):
        hub.update_config(f7=1)
    with pytest.raises(TypeError):
        hub.update_config(pq.Config())
    assert hub._core.get_config() == before


def test_update_entries_merge_element_by_element(hub):
    hub.set_dsp_parameters({"entries": [{"f1": 1, "f2": 0.25}, {"f1": 2, "f4": 4}]})
    hub.update_dsp_parameters(entries=[{}, {"f2": 0.5}, {"f1": 9}])
    assert hub.dsp_parameters().to_dict()["entries"] == [
        {"f1": 1, "f2": 0.25, "f3": 0.0, "f4": 0},
        {"f1": 2, "f2": 0.5, "f3": 0.0, "f4": 4},
        {"f1": 9, "f2": 0.0, "f3": 0.0, "f4": 0},
    ]
    hub.set_filterblock_settings({"entries": [{"f1": 3, "f3": float("inf")}]})
    hub.update_filterblock_settings(entries=[{"f7": 7}])
    assert hub.filterblock_settings().to_dict()["entries"] == [
        {"f1": 3, "f2": 0, "f3": {"bits": "7f800000"}, "f4": 0.0, "f5": 0.0, "f6": 0, "f7": 7}
    ]


def test_floats_without_a_number_travel_between_python_and_the_tool(hub, tmp_path):
    from conftest import run_cli

    raw = sample_config_bytes(0xFFC12345)
    hub._core.set_config(raw)
    printed = run_cli("config", "get", "--host", hub.host)
    assert printed.returncode == 0, printed.stderr
    assert printed.stdout == pq.Config._unpack(raw).to_json() + "\n"
    assert pq.Config.from_json(printed.stdout)._pack() == raw
    hub._core.set_config(bytes(len(raw)))
    path = tmp_path / "config.json"
    path.write_text(printed.stdout)
    result = run_cli("config", "set", "--host", hub.host, "--input", str(path))
    assert result.returncode == 0, result.stderr
    assert hub._core.get_config() == raw

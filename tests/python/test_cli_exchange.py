"""JSON files move between the package and the qelta tool in both directions."""

import pytest

import pelkqelta as pq
from conftest import run_cli

SETTINGS = [
    ("config", pq.Config(f1=9, f2=True, f3=0.1, f4=1e-7, f5=-3.25, f6="from Python"), "set_config", "config"),
    (
        "dsp",
        pq.DspParameters(entries=[pq.DspEntry(f1=1, f2=0.3, f4=4000000000), pq.DspEntry()]),
        "set_dsp_parameters",
        "dsp_parameters",
    ),
    (
        "filterblocks",
        pq.FilterblockSettings(entries=[pq.FilterBlock(f1=2, f2=3, f3=1.25, f6=6, f7=7)] * 3),
        "set_filterblock_settings",
        "filterblock_settings",
    ),
]


@pytest.mark.parametrize("command, message, setter, getter", SETTINGS)
def test_python_files_load_in_the_tool_and_back(hub_address, tmp_path, command, message, setter, getter):
    path = tmp_path / f"{command}.json"
    path.write_text(message.to_json() + "\n")
    result = run_cli(command, "set", "--host", hub_address, "--input", str(path))
    assert result.returncode == 0, result.stderr
    printed = run_cli(command, "get", "--host", hub_address)
    assert printed.returncode == 0, printed.stderr
    # Same values, and the same text byte for byte.
    assert type(message).from_json(printed.stdout) == message
    assert printed.stdout == message.to_json() + "\n"
    with pq.Hub(hub_address) as hub:
        assert getattr(hub, getter)() == message


@pytest.mark.parametrize("command, cls", [("sensor-info", pq.SensorInfo), ("loss-stats", pq.LossStats)])
def test_tool_output_loads_in_python(hub_address, command, cls):
    printed = run_cli(command, "--host", hub_address)
    assert printed.returncode == 0, printed.stderr
    with pq.Hub(hub_address) as hub:
        read = hub.sensor_info() if cls is pq.SensorInfo else hub.loss_stats()
    loaded = cls.from_json(printed.stdout)
    if cls is pq.LossStats:  # counters move with every request; compare the shape only
        assert loaded.to_dict().keys() == read.to_dict().keys()
    else:
        assert loaded == read
        assert printed.stdout == read.to_json() + "\n"


@pytest.mark.parametrize(
    "command, cls, text",
    [
        ("dsp", pq.DspParameters, '{"entries": [{}, {"f1": 256}]}'),
        ("config", pq.Config, '{"f6": "' + "x" * 32 + '"}'),
        ("config", pq.Config, '{"f9": 1}'),
        ("channels", pq.ChannelSelection, '{"entries": [{}, {}, {}, {}, {}]}'),
        ("config", pq.Config, '{"f3": "fast"}'),
    ],
)
def test_refusals_read_as_the_tools(hub_address, command, cls, text):
    result = run_cli(command, "set", "--host", hub_address, input=text)
    assert result.returncode == 2
    with pytest.raises(pq.MessageError) as caught:
        cls.from_json(text)
    assert result.stderr.strip() == f"qelta: {caught.value}"

"""One fixed session with the simulator, seen through the command-line tool, the Python package
and the dissector, compared byte for byte with the outputs committed beside this file.

The session runs every get and set command, starts and stops streaming, receives a short stream,
and meets the usual failures: a hub that refuses every set, one that never answers a get, no hub
at all, a name that cannot be resolved, input that is not JSON and an option that does not exist.
Two recording proxies stand in front of the two hubs, and the dissector reads their captures.

A change that alters any of these outputs shows up here as a diff. When the change is meant,
regenerate the files with GOLDEN_WRITE=1 and review the diff before committing it.
"""

from __future__ import annotations

import difflib
import inspect
import json
import math
import os
import select
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

HUB = os.environ["QELTA_HUB"]
CLI = os.environ["QELTA_CLI"]
PROXY = os.environ["QELTA_PROXY"]
TSHARK = os.environ["TSHARK"]
DISSECTOR = os.environ["DISSECTOR"]
SCHEMA_DIRECTORY = os.environ["SCHEMA_DIRECTORY"]
EXPECTED = Path(__file__).with_name("expected")
WRITE = os.environ.get("GOLDEN_WRITE") == "1"

# The hub that does what it is asked, its recording proxy, the hub that refuses every set and
# never answers a get of the sensor information, its proxy, and an address where nothing listens.
HUB_ADDRESS = "127.192.0.1"
PROXY_ADDRESS = "127.192.0.2"
REFUSING_ADDRESS = "127.192.0.3"
REFUSING_PROXY_ADDRESS = "127.192.0.4"
NOBODY_ADDRESS = "127.192.0.9"

# Fixed simulator options: one stream of 20 samples, 10 per packet, after each start.
HUB_OPTIONS = ["--rate", "1000", "--packet-samples", "10", "--samples", "20"]

# Members the set commands write: every kind of value (whole, flag, float, text, entries).
CONFIG = {"f1": 7, "f2": False, "f3": 2.5, "f4": -0.125, "f5": 1e-3, "f6": "golden bench"}
DSP = {"entries": [{"f1": 3, "f2": 0.5, "f3": -1.0, "f4": 123456}, {"f1": 4, "f2": 1.5}]}
FILTERBLOCKS = {"entries": [{"f1": 1, "f2": 2, "f3": 0.5, "f6": 4000000000}, {"f1": 2, "f7": 9}]}
# No stream enabled, so a bare start sends nothing until the stream command selects its own.
NO_CHANNELS = {"entries": [{"f1": 0, "f2": False}]}
SENSOR_CONTROL = {"f1": 2, "choice": {"f3": 7}}


def start_program(arguments: list[str]) -> subprocess.Popen:
    """Starts a hub or a proxy and returns it once it listens."""
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    ready, _, _ = select.select([process.stdout], [], [], 10)
    line = process.stdout.readline() if ready else ""
    if not line.startswith("listening on"):
        process.kill()
        raise RuntimeError(f"{arguments[0]} did not start: {line!r}")
    return process


def stop_program(process: subprocess.Popen) -> None:
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def cli_session() -> str:
    """Each qelta command line with its standard input, output, error and exit status."""
    good = ["--host", PROXY_ADDRESS]
    refusing = ["--host", REFUSING_PROXY_ADDRESS]
    runs: list[tuple[list[str], str]] = [
        (good + ["device-info"], ""),
        (good + ["sensor-info"], ""),
        (good + ["loss-stats"], ""),
        (good + ["config", "get"], ""),
        (good + ["dsp", "get"], ""),
        (good + ["filterblocks", "get"], ""),
        (good + ["config", "set"], json.dumps(CONFIG)),
        (good + ["config", "get"], ""),
        (good + ["config", "set", "--merge"], '{"f3": 4.75}'),
        (good + ["config", "get"], ""),
        (good + ["dsp", "set"], json.dumps(DSP)),
        (good + ["dsp", "set", "--merge"], '{"entries": [{}, {"f2": 0.25}]}'),
        (good + ["dsp", "get"], ""),
        (good + ["filterblocks", "set"], json.dumps(FILTERBLOCKS)),
        (good + ["filterblocks", "get"], ""),
        (good + ["channels", "set"], json.dumps(NO_CHANNELS)),
        (good + ["sensor-control"], json.dumps(SENSOR_CONTROL)),
        (good + ["heartbeat"], ""),
        (good + ["stream-control", "start"], ""),
        (good + ["stream-control", "stop"], ""),
        (good + ["stream", "--stream", "0:0", "--select", "--samples", "20"], ""),
        (good + ["stream", "--stream", "0:0", "--select", "--samples", "20", "--words", "hex"],
         ""),
        (good + ["loss-stats"], ""),
        (refusing + ["config", "set"], json.dumps(CONFIG)),
        (refusing + ["stream-control", "start"], ""),
        (refusing + ["sensor-info"], ""),
        (["--host", NOBODY_ADDRESS, "config", "get"], ""),
        (["--host", "no..such.host", "heartbeat"], ""),
        (good + ["config", "set"], '{"f1": 7'),
        (good + ["config", "set"], '{"f1": 256}'),
        (good + ["config", "set"], '{"f9": 1}'),
        (good + ["dsp", "set"], '{"entries": [{"f1": 1e2}]}'),
        (good + ["config", "get", "--bogus"], ""),
        (good + ["stream", "--stream", "9:0"], ""),
        (good + ["stream", "--stream", "0:0", "--seconds", "nan"], ""),
        (good + ["no-such-command"], ""),
        (good + ["bootloader"], ""),
        (good + ["bootloader", "--force"], ""),
        (refusing + ["bootloader", "--force"], ""),
        (["--version"], ""),
    ]
    # Every help text, the tool's own and each subcommand's.
    helps = [[], ["device-info"], ["sensor-info"], ["loss-stats"], ["config"], ["config", "get"],
             ["config", "set"], ["dsp"], ["dsp", "get"], ["dsp", "set"], ["filterblocks"],
             ["filterblocks", "get"], ["filterblocks", "set"], ["channels"], ["channels", "set"],
             ["sensor-control"], ["heartbeat"], ["stream-control"], ["stream-control", "start"],
             ["stream-control", "stop"], ["bootloader"], ["stream"]]
    runs += [(words + ["--help"], "") for words in helps]
    out = []
    for arguments, given in runs:
        run = subprocess.run([CLI, *arguments], input=given, capture_output=True, text=True,
                             timeout=60)
        out.append(f"$ qelta {' '.join(arguments)}" + (f" <<< {given}" if given else ""))
        out.append(f"--- stdout\n{run.stdout}--- stderr\n{run.stderr}--- exit {run.returncode}")
    return "\n".join(out) + "\n"


def python_session() -> str:
    """The messages' repr, str, dict and JSON forms, a stream's samples, and the exceptions'
    types and texts, one per line."""
    import numpy as np
    import pelkqelta

    out: list[str] = []
    # What the calls look like from Python: their order, signatures and documentation.
    for name, call in vars(pelkqelta.Hub.__mro__[1]).items():
        if not name.startswith("_"):
            out.append(f"call {name}{inspect.signature(call)}: {inspect.getdoc(call)}")

    def show(label: str, value: object) -> None:
        out.append(f"{label}: {value}")

    def message(label: str, value: pelkqelta.Message) -> None:
        show(label + " repr", repr(value))
        show(label + " str", str(value))
        show(label + " dict", value.to_dict())
        show(label + " json", value.to_json())

    def failure(label: str, call) -> None:
        try:
            call()
        except Exception as error:  # the type and text are what is compared
            kind = type(error).__name__
            show(label, f"{kind}: {error}")
            if isinstance(error, pelkqelta.HubError):
                show(label + " parts",
                     (error.host, error.operation, error.library_text))
        else:
            show(label, "no exception")

    with pelkqelta.Hub(PROXY_ADDRESS) as hub:
        show("hub", repr(hub))
        show("device_info", hub.device_info().hex())
        message("sensor_info", hub.sensor_info())
        message("loss_stats", hub.loss_stats())
        message("config", hub.config())
        message("dsp_parameters", hub.dsp_parameters())
        message("filterblock_settings", hub.filterblock_settings())
        hub.set_config(pelkqelta.Config.from_dict(CONFIG))
        message("config after set", hub.config())
        hub.set_config(CONFIG | {"f6": "from a dict"})
        message("config after set from a dict", hub.config())
        hub.set_dsp_parameters(pelkqelta.DspParameters.from_dict(DSP))
        message("dsp_parameters after set", hub.dsp_parameters())
        hub.set_filterblock_settings(pelkqelta.FilterblockSettings.from_dict(FILTERBLOCKS))
        message("filterblock_settings after set", hub.filterblock_settings())
        hub.select_channels(pelkqelta.ChannelSelection.from_dict(NO_CHANNELS))
        hub.sensor_control(pelkqelta.SensorControl.from_dict(SENSOR_CONTROL))
        hub.heartbeat()
        hub.start_streaming()
        hub.stop_streaming()
        with hub.stream([(0, 0)], select=True) as stream:
            reading = stream.read(samples=20)
            for stream_id, samples in reading.items():
                show("stream", repr(stream_id))
                show("samples", (samples.dtype, samples.shape))
                show("values", np.array2string(samples, threshold=math.inf, precision=9))
            show("received", stream.received)
        message("loss_stats after streaming", hub.loss_stats())
        failure("set_config, wrong type", lambda: hub.set_config(3))
        failure("set_config, bad member", lambda: hub.set_config({"f1": 256}))
        failure("set_config, unknown member", lambda: hub.set_config({"f9": 1}))
        failure("stream, bad kind", lambda: hub.stream([(9, 0)]))
        hub.jump_to_bootloader()  # the simulator stays up and answers on
        message("config after the bootloader jump", hub.config())

    config = pelkqelta.Config()
    failure("assign out of range", lambda: setattr(config, "f1", 256))
    failure("assign long text", lambda: setattr(config, "f6", "x" * 1000))
    failure("from_json, not JSON", lambda: pelkqelta.Config.from_json('{"f1": 7'))
    failure("from_json, not whole", lambda: pelkqelta.Config.from_json('{"f1": 1e2}'))
    message("config with NaN", pelkqelta.Config.from_dict({"f3": {"bits": "7fc00001"}}))

    with pelkqelta.Hub(REFUSING_PROXY_ADDRESS) as hub:
        show("refusing hub", repr(hub))
        failure("refused set_config", lambda: hub.set_config(CONFIG))
        failure("refused start_streaming", hub.start_streaming)
        failure("unanswered sensor_info", hub.sensor_info)
        failure("refused jump_to_bootloader", hub.jump_to_bootloader)
    show("closed hub", repr(hub))
    failure("call on a closed hub", hub.config)
    failure("open, nobody listens", lambda: pelkqelta.Hub(NOBODY_ADDRESS))
    failure("open, no such name", lambda: pelkqelta.Hub("no..such.host"))

    session = pelkqelta.Session(PROXY_ADDRESS)
    session.wait_for("connected")
    show("session", repr(session))
    stream = session.stream([(0, 0)], start=False)
    session.close()
    show("stopped session", repr(session))
    failure("read after the session stopped", lambda: stream.read(samples=1))
    stream.close()
    return "\n".join(out) + "\n"


# Fields that hold a packet number of the capture: how the bytes fell into packets differs
# from run to run, so these are shown without their value.
PACKET_NUMBERS = {"rtp.setup-frame"}


def without_packet_numbers(tree: object) -> object:
    if isinstance(tree, dict):
        return {key: "(packet)" if key in PACKET_NUMBERS else without_packet_numbers(value)
                for key, value in tree.items()}
    if isinstance(tree, list):
        return [without_packet_numbers(item) for item in tree]
    return tree


def tshark_tree(capture: Path) -> str:
    """Each frame the dissector finds, in order, as its decoded tree, with the connection it
    came in. The packets around the frames (their numbers, times and ports) are left out, as
    they differ from run to run."""
    command = [
        TSHARK, "-n", "-r", str(capture), "-X", f"lua_script:{DISSECTOR}",
        "-o", f'uat:protobuf_search_paths:"{SCHEMA_DIRECTORY}","TRUE"',
        "-o", "protobuf.pbf_as_hf:TRUE", "-T", "json", "--no-duplicate-keys", "-Y", "pelkqelta",
    ]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "WIRESHARK_CONFIG_DIR": "/nonexistent"})
    errors = run.stderr.replace(
        'Running as user "root" and group "root". This could be dangerous.\n', "")
    assert run.returncode == 0 and errors == "", errors
    out = []
    for packet in json.loads(run.stdout):
        layers = packet["_source"]["layers"]
        frames = layers["pelkqelta"]
        for frame in frames if isinstance(frames, list) else [frames]:
            out.append(f"connection {layers['tcp']['tcp.stream']}")
            out.append(json.dumps(without_packet_numbers(frame), indent=1))
    return "\n".join(out) + "\n"


def compare(name: str, actual: str) -> None:
    path = EXPECTED / name
    if WRITE:
        path.write_text(actual)
        return
    expected = path.read_text()
    if actual != expected:
        diff = "".join(difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                            f"expected/{name}", "this run"))
        pytest.fail(f"{name} differs from the committed output:\n{diff}", pytrace=False)


@pytest.fixture(scope="module")
def session():
    """Runs the whole session once and returns the three outputs."""
    work = Path(tempfile.mkdtemp(prefix="golden-"))
    hub = start_program([HUB, HUB_ADDRESS, "--quiet", *HUB_OPTIONS])
    refusing = start_program([HUB, REFUSING_ADDRESS, "--quiet", "--refuse", "--no-answer", "d8",
                              *HUB_OPTIONS])
    good_capture, refused_capture = work / "good.pcapng", work / "refused.pcapng"
    proxies = [
        start_program([PROXY, "--listen", PROXY_ADDRESS, "--hub", HUB_ADDRESS, "-o",
                       str(good_capture)]),
        start_program([PROXY, "--listen", REFUSING_PROXY_ADDRESS, "--hub", REFUSING_ADDRESS,
                       "-o", str(refused_capture)]),
    ]
    try:
        cli = cli_session()
        python = python_session()
    finally:
        for process in [*proxies, hub, refusing]:
            stop_program(process)
    dissected = tshark_tree(good_capture) + "refusing hub\n" + tshark_tree(refused_capture)
    yield {"cli.txt": cli, "python.txt": python, "dissector.txt": dissected}
    for path in work.iterdir():
        path.unlink()
    work.rmdir()


@pytest.mark.parametrize("name", ["cli.txt", "python.txt", "dissector.txt"])
def test_output_is_unchanged(session, name):
    compare(name, session[name])

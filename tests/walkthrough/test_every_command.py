"""Every row of the command list through every layer, against the simulator and its replay.

The rows come from the command list itself, through doc/command_rows.py of PELK_SOURCE_DIR
(with the preprocessor of PELK_C_COMPILER). Each row is called through the C++ Hub and Session
(PELK_COMMAND_WALK, expanded from the same rows), the Python Hub and Session (unless
PELK_WALK_PYTHON is 0: builds without the package) and the qelta CLI, first on qelta-hub, then on qelta-hub replaying the session just recorded. Both hubs
are reached through qelta-proxy, whose per-connection summary shows that the hub answered
every code by the row's own name. A row added to the list without a layer's call, or that a
hub does not answer, fails here.

Addresses: PELK_TEST_NET.1 and .2 for the hubs, .11 and .12 for their proxies.
"""

import os
import re
import select
import subprocess
import sys
from pathlib import Path

import pytest

NET = os.environ.get("PELK_TEST_NET", "127.197.1")
HUB = os.environ["QELTA_HUB"]
PROXY = os.environ["QELTA_PROXY"]
CLI = os.environ["QELTA_CLI"]
WALK = os.environ["PELK_COMMAND_WALK"]
WITH_PYTHON = os.environ.get("PELK_WALK_PYTHON", "1") != "0"
SOURCE = Path(os.environ["PELK_SOURCE_DIR"])
sys.path.insert(0, str(SOURCE / "doc"))
import command_rows  # noqa: E402  (from the source tree's doc/)

ROWS = command_rows.rows(SOURCE / "include", os.environ.get("PELK_C_COMPILER"))

# Commands that ask before they act take the option that answers yes.
CONFIRMED = {"bootloader": ["--force"]}


class Servers:
    """The hub and proxy processes of one test, ended when it ends."""

    def __init__(self):
        self.processes = []

    def start(self, argv):
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        self.processes.append(process)
        ready, _, _ = select.select([process.stdout], [], [], 10)
        line = process.stdout.readline() if ready else ""
        if not line.startswith("listening on"):
            process.kill()
            raise RuntimeError(f"{' '.join(argv)} did not start: {line!r} "
                               f"{process.stderr.read()}")
        return process

    def stop(self, process):
        """Ends `process` with SIGTERM and returns what it printed after it listened."""
        process.terminate()
        output, error = process.communicate(timeout=10)
        return output + error

    def stop_all(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()


@pytest.fixture
def servers():
    started = Servers()
    yield started
    started.stop_all()


def cli_calls(row):
    """The qelta command lines of a row, with the standard input each reads."""
    words = row["cli"].split()
    if row["kind"] == "Switch":
        return [([*words, "start"], None), ([*words, "stop"], None)]
    extra = CONFIRMED.get(row["cli"], [])
    return [([*words, *extra], "{}" if row["kind"] == "Write" else None)]


def python_call(target, row):
    """The row's call on a Python Hub or Session; a Write sends the empty message."""
    import pelkqelta

    method = row["py_method"]
    if row["kind"] in ("Read", "Command"):
        getattr(target, method)()
    elif row["kind"] == "Write":
        getattr(target, method)(getattr(pelkqelta, row["request"])())
    else:  # a Switch
        getattr(target, "start_" + method)()
        getattr(target, "stop_" + method)()


def walk_every_layer(address):
    """Every row through every layer on the hub at `address`; the failures, by layer."""
    failures = []
    walked = subprocess.run([WALK, address], capture_output=True, text=True, timeout=120)
    done = set(walked.stdout.split("\n"))
    for layer in ("hub", "session"):
        for row in ROWS:
            if f"{row['name']} {layer}" not in done:
                failures.append(f"C++ {layer}: {row['name']}: {walked.stderr.strip()}")
    if WITH_PYTHON:
        import pelkqelta

        with pelkqelta.Hub(address) as hub, pelkqelta.Session(address, reconnect=False) as session:
            for target in (hub, session):
                for row in ROWS:
                    try:
                        python_call(target, row)
                    except Exception as error:
                        failures.append(f"Python {type(target).__name__}: {row['name']}: {error}")
    for row in ROWS:
        for words, given in cli_calls(row):
            run = subprocess.run([CLI, *words, "--host", address], input=given,
                                 capture_output=True, text=True, timeout=30)
            if run.returncode != 0:
                failures.append(f"qelta {' '.join(words)}: status {run.returncode}: "
                                f"{run.stderr.strip()}")
    return failures


def unanswered(summary):
    """The rows whose name no connection in the proxy's `summary` saw the hub answer."""
    answered = " | ".join(part for line in summary.split("\n")
                          for part in line.split(" | ") if part.startswith("from hub:"))
    return [row["name"] for row in ROWS if not re.search(rf"\b{row['text']} \d", answered)]


def test_every_row_is_callable_through_every_layer_and_answered_by_hub_and_replay(
        servers, tmp_path):
    recording = tmp_path / "session.pcapng"
    simulator = f"{NET}.1"
    servers.start([HUB, simulator, "--quiet"])
    proxy = servers.start([PROXY, "--listen", f"{NET}.11", "--hub", simulator,
                           "-o", str(recording), "--summary"])
    assert walk_every_layer(f"{NET}.11") == []
    assert unanswered(servers.stop(proxy)) == [], "the simulator left these unanswered"

    replay = f"{NET}.2"
    servers.start([HUB, replay, "--quiet", "--replay", str(recording)])
    proxy = servers.start([PROXY, "--listen", f"{NET}.12", "--hub", replay,
                           "-o", str(tmp_path / "replayed.pcapng"), "--summary"])
    assert walk_every_layer(f"{NET}.12") == []
    assert unanswered(servers.stop(proxy)) == [], "the replay left these unanswered"


def qelta(words, address, given=None):
    run = subprocess.run([CLI, *words, "--host", address], input=given, capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 0, f"qelta {' '.join(words)}: {run.stderr}"
    return run.stdout


def test_the_replay_reads_back_what_each_set_wrote(servers, tmp_path):
    # For every set with a read-back get: recorded, the get's answer; then on the replay, the get
    # answers as recorded until the set, and after it what the simulator answers to the same set.
    recording = tmp_path / "session.pcapng"
    simulator = f"{NET}.3"
    servers.start([HUB, simulator, "--quiet"])
    proxy = servers.start([PROXY, "--listen", f"{NET}.13", "--hub", simulator,
                           "-o", str(recording)])
    gets = {row["name"]: row["cli"].split() for row in ROWS if row["kind"] == "Read"}
    paired = [(row["cli"].split(), gets[row["read_back"]]) for row in ROWS if row["read_back"]]
    assert paired, "the list reads no set back"
    recorded = {tuple(get): qelta(get, f"{NET}.13") for _, get in paired}
    servers.stop(proxy)
    written = {}
    for set_words, get in paired:
        qelta(set_words, simulator, "{}")
        written[tuple(get)] = qelta(get, simulator)
        assert written[tuple(get)] != recorded[tuple(get)], "the set changes what the get reads"

    replay = f"{NET}.4"
    servers.start([HUB, replay, "--quiet", "--replay", str(recording)])
    for set_words, get in paired:
        assert qelta(get, replay) == recorded[tuple(get)]
        qelta(set_words, replay, "{}")
        assert qelta(get, replay) == written[tuple(get)], " ".join(set_words)

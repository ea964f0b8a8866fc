"""The view's server as any client sees it: it serves its own files and nothing else, talks
only to pages of its own origin, and changes no hub unless started with --control."""

from __future__ import annotations

import asyncio
import json
import re
import socket
import subprocess
import sys
from pathlib import Path

import aiohttp
import h5py
import numpy as np
import pytest
from conftest import run_cli, wait_until

import pelkqelta.view
from pelkqelta.view.decimate import column_width_ms, envelope
from pelkqelta.view.frames import decode
from pelkqelta.view.main import parser
from pelkqelta.view.server import View

STATIC = Path(pelkqelta.view.__file__).with_name("static")


async def _get(url):
    async with aiohttp.ClientSession() as client:
        async with client.get(url) as response:
            return response.status, await response.read()


def _raw_get(url, path):
    """GET of `path` exactly as written (no client tidies dots or escapes away): the status."""
    host, port = url.split("//")[1].rstrip("/").split(":")
    with socket.create_connection((host, int(port)), timeout=10) as connection:
        connection.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
        reply = b""
        while chunk := connection.recv(65536):
            reply += chunk
    return int(reply.split(b" ", 2)[1]), reply


async def _handshake(url, origin):
    headers = {} if origin is None else {"Origin": origin}
    async with aiohttp.ClientSession() as client:
        try:
            async with client.ws_connect(url + "ws", headers=headers) as socket:
                message = await socket.receive(timeout=10)
                return 101, json.loads(message.data)["type"]
        except aiohttp.WSServerHandshakeError as error:
            return error.status, None


async def _requests(server, requests, answers):
    """Sends `requests` over one socket and returns the first `answers` answers."""
    got = []
    async with aiohttp.ClientSession() as client:
        async with client.ws_connect(server.url + "ws", origin=server.origin) as socket:
            for request in requests:
                await socket.send_str(json.dumps(request))
            while len(got) < answers:
                message = await socket.receive(timeout=15)
                if message.type == aiohttp.WSMsgType.TEXT and json.loads(message.data)["type"] == "answer":
                    got.append(json.loads(message.data))
    return got


def test_only_the_package_files_are_served(view, hubs):
    server = view("--host", hubs.start())
    for name in ("index.html", "view.js", "render.js", "view.css"):
        assert asyncio.run(_get(server.url + "static/" + name)) == (200, (STATIC / name).read_bytes())
    assert asyncio.run(_get(server.url)) == (200, (STATIC / "index.html").read_bytes())
    outside = [
        "/static/../main.py", "/static/%2e%2e/main.py", "/static/..%2fmain.py",
        "/static/%2e%2e%2fmain.py", "/static/main.py", "/static/static", "/static/", "/main.py",
        "/../view/main.py", "/static/..%2f..%2f..%2fcli.py", "/static//etc/passwd",
        "/static/%2fetc%2fpasswd", "/index.html/..", "/static/view.js/../../main.py",
        "/static/../../../../../../etc/passwd",
    ]
    for path in outside:
        status, reply = _raw_get(server.url, path)
        assert status == 404 and b"import" not in reply and b"root:" not in reply, (path, reply[:200])


@pytest.mark.parametrize("origin, status", [
    ("SELF", 101),
    ("http://localhost:PORT", 101),
    ("http://evil.example", 403),
    ("http://127.0.0.1:1", 403),
    ("null", 403),
    (None, 403),
])
def test_websocket_only_from_the_servers_own_pages(view, hubs, origin, status):
    server = view("--host", hubs.start())
    port = server.origin.rpartition(":")[2]
    origin = server.origin if origin == "SELF" else origin and origin.replace("PORT", port)
    assert asyncio.run(_handshake(server.url, origin))[0] == status


def test_without_control_nothing_changes_a_hub(view, hubs):
    address = hubs.start()
    before = run_cli("--host", address, "config", "get").stdout
    server = view("--host", address)
    changes = [
        {"type": "write", "hub": 0, "what": "config", "text": '{"f1": 9, "f2": true}'},
        {"type": "write", "hub": 0, "what": "channels", "text": '{"entries": []}'},
        {"type": "write", "hub": 0, "what": "dsp", "text": '{"entries": [{"f1": 3}]}'},
        {"type": "write", "hub": 0, "what": "filterblocks", "text": "{}"},
        {"type": "command", "hub": 0, "what": "stop"},
        {"type": "command", "hub": 0, "what": "start"},
    ]
    requests = [dict(change, id=n) for n, change in enumerate(changes)]
    answers = asyncio.run(_requests(server, requests, len(changes)))
    assert all(not a["ok"] and "--control" in a["error"] for a in answers), answers
    assert run_cli("--host", address, "config", "get").stdout == before
    # Reading is allowed, and reads what the hub held before.
    read = [{"type": "read", "hub": 0, "what": "config", "id": 1}]
    answers = []
    assert wait_until(lambda: answers.extend(asyncio.run(_requests(server, read, 1))) or answers[-1]["ok"])
    assert json.loads(answers[-1]["text"]) == json.loads(before)


def test_with_control_a_change_reaches_the_hub_and_a_bad_one_is_refused_in_the_tools_words(view, hubs):
    address = hubs.start()
    server = view("--host", address, "--control")
    assert wait_until(lambda: asyncio.run(_requests(
        server, [{"type": "read", "hub": 0, "what": "config", "id": 0}], 1))[0]["ok"])
    bad = '{"f1": 256}'
    refusal = run_cli("--host", address, "config", "set", input=bad).stderr.strip()
    good = '{"f1": 7, "f3": 2.5, "f6": "lab"}'
    answers = asyncio.run(_requests(server, [
        {"type": "write", "hub": 0, "what": "config", "text": bad, "id": 1},
        {"type": "write", "hub": 0, "what": "config", "text": good, "id": 2},
    ], 2))
    by_id = {a["id"]: a for a in answers}
    assert not by_id[1]["ok"] and f"qelta: {by_id[1]['error']}" == refusal
    assert by_id[2]["ok"]
    held = json.loads(run_cli("--host", address, "config", "get").stdout)
    assert (held["f1"], held["f3"], held["f6"]) == (7, 2.5, "lab")
    assert json.loads(by_id[2]["text"]) == held


def test_the_readme_names_exactly_the_options_of_the_view():
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    section = readme.split("### Live view in the browser", 1)[1].split("\n### ", 1)[0]
    table = [line for line in section.splitlines() if line.startswith("| `")]
    documented = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", " ".join(t.split("|")[1] for t in table)))
    offered = {o for action in parser()._actions for o in action.option_strings} - {"-h", "--help"}
    assert documented == offered


async def _recording_frames(server, span_growth, request):
    """The hubs the page is told of, the statuses of hub 0 until the recording's span has grown
    `span_growth` times, then each hub's frame that answers `request(span)` (a view request
    built from the span)."""
    spans = []
    frames = {}
    async with aiohttp.ClientSession() as client:
        async with client.ws_connect(server.url + "ws", origin=server.origin) as socket:
            described = []
            while True:
                message = await socket.receive(timeout=15)
                if message.type != aiohttp.WSMsgType.TEXT:
                    continue
                status = json.loads(message.data)
                if status["type"] == "hello":
                    described = status["hubs"]
                if status["type"] != "status" or status["hub"] != 0:
                    continue
                if not spans or status["span"][1] > spans[-1][1]:
                    spans.append(status["span"])
                if len(spans) > span_growth:
                    break
            asked = request(spans[-1])
            await socket.send_str(json.dumps(asked))
            while len(frames) < len(described):
                message = await socket.receive(timeout=15)
                if message.type == aiohttp.WSMsgType.BINARY:
                    frame = decode(message.data)
                    if frame["column_ms"] == column_width_ms(asked["window"], asked["columns"]):
                        frames[frame["hub"]] = frame
    return described, spans, frames


def test_a_recording_of_two_hubs_is_shown_as_it_grows_and_any_window_of_it_by_the_samples_times(
        view, hubs, tmp_path):
    first = hubs.start("-s", "0:0", "-s", "4:1", "-r", "2000", address="127.186.0.1")
    second = hubs.start("-s", "0:0", "-s", "4:1", "-r", "1000", address="127.186.0.2")
    path = tmp_path / "run.h5"
    recorder = subprocess.Popen([sys.executable, "-m", "pelkqelta", "record", "--host", first,
                                 "--host", second, "-s", "0:0", "-s", "4:1", "--seconds", "4",
                                 "-o", str(path)])
    try:
        assert wait_until(path.exists)
        server = view(str(path))

        def request(span):
            # A window ending inside the recording, at a time no arrival marks.
            return {"type": "view", "window": 1, "columns": 400, "at": span[1] - 0.3337}

        described, spans, frames = asyncio.run(_recording_frames(server, 2, request))
    finally:
        assert recorder.wait(20) == 0
    assert [(h["name"], h["host"]) for h in described] == [
        (f"run.h5 {first}", first), (f"run.h5 {second}", second)]
    assert spans[0][1] < spans[1][1] < spans[2][1]  # read again while it was being written
    with h5py.File(path, "r") as f:
        for number, frame in frames.items():
            for stream in frame["streams"]:
                group = f[f"hub{number}"][f"s{stream['kind']}_{stream['index']}"]
                samples = group["samples"][()]
                times = group["time"][()].view("datetime64[ns]")
                lows, highs = envelope(times, samples, frame["first_column"], frame["columns"],
                                       frame["column_ms"])
                assert np.isfinite(stream["lows"]).sum() > 0.9 * lows.size
                np.testing.assert_array_equal(stream["lows"], lows)
                np.testing.assert_array_equal(stream["highs"], highs)


def test_a_change_seen_after_the_server_stopped_does_not_break_the_watchers_thread():
    """A broker's feed is closed after the server's loop, so its thread can still tell a
    change once the loop is closed; that must neither raise there nor reach anyone."""
    view = View([], False, "127.0.0.1:0")
    loop = asyncio.new_event_loop()
    loop.close()
    view.status_changed(loop)

"""Fixtures of qelta-bridge's tests: qelta-hub processes on BRIDGE_HUB_NET.x, a mosquitto broker
of the test's own on BRIDGE_BROKER_NET.x with a generated configuration, the bridge itself, and
a subscriber that keeps every message it receives."""

from __future__ import annotations

import json
import math
import os
import select
import ssl
import struct
import subprocess
import threading

import numpy as np
import paho.mqtt.client as mqtt
import pytest
from broker_processes import Bridge, Broker, wait_until  # noqa: F401  (the tests take them from here)

HUB = os.environ["QELTA_HUB"]
BRIDGE = os.environ["QELTA_BRIDGE"]
CLI = os.environ["QELTA_CLI"]
HUB_NET = os.environ["BRIDGE_HUB_NET"]
BROKER_NET = os.environ["BRIDGE_BROKER_NET"]


class Hubs:
    """qelta-hub processes, each on an address of its own (or one given to restart it)."""

    def __init__(self) -> None:
        self.processes: dict[str, subprocess.Popen] = {}
        self.next = 1

    def start(self, *options: str, address: str | None = None) -> str:
        if address is None:
            address = f"{HUB_NET}.{self.next}"
            self.next += 1
        process = subprocess.Popen([HUB, address, "--quiet", *options], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        ready, _, _ = select.select([process.stdout], [], [], 10)
        line = process.stdout.readline() if ready else ""
        if not line.startswith("listening on"):
            process.kill()
            raise RuntimeError(f"qelta-hub {address} did not start: {line!r}")
        self.processes[address] = process
        return address

    def kill(self, address: str) -> None:
        process = self.processes.pop(address)
        process.kill()
        process.wait()

    def stop_all(self) -> None:
        for process in self.processes.values():
            process.kill()
            process.wait()


class Subscriber:
    """A paho client on `topics`, with a persistent session, keeping (topic, payload, retained)
    in arrival order."""

    def __init__(self, broker: Broker, topics: str = "pelkqelta/#", client_id: str = "checker",
                 **connect) -> None:
        self.messages: list[tuple[str, bytes, bool]] = []
        self.lock = threading.Lock()
        self.client = mqtt.Client(client_id=client_id, clean_session=False)
        if "username" in connect:
            self.client.username_pw_set(connect.pop("username"), connect.pop("password"))
        if "ca_file" in connect:
            self.client.tls_set(ca_certs=connect.pop("ca_file"),
                                tls_version=ssl.PROTOCOL_TLS_CLIENT)
        # Back soon after a broker restart, as the bridge is.
        self.client.reconnect_delay_set(1, 2)
        self.client.on_message = self._keep
        self.client.on_connect = lambda c, *_: c.subscribe(topics, qos=1)
        self.client.connect(broker.address, broker.port, keepalive=10)
        self.client.loop_start()

    def _keep(self, _client, _userdata, message) -> None:
        with self.lock:
            self.messages.append((message.topic, bytes(message.payload), bool(message.retain)))

    def on(self, topic: str) -> list[bytes]:
        with self.lock:
            return [payload for t, payload, _ in self.messages if t == topic]

    def json_on(self, topic: str) -> list[dict]:
        return [json.loads(p) for p in self.on(topic)]

    def close(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def hubs():
    processes = Hubs()
    yield processes
    processes.stop_all()


_brokers = iter(range(1, 250))


@pytest.fixture
def make_broker(tmp_path):
    """Makes brokers, each on an address of its own; stops them afterwards."""
    made = []

    def make(extra: str = "allow_anonymous true\n", port: int = 1883,
             address: str | None = None) -> Broker:
        broker = Broker(tmp_path, address or f"{BROKER_NET}.{next(_brokers)}", port, extra)
        broker.start()
        made.append(broker)
        return broker

    yield make
    for broker in made:
        broker.stop()


@pytest.fixture
def cleanup():
    """Things to close or stop at the end: subscribers and bridges."""
    things = []
    yield things
    for thing in reversed(things):
        if isinstance(thing, Bridge):
            if thing.process.poll() is None:
                thing.process.kill()
                thing.process.wait()
        else:
            thing.close()


def signal(kind: int, index: int, first: int, count: int, rate: int = 1000) -> np.ndarray:
    """The simulator's samples with hub timestamps first..first+count-1, as float32."""
    words = 1 if kind == 1 else 4 if kind == 4 else 2
    frequency = kind * 4 + index + 1
    values = []
    for t in range(first, first + count):
        turn = (frequency * t) % rate
        for c in range(words):
            values.append(1000.0 * math.sin(2.0 * math.pi * turn / rate + c * math.pi / 2.0))
    return np.frombuffer(struct.pack(f"<{len(values)}f", *values), dtype="<f4").reshape(
        count, words)

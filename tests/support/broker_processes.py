"""mosquitto and qelta-bridge as processes of a test: a broker on one loopback address with a
configuration the test writes, and the bridge publishing hubs to it."""

from __future__ import annotations

import getpass
import os
import socket
import subprocess
import time
from pathlib import Path


def wait_until(condition, timeout: float = 15.0) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class Broker:
    """mosquitto on one loopback address, its configuration written by the test. Sessions are
    kept across a restart (persistence), so a subscriber that reconnects misses nothing."""

    def __init__(self, directory: Path, address: str, port: int = 1883,
                 extra: str = "allow_anonymous true\n") -> None:
        self.directory = directory
        self.address = address
        self.port = port
        self.config = directory / "mosquitto.conf"
        # Run as the test's own user: mosquitto started by root otherwise becomes another user,
        # who cannot write the test's directory (no log, no saved sessions).
        self.config.write_text(
            f"user {getpass.getuser()}\nlistener {port} {address}\n{extra}"
            f"persistence true\npersistence_location {directory}/\n"
            "max_queued_messages 0\nqueue_qos0_messages true\n"
            f"log_dest file {directory}/mosquitto.log\n")
        self.process: subprocess.Popen | None = None

    def start(self) -> None:
        self.process = subprocess.Popen(["mosquitto", "-c", str(self.config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if not wait_until(self.accepts, 10):
            raise RuntimeError(f"mosquitto on {self.address}:{self.port} did not start: "
                               f"{(self.directory / 'mosquitto.log').read_text()}")

    def accepts(self) -> bool:
        try:
            with socket.create_connection((self.address, self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class Bridge:
    """qelta-bridge as a process; its standard error is kept in a file."""

    def __init__(self, directory: Path, broker: Broker, hosts: list[str], *options: str,
                 client_id: str = "bridge-under-test") -> None:
        self.log = directory / f"bridge-{time.monotonic_ns()}.log"
        arguments = [os.environ["QELTA_BRIDGE"], "--broker", f"{broker.address}:{broker.port}", "--client-id",
                     client_id]
        for host in hosts:
            arguments += ["--host", host]
        with open(self.log, "w") as log:
            self.process = subprocess.Popen([*arguments, *options], stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)

    def output(self) -> str:
        return self.log.read_text()

    def stop(self, signal_number: int = 15) -> int:
        self.process.send_signal(signal_number)
        return self.process.wait(20)

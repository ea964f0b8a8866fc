"""A view server started as a user starts it, for the view's tests."""

from __future__ import annotations

import os
import select
import subprocess
import sys


class ViewServer:
    """``python3 -m pelkqelta view OPTIONS --listen 127.0.0.1:0``, with the URL it printed."""

    def __init__(self, *options: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "pelkqelta", "view", "--listen", "127.0.0.1:0", *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("serving "):
            self.process.kill()
            raise RuntimeError(f"the view did not start: {line!r} {self.process.stderr.read()!r}")
        self.url = line.split()[1]
        self.origin = self.url.rstrip("/")

    def stop(self) -> int:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def screenshot_directory() -> str:
    directory = os.environ.get("PELK_VIEW_SCREENSHOTS", os.getcwd())
    os.makedirs(directory, exist_ok=True)
    return directory

"""Ctrl-C during a read: a real SIGINT to a child process that is reading."""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent(
    """
    import sys, time, warnings
    import pelkqelta as pq

    mode, address = sys.argv[1], sys.argv[2]
    hub = pq.Hub(address) if mode == "hub" else pq.Session(address, reconnect=False)
    s = hub.stream([(0, 0)])
    s.read(samples=10)
    print("reading", flush=True)
    try:
        s.read(seconds=60)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    assert s.closed
    time.sleep(0.1)
    if mode == "hub":
        hub.poll(0.1)  # takes in what was sent before the stop
    # Stopped: a fresh registration without a start receives nothing.
    with hub.stream([(0, 0)], start=False) as quiet:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            quiet.read(seconds=0.3)
    assert [w.category for w in caught] == [pq.NoSamplesWarning], caught
    print("usable", hub.config().f6, flush=True)
    hub.close()
    """
)


def read_line(process, timeout=10.0):
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline().strip() if ready else ""


@pytest.mark.parametrize("mode", ["hub", "session"])
def test_sigint_during_read_interrupts_quickly_and_leaves_the_hub_stopped(hubs, mode):
    address = hubs.start("-s", "0:0", "-r", "5000", "-p", "10")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, mode, address],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert read_line(child) == "reading", child.stderr.read() if child.poll() is not None else ""
        time.sleep(0.3)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        word, at = read_line(child).split()
        assert word == "interrupted"
        assert float(at) - sent < 0.1, f"KeyboardInterrupt came {float(at) - sent:.3f} s after SIGINT"
        assert read_line(child) == "usable simulated hub"
        assert child.wait(10) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()

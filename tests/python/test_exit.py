"""The interpreter exits cleanly while other threads are inside the extension's waits."""

import textwrap

import pytest

from conftest import run_python

# A daemon thread is left inside a call when the main thread ends the script.
CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import pelkqelta as pq

    kind, call, address = sys.argv[1:]
    hub = pq.Hub(address) if kind == "hub" else pq.Session(address, reconnect=False)
    s = hub.stream([(0, 0)])
    calls = {
        "read": lambda: s.read(seconds=30),
        "blocks": lambda: list(s.blocks(seconds=30)),
        "config": hub.config,  # the hub never answers it
    }
    threading.Thread(target=calls[call], daemon=True).start()
    time.sleep(0.3)
    print("leaving", flush=True)
    """
)


@pytest.mark.parametrize("kind", ["hub", "session"])
@pytest.mark.parametrize("call", ["read", "blocks", "config"])
def test_exit_with_a_daemon_thread_inside_a_call_is_clean(hubs, kind, call):
    address = hubs.start("-s", "0:0", "-r", "5000", "-p", "10", "--no-answer", "01")
    result = run_python("-c", CHILD, kind, call, address, timeout=30)
    assert result.stdout == "leaving\n"
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""

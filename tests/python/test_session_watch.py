"""Session for unattended runs among many hubs: the watchdog, a hub that is not up yet,
attempts that never end, bounded waits for a turn, and the hub named in events and errors."""

import signal as signals
import threading
import time

import pytest

import pelkqelta as pq
from conftest import wait_until

FAST = pq.Reconnect(first_delay=0.05, max_delay=0.2, max_attempts=100)


def _process(hubs, address):
    return next(p for p in hubs.processes if p.args[1] == address and p.poll() is None)


def test_the_watchdog_reports_a_frozen_hub_and_numbers_connections_from_one(hubs):
    address = hubs.start("-s", "0:0", "-r", "1000", "-p", "10")
    with pq.Session(address, reconnect=FAST, heartbeat_interval=0.2, heartbeat_timeout=0.5) as session:
        with session.stream([(0, 0)]) as s:
            first = list(s.blocks(seconds=0.2))
            hub = _process(hubs, address)
            hub.send_signal(signals.SIGSTOP)
            try:
                lost = session.wait_for("lost", timeout=8)
            finally:
                hub.send_signal(signals.SIGCONT)
            back = session.wait_for("reconnected", timeout=8)
            assert wait_until(lambda: s.received[(0, 0)] > 0 and session.connected)
            time.sleep(0.3)
            later = list(s.blocks(seconds=0.3))
    assert first and all(block.connection == 1 for block in first)
    assert later and later[-1].connection == 2
    assert lost.cause == "no_answer" and lost.connection == 1 and lost.host == address
    assert address in lost.reason
    assert back.connection == 2 and back.cause == "none"
    connected = session.events[0]
    assert (connected.state, connected.connection, connected.host) == ("connected", 1, address)


def test_a_session_made_before_its_hub_keeps_trying_and_takes_it_up(hubs):
    address = hubs.new_address()
    forever = pq.Reconnect(first_delay=0.001, max_delay=0.005, max_attempts=None)
    with pq.Session(address, reconnect=forever, wait_for_hub=True) as session:
        assert not session.connected and session.running
        with pytest.raises(pq.HubError) as caught:
            session.config()
        assert caught.value.host == address and str(caught.value).startswith(f"{address}: ")
        # Well past the ordinary ten attempts, and still running.
        assert wait_until(lambda: any(e.attempt > 30 for e in session.events))
        assert session.running
        hubs.start("-s", "0:0", address=address)
        connected = session.wait_for("connected")
        assert connected.connection == 1 and connected.attempt > 30
        assert session.connected
        with session.stream([(0, 0)]) as s:
            assert len(s.read(samples=50)[(0, 0)]) == 50
    assert {e.host for e in session.events} == {address}


@pytest.mark.parametrize(
    "options, call",
    [
        ({"turn_wait": 0.1}, lambda session: session.loss_stats()),
        ({}, lambda session: session.within(0.1).loss_stats()),
        ({"turn_wait": 10.0}, lambda session: session.within(0.1).loss_stats()),
    ],
    ids=["of the session", "of one call", "of one call over the session's"],
)
def test_a_call_behind_a_stuck_call_gives_up_at_its_limit(hubs, options, call):
    address = hubs.start("--no-answer", "01")
    with pq.Session(address, **options) as session:
        stuck = threading.Thread(target=lambda: pytest.raises(pq.HubTimeoutError, session.config))
        stuck.start()
        time.sleep(0.2)
        start = time.monotonic()
        with pytest.raises(pq.HubTimeoutError, match="turn did not come") as caught:
            call(session)
        assert time.monotonic() - start < 1.5
        assert caught.value.host == address
        stuck.join()
        session.loss_stats()  # the hub, and the turns after the one given up, still work


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: pq.Reconnect(max_attempts=0), ValueError),
        (lambda: pq.Reconnect(stable_after=-1), ValueError),
        (lambda: pq.Reconnect(max_attempts=1.5), TypeError),
        (lambda: pq.Session("127.0.0.1", turn_wait=0), ValueError),
        (lambda: pq.Session("127.0.0.1", wait_for_hub=1), TypeError),
        (lambda: pq.Session("127.0.0.1", False, wait_for_hub=True), ValueError),
    ],
)
def test_careless_policies_are_refused(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize("kind", [pq.Hub, pq.Session])
def test_calls_on_a_closed_hub_or_session_name_it(hubs, kind):
    address = hubs.start()
    opened = kind(address)
    opened.close()
    with pytest.raises(pq.HubError) as caught:
        opened.config()
    assert caught.value.host == address and str(caught.value).startswith(f"{address}: get configuration: ")


def test_leaving_a_stream_while_the_session_reconnects_stops_nothing_and_raises_nothing(hubs):
    address = hubs.start("-s", "0:0", "-r", "1000", "-p", "10")
    slow = pq.Reconnect(first_delay=5.0, max_delay=5.0, max_attempts=None)
    with pq.Session(address, reconnect=slow) as session:
        s = session.stream([(0, 0)])
        assert len(s.read(samples=20)[(0, 0)]) == 20
        hubs.stop(address)
        session.wait_for("reconnecting", timeout=8)
        assert session.running and not session.connected
        s.close()  # the connection that was streaming is gone: there is nothing to stop
        assert s.closed

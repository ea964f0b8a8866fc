"""Session: streaming on its own thread while Python calls gets and sets; reconnects."""

import threading

import numpy as np
import pytest

import pelkqelta as pq
from conftest import signal, wait_until

RATE = 20000
FAST = pq.Reconnect(first_delay=0.05, max_delay=0.2, max_attempts=100)


def test_gets_and_sets_from_python_threads_while_streaming(hubs):
    address = hubs.start("-s", "0:0", "-s", "4:2", "-r", str(RATE), "-p", "20")
    failures = []

    def settle(session, count):
        try:
            for i in range(count):
                session.set_dsp_parameters(pq.DspParameters(entries=[pq.DspEntry(f1=i % 256)]))
                assert session.dsp_parameters().entries[0].f1 == i % 256
                session.loss_stats()
        except Exception as error:  # reported to the main thread below
            failures.append(error)

    with pq.Session(address, reconnect=False) as session, session.stream([(0, 0), (4, 2)]) as s:
        other = threading.Thread(target=settle, args=(session, 100))
        other.start()
        for i in range(100):
            session.set_config(pq.Config(f1=i, f6=f"run {i}"))
            assert session.config() == pq.Config(f1=i, f6=f"run {i}")
        other.join()
        data = s.read(samples=5 * RATE // 10)
    assert not failures
    # Every sample arrived, in order, while the calls went on.
    for stream, samples in data.items():
        np.testing.assert_array_equal(samples, signal(*stream, 0, len(samples), RATE))
    assert [e.state for e in session.events][:1] == ["connected"]


def test_reconnect_reports_the_loss_and_reapplies_selection_and_streaming(hubs):
    address = hubs.start("-r", "2000", "-p", "10")
    with pq.Session(address, reconnect=FAST) as session:
        session.select_channels(pq.ChannelSelection(entries=[pq.ChannelEntry(f1=17, f2=True)]))
        with session.stream([(4, 1)]) as s:
            assert len(s.read(samples=50)[(4, 1)]) == 50
            hubs.stop(address)
            lost = session.wait_for("lost")
            assert lost.reason
            hubs.start("-r", "2000", "-p", "10", address=address)  # a fresh hub: no selection
            session.wait_for("reconnected")
            before = s.received[(4, 1)]
            assert wait_until(lambda: s.received[(4, 1)] > before + 100)
        states = [e.state for e in session.events]
        assert states.index("lost") < states.index("reconnecting") < states.index("reconnected")
        assert session.config().f6 == "simulated hub"


def test_without_reconnect_a_loss_stops_the_session(hubs):
    address = hubs.start("-s", "0:0")
    session = pq.Session(address, reconnect=False)
    with session.stream([(0, 0)]) as s:
        s.read(samples=10)
        hubs.stop(address)
        session.wait_for("stopped")
        assert not session.running
        states = [e.state for e in session.events]
        assert states[0] == "connected" and "lost" in states and "reconnecting" not in states
        with pytest.raises(pq.HubError):
            session.config()
        with pytest.raises(pq.HubError, match="session has stopped"):
            s.read(samples=10**6)
    session.close()


def test_opening_a_session_without_a_hub_fails(hubs):
    with pytest.raises(pq.OpenError):
        pq.Session(hubs.new_address())

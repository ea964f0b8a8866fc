"""Careless arguments to Fleet and Reconnect, and what a call says when its turn does not come."""

import threading
import time

import pytest

import pelkqelta as pq


@pytest.mark.parametrize(
    "call, error, says",
    [
        # A single address is a str, which iterates as its characters.
        (lambda: pq.Fleet("127.0.0.1"), TypeError, "hosts"),
        (lambda: pq.Reconnect(0.1, 1, 2**31), ValueError, "max_attempts"),
        (lambda: pq.Reconnect(0.1, 1, 2**40), ValueError, "max_attempts"),
    ],
)
def test_careless_arguments_are_refused_by_name(call, error, says):
    with pytest.raises(error) as caught:
        call()
    assert says in str(caught.value)


def test_a_call_whose_turn_does_not_come_is_named_in_its_error(hubs):
    host = hubs.start("--no-answer", "01")
    with pq.Session(host) as session:
        stuck = threading.Thread(target=lambda: pytest.raises(pq.HubTimeoutError, session.config))
        stuck.start()
        time.sleep(0.2)  # the stuck call has the hub
        with pytest.raises(pq.HubTimeoutError) as caught:
            session.within(0.05).loss_stats()
        stuck.join()
    assert str(caught.value).startswith(f"{host}: get loss statistics: timeout: the session's turn")
    assert caught.value.host == host

"""How a Fleet ends when some of its hubs are in trouble: every session is closed whatever the
others did."""

import pytest

import pelkqelta as pq
from conftest import wait_until


def test_close_ends_every_session_while_a_hub_is_down_under_an_open_stream(hubs):
    hosts = [hubs.start("-s", "0:0", "-r", "2000") for _ in range(3)]
    fleet = pq.Fleet(hosts, reconnect=pq.Reconnect(first_delay=0.05, max_attempts=None))
    stream = fleet.stream([(0, 0)])
    stream.read(samples=100)
    victim = hosts[1]
    hubs.stop(victim)
    assert wait_until(lambda: not fleet[victim].connected)
    # Stopping the victim's streaming cannot work; that may be said, but the fleet still ends.
    try:
        fleet.close()
    except pq.FleetError as error:
        assert [failure.host for failure in error.exceptions] == [victim]
    assert [fleet[host].running for host in hosts] == [False] * 3
    assert stream.closed
    fleet.close()  # closing again does nothing
    # Calls after closing fail on each hub, naming it, as a closed session's calls do.
    for call in (lambda: fleet.each(lambda session: session.loss_stats()), fleet.start_streaming):
        with pytest.raises(pq.FleetError) as caught:
            call()
        assert sorted(failure.host for failure in caught.value.exceptions) == sorted(hosts)


def test_a_stream_that_fails_on_one_hub_is_closed_on_the_others_so_the_next_can_open(hubs):
    hosts = [hubs.start("-s", "0:0", "-r", "2000") for _ in range(2)]
    late = hubs.new_address()
    fast = pq.Reconnect(first_delay=0.05, max_delay=0.1, max_attempts=None)
    with pq.Fleet([*hosts, late], reconnect=fast, wait_for_hub=True) as fleet:
        with pytest.raises(pq.FleetError) as caught:
            fleet.stream([(0, 0)])
        assert [failure.host for failure in caught.value.exceptions] == [late]
        hubs.start("-s", "0:0", "-r", "2000", address=late)
        assert wait_until(lambda: fleet[late].connected)
        with fleet.stream([(0, 0)]) as stream:
            readings = stream.read(samples=100)
        assert {host: len(reading[(0, 0)]) for host, reading in readings.items()} == dict.fromkeys(
            [*hosts, late], 100
        )

"""Fleet: many hubs opened, read, watched and closed as one."""

import numpy as np
import pytest

import pelkqelta as pq
from conftest import signal, wait_until

RATE = 2000
HUBS = 4


def _start(hubs):
    return [hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20") for _ in range(HUBS)]


def test_a_fleet_reads_every_hub_and_keeps_each_hubs_trouble_its_own(hubs):
    hosts = _start(hubs)
    with pq.Fleet(hosts, reconnect=False) as fleet, fleet.stream([(0, 0)]) as s:
        assert fleet.hosts == hosts and len(fleet) == HUBS
        readings = s.read(samples=400)
        assert list(readings) == hosts
        for host, reading in readings.items():
            samples = reading[(0, 0)]
            np.testing.assert_array_equal(samples, signal(0, 0, 0, 400, RATE))
            assert len(reading.arrivals[(0, 0)].time) > 0, host

        victim = hosts[1]
        hubs.stop(victim)
        assert wait_until(lambda: not fleet[victim].running)
        with pytest.raises(pq.FleetError) as caught:
            fleet.each(lambda session: session.loss_stats())
        (failure,) = caught.value.exceptions
        assert isinstance(failure, pq.HubError) and failure.host == victim
        assert sorted(caught.value.results) == sorted(set(hosts) - {victim})
        # A read that fails on the victim keeps what the others returned.
        with pytest.raises(pq.FleetError) as caught:
            s.read(samples=100)
        assert isinstance(caught.value, ExceptionGroup)
        for host in set(hosts) - {victim}:
            assert len(caught.value.results[host][(0, 0)]) == 100

        figures = fleet.figures()
        assert list(figures.hubs) == hosts
        assert figures.hubs[victim].losses == 1 and not figures.hubs[victim].connected
        for host in hosts:
            if host != victim:
                assert figures.hubs[host].connected and figures.hubs[host].losses == 0
                assert figures.hubs[host].samples >= 400
        assert figures.samples == sum(h.samples for h in figures.hubs.values())
        assert figures.connected == HUBS - 1 and figures.losses == 1
    events = fleet.events
    assert [e.host for e in events if e.state == "lost"] == [victim]
    assert {e.host for e in events if e.state == "stopped"} == set(hosts)
    assert all(a.time <= b.time for a, b in zip(events, events[1:]))


def test_figures_count_each_hubs_sample_gaps_apart_from_losses(hubs):
    # A hub that leaves out every fifth packet, beside one that sends them all.
    clean = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20", address="127.185.1.1")
    dropping = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "20", "--drop-every", "5",
                          address="127.185.1.2")
    with pq.Fleet([clean, dropping], reconnect=False) as fleet, fleet.stream([(0, 0)]) as s:
        assert wait_until(lambda: fleet.figures().hubs[dropping].gaps >= 20)
        fleet.stop_streaming()
        timing = s[dropping].timing[pq.StreamId(0, 0)]
        figures = fleet.figures()
    gappy = figures.hubs[dropping]
    assert (gappy.gaps, gappy.gap_samples, gappy.lost_packets) == (
        timing.gaps, timing.gap_samples, timing.lost_packets)
    assert gappy.gap_samples == 20 * gappy.gaps and gappy.lost_packets == gappy.gaps
    assert gappy.losses == 0 and figures.losses == 0
    assert (figures.hubs[clean].gaps, figures.hubs[clean].gap_samples) == (0, 0)
    assert (figures.gaps, figures.gap_samples, figures.lost_packets) == (
        gappy.gaps, gappy.gap_samples, gappy.lost_packets)


def test_a_fleet_names_the_hub_it_could_not_open_unless_it_waits_for_it(hubs):
    hosts = _start(hubs)
    missing = hubs.new_address()
    with pytest.raises(pq.FleetError) as caught:
        pq.Fleet([*hosts, missing])
    (failure,) = caught.value.exceptions
    assert isinstance(failure, pq.OpenError) and failure.host == missing
    with pq.Fleet([*hosts, missing], wait_for_hub=True) as fleet:
        assert not fleet[missing].connected and fleet[hosts[0]].connected
        hubs.start("-s", "0:0", address=missing)
        assert wait_until(lambda: fleet[missing].connected)
        fleet.start_streaming()
    for bad in ([], [hosts[0], hosts[0]], [""]):
        with pytest.raises(ValueError):
            pq.Fleet(bad)

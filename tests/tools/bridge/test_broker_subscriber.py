"""pelkqelta.mqtt.Subscriber against a broker of the test's own, fed by a publisher that plays
the bridge: hubs chosen by their pattern, the retained messages there before the subscriber,
and each break of the path (a hub reconnect, a bridge gone and back, the broker restarted, the
hub's clock going back) told apart from a gap and from a block sent twice."""

import json
import time

import numpy as np
import paho.mqtt.client as mqtt
import pytest

from conftest import wait_until
from pelkqelta.mqtt import (HEADER, BrokerError, BrokerEvent, Connection, HubBlock, Subscriber,
                            broker_address)

HUB = "10.1.0.5"


def block(timestamp, count, sequence, connection=1, packets=1, dropped=0):
    header = HEADER.pack(1, HEADER.size, 0, 0, count, timestamp, sequence, packets, connection,
                         1_700_000_000_000_000_000 + timestamp * 1_000_000, 0, 0, dropped)
    return header + np.arange(count * 2, dtype="<f4").tobytes()


class Publisher:
    """Plays a bridge: publishes at QoS 1 and waits until the broker has each message."""

    def __init__(self, broker):
        self.client = mqtt.Client(client_id=f"player-{time.monotonic_ns()}")
        self.client.connect(broker.address, broker.port)
        self.client.loop_start()

    def __call__(self, topic, payload, retain=False):
        if isinstance(payload, dict):
            payload = json.dumps(payload)
        self.client.publish(topic, payload, qos=1, retain=retain).wait_for_publish(5)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def state(name, connection, bridge="b1"):
    return {"state": name, "connected": name == "connected", "cause": "none",
            "connection": connection, "reason": "", "bridge": bridge}


def take(subscriber, blocks, timeout=10.0):
    """What the subscriber hands out until `blocks` more HubBlocks came."""
    items = []
    end = time.monotonic() + timeout
    while sum(isinstance(i, HubBlock) for i in items) < blocks and time.monotonic() < end:
        items += subscriber.receive(0.2)
    return items


@pytest.fixture
def played(make_broker, cleanup):
    broker = make_broker()
    publisher = Publisher(broker)
    cleanup.append(publisher)
    publisher(f"pelkqelta/{HUB}/state", state("connected", 1), retain=True)
    publisher(f"pelkqelta/{HUB}/config", {"f1": 3}, retain=True)
    publisher("pelkqelta/10.2.0.7/state", state("connected", 1), retain=True)
    publisher("pelkqelta/_bridges/b1/state", {"state": "online", "hubs": [HUB, "10.2.0.7"]},
              retain=True)
    subscriber = Subscriber(Connection(broker.address, broker.port), "10.1.*", [(0, 0)])
    cleanup.append(subscriber)
    return broker, publisher, subscriber


def test_the_hubs_and_their_retained_messages_are_known_at_once(played):
    _, publish, subscriber = played
    assert subscriber.hubs() == [HUB]  # 10.2.0.7 does not match
    assert subscriber.retained(HUB) == {"config": {"f1": 3}}
    assert subscriber.hub_state(HUB)["connection"] == 1
    assert subscriber.bridge_state("b1")["state"] == "online"
    # What came while the hubs were asked for is still handed out.
    publish(f"pelkqelta/{HUB}/samples/0_0", block(0, 50, 0))
    publish("pelkqelta/10.1.0.6/state", state("connected", 1))
    assert wait_until(lambda: "10.1.0.6" in subscriber.hubs())
    assert [(i.hub, i.broken) for i in subscriber.receive(0) if isinstance(i, HubBlock)] == [
        (HUB, "first")]


def test_each_break_of_the_path_is_told_apart_from_gaps_and_repeats(played, cleanup):
    broker, publish, subscriber = played
    topic = f"pelkqelta/{HUB}/samples/0_0"
    # (what is published, then for each block handed out: broken, missing, lost packets, link)
    steps = [
        ([block(0, 50, 0)], [("first", 0, 0, 1)]),
        ([block(50, 50, 1)], [(None, 0, 0, 1)]),
        ([block(50, 50, 1), block(100, 50, 2)], [(None, 0, 0, 1)]),  # sent twice: once
        ([block(200, 50, 5, dropped=50)], [(None, 50, 2, 1)]),  # a gap, not a break
        ([block(240, 50, 6)], [("clock", 0, 0, 1)]),  # back by 10: not a repeat
        ([block(0, 50, 0, connection=2)], [("hub_reconnected", 0, 0, 2)]),
    ]
    for payloads, expected in steps:
        for payload in payloads:
            publish(topic, payload)
        items = take(subscriber, len(expected))
        got = [(i.broken, i.missing_samples, i.lost_packets, i.link) for i in items
               if isinstance(i, HubBlock)]
        assert got == expected
    assert subscriber.repeats == 1
    assert [i.detail for i in items if isinstance(i, BrokerEvent)] == [2]  # hub_reconnected

    # The bridge dies (its will) and one begins again: its sessions count from 1 again, and the
    # hub's timestamps ran on meanwhile, yet nothing is joined to what came before.
    publish("pelkqelta/_bridges/b1/state", {"state": "gone", "hubs": [HUB, "10.2.0.7"]})
    publish("pelkqelta/_bridges/b1/state", {"state": "online", "hubs": [HUB, "10.2.0.7"]})
    publish(f"pelkqelta/{HUB}/state", state("connected", 1))
    publish(topic, block(50, 50, 1, connection=2))
    items = take(subscriber, 1)
    assert [i.kind for i in items if isinstance(i, BrokerEvent)] == [
        "bridge_gone", "bridge_online", "hub_state"]
    assert [(i.broken, i.link) for i in items if isinstance(i, HubBlock)] == [
        ("bridge_restarted", 3)]
    # A bridge stopped on purpose, and one run again that finds the hub where it was.
    publish("pelkqelta/_bridges/b1/state", {"state": "stopped", "hubs": [HUB, "10.2.0.7"]})
    publish(topic, block(100, 50, 2, connection=2))
    assert [(i.broken, i.link) for i in take(subscriber, 1) if isinstance(i, HubBlock)] == [
        ("bridge_restarted", 4)]

    # The broker restarts, delivering the bridge's will as it goes down: the subscriber is back
    # by itself, and the next block, which continues the hub's timestamps (the bridge lived
    # on), begins a new stretch of the path for the outage, not for a bridge begun anew.
    publish("pelkqelta/_bridges/b1/state", {"state": "gone", "hubs": [HUB, "10.2.0.7"]})
    seen = []
    assert wait_until(lambda: seen.extend(subscriber.receive(0.1)) or
                      "bridge_gone" in [e.kind for e in seen], 5)
    broker.stop()
    broker.start()
    events = []
    assert wait_until(lambda: events.extend(subscriber.receive(0.1)) or
                      "broker_back" in [e.kind for e in events], 15)
    assert [e.kind for e in events if not e.retained] == ["broker_lost", "broker_back"]
    again = Publisher(broker)
    cleanup.append(again)
    again(topic, block(150, 50, 3, connection=2))
    items = take(subscriber, 1)
    assert [(i.broken, i.missing_samples, i.link) for i in items if isinstance(i, HubBlock)] == [
        ("broker_outage", 0, 5)]


@pytest.mark.parametrize("text, port", [("10.0.0.1", 1883), ("10.0.0.1:1999", 1999),
                                        ("[::1]:8883", 8883)])
def test_a_broker_address_takes_an_optional_port(text, port):
    assert broker_address(text)[1] == port


@pytest.mark.parametrize("text, says", [("10.0.0.1:", "an empty port is not a port"),
                                        ("10.0.0.1:70000", "70000 is not a port"),
                                        (":1883", "the host is empty"),
                                        ("no..such.host", "no..such.host is not a host name"),
                                        ("a" * 64 + ".example:1883", "is not a host name")])
def test_a_bad_broker_address_is_named(text, says):
    with pytest.raises(ValueError, match=says):
        broker_address(text)


def test_a_broker_that_is_not_there_is_named(make_broker):
    broker = make_broker()
    broker.stop()
    with pytest.raises(BrokerError, match=f"broker {broker.address}:1883: .*refused"):
        Subscriber(Connection(broker.address, broker.port))


def test_a_caller_that_falls_behind_meets_a_gap_not_memory_without_bound(make_broker, cleanup):
    broker = make_broker()
    publish = Publisher(broker)
    cleanup.append(publish)
    publish(f"pelkqelta/{HUB}/state", state("connected", 1), retain=True)
    one_block = len(block(0, 50, 0))
    subscriber = Subscriber(Connection(broker.address, broker.port), HUB, [(0, 0)],
                            max_buffered=3 * one_block)
    cleanup.append(subscriber)
    topic = f"pelkqelta/{HUB}/samples/0_0"
    # Five blocks while nobody reads: three are held, the next two dropped as they come.
    for n in range(5):
        publish(topic, block(50 * n, 50, n))
    assert wait_until(lambda: subscriber.overflow_blocks == 2)
    held = [(i.block.sequence, i.missing_samples) for i in take(subscriber, 3)
            if isinstance(i, HubBlock)]
    assert held == [(0, 0), (1, 0), (2, 0)]
    # Read again, there is room: the next block comes, after a gap where the two were.
    publish(topic, block(250, 50, 5))
    after = [(i.block.sequence, i.missing_samples) for i in take(subscriber, 1)
             if isinstance(i, HubBlock)]
    assert after == [(5, 100)]
    assert subscriber.overflow_blocks == 2
    with pytest.raises(ValueError, match="max_buffered: 0 is less than 1"):
        Subscriber(Connection(broker.address, broker.port), HUB, max_buffered=0)

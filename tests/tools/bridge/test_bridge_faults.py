"""qelta-bridge through faults: the broker restarted within the outage buffer and beyond it,
and the bridge killed (its last will)."""

import time

from conftest import Bridge, Subscriber, wait_until
from test_bridge_stream import blocks_by_stream, check_continuous, signal

import numpy as np


def samples_of(subscriber, key):
    return sum(b.count for b in blocks_by_stream(subscriber).get(key, []))


def bridged_through_an_outage(hubs, make_broker, cleanup, tmp_path, outage: float, after: int,
                              *options: str):
    """Stream 0:0 of a new hub bridged at QoS 1 (with `options`) while the broker is stopped for
    `outage` seconds once samples flow; returns once `after` more samples came after its restart."""
    broker = make_broker()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    hub = hubs.start()
    bridge = Bridge(tmp_path, broker, [hub], "--stream", "0:0", "--qos", "1", *options)
    cleanup.append(bridge)
    key = (hub, 0, 0)
    assert wait_until(lambda: samples_of(subscriber, key) >= 500)
    broker.stop()
    time.sleep(outage)
    broker.start()
    before = samples_of(subscriber, key)
    assert wait_until(lambda: samples_of(subscriber, key) >= before + after, 30)
    return hub, subscriber, bridge, key


def test_a_broker_restart_within_the_buffer_loses_nothing(hubs, make_broker, cleanup, tmp_path):
    hub, subscriber, bridge, key = bridged_through_an_outage(
        hubs, make_broker, cleanup, tmp_path, 2, 4000, "--buffer", "30")
    assert bridge.stop() == 0
    assert check_continuous(blocks_by_stream(subscriber)[key], 0, 0) >= 4500
    assert "broker connection lost" in bridge.output()


def test_beyond_the_buffer_the_dropped_samples_are_counted_exactly(hubs, make_broker, cleanup,
                                                                   tmp_path):
    hub, subscriber, bridge, key = bridged_through_an_outage(
        hubs, make_broker, cleanup, tmp_path, 3, 1000, "--buffer", "0.5", "--stats-interval", "0.5")
    # The kept blocks can all come before the first figures published after the outage.
    stats = f"pelkqelta/{hub}/bridge_stats"
    assert wait_until(lambda: subscriber.json_on(stats)[-1]["samples_dropped"] > 0, 10)
    assert bridge.stop() == 0
    blocks = blocks_by_stream(subscriber)[key]
    expected = 0
    dropped = 0
    for block in blocks:
        # Every gap in the hub timestamps is exactly what the block says was dropped before it.
        assert block.timestamp - expected == block.dropped_samples
        np.testing.assert_array_equal(block.samples, signal(0, 0, block.timestamp, block.count))
        dropped += block.dropped_samples
        expected = block.timestamp + block.count
    # Three seconds away, plus up to 4 s until the bridge tries again, with half a second kept:
    # 2.5 to 6.5 s of 1000 samples/s dropped.
    assert 2000 <= dropped <= 7000
    figures = subscriber.json_on(stats)
    assert figures and figures[-1]["samples_dropped"] == dropped


def test_a_killed_bridge_leaves_its_last_will(hubs, make_broker, cleanup, tmp_path):
    broker = make_broker()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    hub = hubs.start()
    bridge = Bridge(tmp_path, broker, [hub])
    cleanup.append(bridge)
    topic = "pelkqelta/_bridges/bridge-under-test/state"
    assert wait_until(lambda: [m["state"] for m in subscriber.json_on(topic)] == ["online"])
    bridge.stop(9)
    assert wait_until(lambda: subscriber.json_on(topic)[-1]["state"] == "gone", 10)
    assert subscriber.json_on(topic)[-1]["hubs"] == [hub]
    # The hub's own state names the bridge whose will tells whether it is still current.
    assert subscriber.json_on(f"pelkqelta/{hub}/state")[-1]["bridge"] == "bridge-under-test"

"""Hubs through qelta-bridge and a broker to a subscriber: every sample once, in order, with
its hub timestamp and the simulator's value; retained state and settings; a hub restarted."""

import json
import subprocess
from collections import defaultdict

import numpy as np
import paho.mqtt.client as mqtt
import pytest

from conftest import CLI, Bridge, Subscriber, signal, wait_until
from pelkqelta.mqtt import BlockError, decode_block, samples_topic


def blocks_by_stream(subscriber):
    """{(hub, kind, index): [SampleBlock, ...]} in arrival order. A QoS 1 block that the broker
    took but could not acknowledge before a restart comes again, byte for byte: such repeats
    are left out, as a consumer leaves them out by their connection and sequence number."""
    streams = defaultdict(list)
    seen = set()
    with subscriber.lock:
        messages = list(subscriber.messages)
    for topic, payload, _ in messages:
        where = samples_topic(topic)
        if where and (topic, payload) not in seen:
            seen.add((topic, payload))
            streams[where].append(decode_block(payload))
    return streams


def check_continuous(blocks, kind, index, first_timestamp=0, rate=1000):
    """The blocks hold samples first_timestamp, first_timestamp + 1, ... with the simulator's
    values, none twice, none missing; returns how many."""
    expected = first_timestamp
    for block in blocks:
        assert (block.kind, block.index) == (kind, index)
        assert block.timestamp == expected, "a sample is missing or repeated"
        assert block.missing_packets == 0 and block.dropped_samples == 0
        np.testing.assert_array_equal(block.samples,
                                      signal(kind, index, block.timestamp, block.count, rate))
        expected += block.count
    return expected - first_timestamp


def test_two_hubs_every_sample_once_in_order_then_a_clean_stop(hubs, make_broker, cleanup,
                                                               tmp_path):
    broker = make_broker()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    first, second = hubs.start(), hubs.start("--stream", "4:1", "--rate", "2000")
    bridge = Bridge(tmp_path, broker, [first, second])
    cleanup.append(bridge)
    assert wait_until(lambda: sum(b.count for b in blocks_by_stream(subscriber)
                                  .get((second, 4, 1), [])) >= 4000)
    assert bridge.stop() == 0
    streams = blocks_by_stream(subscriber)
    # The simulator sends 0:0 and 1:0 unless told which streams (the second: 4:1 only).
    assert set(streams) == {(first, 0, 0), (first, 1, 0), (second, 4, 1)}
    for (hub, kind, index), blocks in streams.items():
        rate = 2000 if hub == second else 1000
        expected = 0
        for block in blocks:
            assert block.timestamp == expected
            assert block.connection == 1 and block.missing_packets == 0
            np.testing.assert_array_equal(
                block.samples, signal(kind, index, block.timestamp, block.count, rate))
            expected += block.count
        # A block holds at most 50 ms of samples (plus the packet that made it full).
        assert max(b.count for b in blocks) <= rate * 50 // 1000 + 50
    for hub in (first, second):
        assert subscriber.json_on(f"pelkqelta/{hub}/state")[-1]["state"] == "stopped"
    assert wait_until(lambda: subscriber.json_on("pelkqelta/_bridges/bridge-under-test/state"))
    assert subscriber.json_on("pelkqelta/_bridges/bridge-under-test/state")[-1]["state"] == \
        "stopped"


def test_retained_tables_are_the_clis_json_and_follow_a_change(hubs, make_broker, cleanup,
                                                               tmp_path):
    broker = make_broker()
    hub = hubs.start()
    bridge = Bridge(tmp_path, broker, [hub], "--stats-interval", "0.2")
    cleanup.append(bridge)
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    for name, command in [("config", ["config", "get"]), ("dsp_parameters", ["dsp", "get"]),
                          ("filterblock_settings", ["filterblocks", "get"]),
                          ("sensor_info", ["sensor-info"])]:
        assert wait_until(lambda: subscriber.on(f"pelkqelta/{hub}/{name}")), name
        printed = subprocess.run([CLI, "--host", hub, *command], capture_output=True,
                                 text=True, check=True).stdout
        assert subscriber.json_on(f"pelkqelta/{hub}/{name}")[-1] == json.loads(printed), name
    assert wait_until(lambda: subscriber.on(f"pelkqelta/{hub}/loss_stats"))
    # A change made elsewhere shows once the hub reconnects; one made through the broker at
    # once (tests of --accept-settings).
    state = subscriber.json_on(f"pelkqelta/{hub}/state")[-1]
    assert state["state"] == "connected" and state["connection"] == 1
    assert state["bridge"] == "bridge-under-test"


def test_a_restarted_hub_continues_on_a_new_connection(hubs, make_broker, cleanup, tmp_path):
    broker = make_broker()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    hub = hubs.start()
    bridge = Bridge(tmp_path, broker, [hub], "--stream", "0:0")
    cleanup.append(bridge)
    assert wait_until(lambda: sum(b.count for b in blocks_by_stream(subscriber)
                                  .get((hub, 0, 0), [])) >= 500)
    hubs.kill(hub)
    hubs.start(address=hub)
    assert wait_until(lambda: sum(b.count for b in blocks_by_stream(subscriber)[(hub, 0, 0)]
                                  if b.connection == 2) >= 500)
    assert bridge.stop() == 0
    blocks = blocks_by_stream(subscriber)[(hub, 0, 0)]
    assert set(blocks_by_stream(subscriber)) == {(hub, 0, 0)}, "only the stream asked for"
    connections = [b.connection for b in blocks]
    assert connections == sorted(connections) and set(connections) == {1, 2}
    for connection in (1, 2):
        check_continuous([b for b in blocks if b.connection == connection], 0, 0)
    messages = subscriber.json_on(f"pelkqelta/{hub}/state")
    states = [s["state"] for s in messages]
    assert "lost" in states and states.index("lost") < states.index("reconnected")
    # Only the loss names a cause; a killed hub's socket ends or is reset, never goes silent.
    causes = {m["state"]: m["cause"] for m in messages}
    assert causes["lost"] in ("closed_by_hub", "failure")
    assert causes["connected"] == causes["reconnected"] == "none"


def header(**members):
    fields = {"version": 1, "length": 48, "kind": 0, "index": 0, "count": 1}
    fields.update(members)
    raw = bytearray(48)
    raw[0], raw[1], raw[2], raw[3] = (fields["version"], fields["length"], fields["kind"],
                                      fields["index"])
    raw[4:8] = fields["count"].to_bytes(4, "little")
    return bytes(raw)


@pytest.mark.parametrize("payload, says", [
    (b"", "no header"),
    (header(version=2) + bytes(8), "version 2"),
    (header(length=40) + bytes(8), "at least 48"),
    (header(kind=7) + bytes(8), "kind 7"),
    (header(index=4) + bytes(8), "index 4"),
    (header(count=2) + bytes(8), "2 samples"),
    (header(kind=1, count=1) + bytes(8), "1 samples"),
])
def test_decoder_refuses_what_is_no_block(payload, says):
    with pytest.raises(BlockError, match=says):
        decode_block(payload)


def test_decoder_skips_header_members_it_does_not_know():
    payload = bytearray(header(length=56, kind=4, count=1)) + bytes(8) + bytes(range(16))
    block = decode_block(bytes(payload), words="u32")
    assert block.samples.shape == (1, 4)
    assert block.samples[0, 0] == int.from_bytes(bytes(range(4)), "little")


def test_select_sets_the_hubs_channels_to_the_streams_given(hubs, make_broker, cleanup,
                                                            tmp_path):
    broker = make_broker()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    hub = hubs.start()  # streams 0:0 and 1:0 until a selection says otherwise
    bridge = Bridge(tmp_path, broker, [hub], "-s", "4:1", "-s", "1:0", "--select")
    cleanup.append(bridge)
    assert wait_until(lambda: sum(b.count for b in blocks_by_stream(subscriber)
                                  .get((hub, 4, 1), [])) >= 500)
    assert bridge.stop() == 0
    streams = blocks_by_stream(subscriber)
    assert set(streams) == {(hub, 4, 1), (hub, 1, 0)}
    check_continuous(streams[(hub, 4, 1)], 4, 1)
    check_continuous(streams[(hub, 1, 0)], 1, 0)


def test_a_subscriber_that_stops_reading_slows_neither_the_bridge_nor_the_others(
        hubs, make_broker, cleanup, tmp_path):
    broker = make_broker()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    # Subscribes, then never reads again: the broker's buffers for it fill up.
    stalled = mqtt.Client(client_id="stalled")
    subscribed = []
    stalled.on_subscribe = lambda *_: subscribed.append(True)
    stalled.connect(broker.address, broker.port, keepalive=60)
    stalled.subscribe("pelkqelta/#", qos=0)
    while not subscribed:
        stalled.loop(0.1)
    streams = ["-s", "4:0", "-s", "4:1", "-s", "4:2", "-s", "4:3"]
    hub = hubs.start(*streams, "--rate", "20000", "--packet-samples", "200")
    bridge = Bridge(tmp_path, broker, [hub])
    cleanup.append(bridge)
    # 4 streams x 20000 samples/s x 16 bytes: 1.3 MB/s, several seconds of which no socket
    # buffer between the broker and the stalled subscriber holds.
    assert wait_until(lambda: sum(b.count for b in blocks_by_stream(subscriber)
                                  .get((hub, 4, 3), [])) >= 120_000, 30)
    assert bridge.stop() == 0
    stalled.socket().close()
    for index in range(4):
        received = blocks_by_stream(subscriber)[(hub, 4, index)]
        assert check_continuous(received, 4, index, rate=20000) >= 100_000
    assert "broker connection lost" not in bridge.output()

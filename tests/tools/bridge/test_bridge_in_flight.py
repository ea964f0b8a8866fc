"""What the bridge keeps for a broker that stops answering while its connection stays up (a
frozen broker): blocks handed to the connection but not acknowledged count towards --buffer,
and what goes past it is dropped and counted, as for a broker that is gone."""

import os
import signal as signals
import time

import numpy as np
from conftest import Bridge, Subscriber, signal, wait_until
from test_bridge_stream import blocks_by_stream

FREEZE_SECONDS = 6
RATE = 1000


def test_a_frozen_broker_gets_no_more_than_the_buffer_and_the_rest_is_counted(
        hubs, make_broker, cleanup, tmp_path):
    broker = make_broker()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    hub = hubs.start("-s", "0:0", "-r", str(RATE))
    bridge = Bridge(tmp_path, broker, [hub], "--stream", "0:0", "--qos", "1", "--buffer", "1",
                    "--stats-interval", "0.5")
    cleanup.append(bridge)
    key = (hub, 0, 0)

    def received():
        return sum(b.count for b in blocks_by_stream(subscriber).get(key, []))

    assert wait_until(lambda: received() >= 500)
    # Frozen for less than the keepalive: the bridge's connection never sees it go.
    os.kill(broker.process.pid, signals.SIGSTOP)
    try:
        time.sleep(FREEZE_SECONDS)
    finally:
        os.kill(broker.process.pid, signals.SIGCONT)
    before = received()
    assert wait_until(lambda: received() >= before + 2000, 30)
    assert bridge.stop() == 0
    assert "broker connection lost" not in bridge.output()

    blocks = blocks_by_stream(subscriber)[key]
    expected, dropped, drops = 0, 0, []
    for block in blocks:
        # Every gap in the hub timestamps is exactly what the block says was dropped before it.
        assert block.timestamp - expected == block.dropped_samples
        np.testing.assert_array_equal(block.samples, signal(0, 0, block.timestamp, block.count))
        if block.dropped_samples:
            drops.append(block.dropped_samples)
        dropped += block.dropped_samples
        expected = block.timestamp + block.count
    # One run of drops: of the six seconds, at most the buffer's second and the half second of
    # blocks the connection may hold unacknowledged (plus a block) reached the broker.
    assert len(drops) == 1, (drops, bridge.output())
    assert (FREEZE_SECONDS - 1.5 - 0.5) * RATE <= dropped <= FREEZE_SECONDS * RATE
    figures = subscriber.json_on(f"pelkqelta/{hub}/bridge_stats")
    assert figures and figures[-1]["samples_dropped"] == dropped

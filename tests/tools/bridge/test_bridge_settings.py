"""Settings from the broker: ignored without --accept-settings; with it, refused with the texts
of `qelta config set` and friends, applied when good, and answered on .../result."""

import json
import subprocess

import paho.mqtt.publish as publish
import pytest

from conftest import CLI, Bridge, Subscriber, wait_until

GOOD_CONFIG = {"f1": 7, "f2": True, "f3": 500.0, "f4": 2.0, "f5": 0.5, "f6": "from the broker"}

HOSTILE = [
    ("config", b'{"f1": 300}', ["config", "set"]),
    ("config", b'{"f9": 1}', ["config", "set"]),
    ("config", b'{', ["config", "set"]),
    ("config", b'\xff\xfe', ["config", "set"]),
    ("config", b'{"f6": 5}', ["config", "set"]),
    ("config", b'[]', ["config", "set"]),
    ("dsp_parameters", b'{"entries": [' + b'{},' * 40 + b'{}]}', ["dsp", "set"]),
    ("filterblock_settings", b'{"entries": 3}', ["filterblocks", "set"]),
    ("channels", b'{"entries": [{"f1": 256}]}', ["channels", "set"]),
    ("sensor_control", b'{"f1": -1}', ["sensor-control"]),
    ("config", b" " * (1 << 20) + b"{}", ["config", "set"]),
]


def publish_setting(broker, hub, name, payload):
    publish.single(f"pelkqelta/{hub}/set/{name}", payload, qos=1, hostname=broker.address,
                   port=broker.port)


def cli_refusal(hub, command, payload):
    done = subprocess.run([CLI, "--host", hub, *command], input=payload, capture_output=True,
                          timeout=30)
    assert done.returncode == 2
    # The answer is JSON: bytes of the input that are no UTF-8 come as U+FFFD.
    text = done.stderr.decode(errors="replace")
    assert text.startswith("qelta: ")
    return text[len("qelta: "):].rstrip("\n")


def config_of(hub):
    done = subprocess.run([CLI, "--host", hub, "config", "get"], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def test_without_accept_settings_the_set_topics_change_nothing(hubs, make_broker, cleanup,
                                                               tmp_path):
    broker = make_broker()
    hub = hubs.start()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    bridge = Bridge(tmp_path, broker, [hub])
    cleanup.append(bridge)
    assert wait_until(lambda: subscriber.on(f"pelkqelta/{hub}/config"))
    before = config_of(hub)
    for name, payload, _ in HOSTILE[:3] + [("config", json.dumps(GOOD_CONFIG).encode(), None)]:
        publish_setting(broker, hub, name, payload)
    # A message the bridge would answer comes after the ones before it: give it the time of
    # a few round trips, then nothing may have changed or been answered.
    publish_setting(broker, hub, "config", json.dumps(GOOD_CONFIG).encode())
    assert not wait_until(lambda: any("/result" in t for t, _, _ in subscriber.messages), 1.5)
    assert config_of(hub) == before
    assert bridge.stop() == 0


def test_with_accept_settings_bad_values_get_the_clis_refusal(hubs, make_broker, cleanup,
                                                              tmp_path):
    broker = make_broker()
    hub = hubs.start()
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    bridge = Bridge(tmp_path, broker, [hub], "--accept-settings")
    cleanup.append(bridge)
    assert wait_until(lambda: subscriber.on(f"pelkqelta/{hub}/config"))
    before = config_of(hub)
    answered = 0
    for name, payload, command in HOSTILE:
        publish_setting(broker, hub, name, payload)
        answered += 1
        topic = f"pelkqelta/{hub}/set/{name}/result"
        assert wait_until(lambda: len([t for t, _, _ in subscriber.messages
                                       if t.endswith("/result")]) == answered), name
        result = subscriber.json_on(topic)[-1]
        assert result == {"ok": False, "error": result["error"]}
        if len(payload) < 1000:
            assert result["error"] == cli_refusal(hub, command, payload), payload
        else:
            assert "more than 1048576 bytes" in result["error"]
    assert config_of(hub) == before, "a refused setting changed the hub"

    publish_setting(broker, hub, "config", json.dumps(GOOD_CONFIG).encode())
    topic = f"pelkqelta/{hub}/set/config/result"
    assert wait_until(lambda: subscriber.json_on(topic)[-1] == {"ok": True})
    assert config_of(hub) == GOOD_CONFIG
    # The retained configuration follows the change.
    assert wait_until(lambda: subscriber.json_on(f"pelkqelta/{hub}/config")[-1] == GOOD_CONFIG)
    assert bridge.stop() == 0


def test_a_hub_that_refuses_answers_with_the_librarys_text(hubs, make_broker, cleanup,
                                                           tmp_path):
    broker = make_broker()
    hub = hubs.start("--refuse")
    subscriber = Subscriber(broker)
    cleanup.append(subscriber)
    bridge = Bridge(tmp_path, broker, [hub], "--accept-settings")
    cleanup.append(bridge)
    assert wait_until(lambda: subscriber.on(f"pelkqelta/{hub}/config"))
    payload = json.dumps(GOOD_CONFIG).encode()
    publish_setting(broker, hub, "config", payload)
    topic = f"pelkqelta/{hub}/set/config/result"
    assert wait_until(lambda: subscriber.on(topic))
    done = subprocess.run([CLI, "--host", hub, "config", "set"], input=payload,
                          capture_output=True, timeout=30)
    assert done.returncode == 1
    assert subscriber.json_on(topic)[-1] == {
        "ok": False, "error": done.stderr.decode()[len("qelta: "):].rstrip("\n")}
    assert bridge.stop() == 0

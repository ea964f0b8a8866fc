"""The view with a broker as its source, in headless Chromium: two simulators through
qelta-bridge and mosquitto drawn and moving, a killed bridge shown as such (its last will) and
its hubs back once a bridge runs again."""

from __future__ import annotations

import os
import re
import signal

import pytest
from broker_processes import Bridge, Broker
from conftest import NET, wait_until
from test_view_browser import LINE_PIXELS, _canvases, _hub_down, _hub_text, browser  # noqa: F401
from view_fixtures import screenshot_directory

BROKER = f"{NET}.200"


@pytest.fixture
def broker(tmp_path):
    """mosquitto on BROKER:1883 with a configuration of the test's own."""
    started = Broker(tmp_path, BROKER)
    started.start()
    yield started
    started.stop()


@pytest.fixture
def bridges(tmp_path, broker):
    started = []

    def start(*hosts):
        bridge = Bridge(tmp_path, broker, list(hosts), "-s", "0:0", "-s", "1:0", client_id="viewed")
        started.append(bridge)
        return bridge

    yield start
    for bridge in started:
        if bridge.process.poll() is None:
            bridge.process.kill()
            bridge.process.wait()


def test_hubs_from_a_broker_are_drawn_and_a_killed_bridge_is_shown(browser, view, hubs,  # noqa: F811
                                                                   broker, bridges):
    import pelkqelta.mqtt as mqtt

    first, second = hubs.start(), hubs.start("--rate", "2000")
    bridge = bridges(first, second)
    with mqtt.Subscriber(mqtt.Connection(broker.address)) as watching:
        assert wait_until(lambda: watching.hubs() == sorted([first, second]), 15)
    server = view("--broker", broker.address, "--host-pattern", f"{NET}.*", "-s", "0:0", "-s", "1:0")
    browser.get(server.url)
    for number in (0, 1):
        assert wait_until(lambda: _hub_text(browser, number) == "connected", 15), _hub_text(browser, number)
    canvases = _canvases(browser, 0) + _canvases(browser, 1)
    assert len(canvases) == 4
    for canvas in canvases:
        assert wait_until(lambda: browser.execute_script(LINE_PIXELS, canvas) > 500, 10)
    before = [browser.execute_script("return arguments[0].toDataURL()", c) for c in canvases]
    assert wait_until(lambda: all(browser.execute_script("return arguments[0].toDataURL()", c) != b
                                  for c, b in zip(canvases, before)), 5)
    # The second hub sends 2000 samples/s; the page counts them as they come.
    rate = re.compile(r"stream 0:0\s+([1-9]\d*(?:\.\d+)?) samples/s, [1-9]\d* received")
    facts = lambda: browser.find_element("css selector", '.hub[data-hub="1"]').text  # noqa: E731
    assert wait_until(lambda: rate.search(facts()), 10), facts()
    assert 1500 < float(rate.search(facts()).group(1)) < 2500
    path = os.path.join(screenshot_directory(), "broker.png")
    browser.save_screenshot(path)
    from PIL import Image

    picture = Image.open(path).convert("RGB")
    coloured = sum(1 for r, g, b in picture.getdata() if max(r, g, b) - min(r, g, b) > 60)
    assert coloured > 2000, f"{path}: {coloured} coloured pixels: no lines drawn"

    bridge.stop(signal.SIGKILL)
    for number in (0, 1):
        assert wait_until(lambda: _hub_text(browser, number) == "lost: its bridge viewed is gone",
                          10), _hub_text(browser, number)
        assert _hub_down(browser, number)
    bridges(first, second)
    for number in (0, 1):
        assert wait_until(lambda: _hub_text(browser, number) == "connected", 15), _hub_text(browser, number)
    canvas = _canvases(browser, 0)[0]
    drawn = browser.execute_script("return arguments[0].toDataURL()", canvas)
    assert wait_until(lambda: browser.execute_script("return arguments[0].toDataURL()", canvas) != drawn, 5)

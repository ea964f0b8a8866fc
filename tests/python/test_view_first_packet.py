"""A stream's first packets, received before the clock fit knows the hub's rate, are drawn on the
page with a time for each sample, not all at the first one's (a vertical stroke)."""

from __future__ import annotations

import os

from conftest import wait_until
from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select
from test_view_browser import _hub_text, browser  # noqa: F401  (the fixture)
from view_fixtures import screenshot_directory

# Per channel of the first stream of hub 0, from its newest frame: the widest a column spans
# (high - low) and how many columns hold samples.
COLUMN_SPANS = """
const f = window.qeltaView.hubs[0].streams[0].frame; if (!f) return null;
return f.stream.channels.map(({lows, highs}) => {
  let widest = 0, held = 0;
  for (let i = 0; i < lows.length; i++)
    if (!isNaN(lows[i])) { held++; widest = Math.max(widest, highs[i] - lows[i]); }
  return [widest, held]; });"""


def test_a_stream_s_first_packet_is_drawn_sample_by_sample(browser, view, hubs):  # noqa: F811
    # 100 ms packets of a 1 Hz sine of amplitude 1000: a column of the 5 s window is 4 ms, whose
    # 4 samples span at most about 25; the first packet's 100 samples at one time span hundreds.
    address = hubs.start("-s", "0:0", "-r", "1000", "-p", "100")
    server = view("--host", address, "-s", "0:0")
    browser.get(server.url)
    Select(browser.find_element(By.ID, "window")).select_by_visible_text("5")
    assert wait_until(lambda: _hub_text(browser, 0) == "connected", 15), _hub_text(browser, 0)
    # Over a second of samples, the first packet among them and still within the window.
    assert wait_until(lambda: (browser.execute_script(COLUMN_SPANS) or [[0, 0]])[0][1] > 300, 10)
    browser.find_element(By.ID, "pause").click()
    spans = browser.execute_script(COLUMN_SPANS)
    path = os.path.join(screenshot_directory(), "first-packet.png")
    browser.save_screenshot(path)
    assert all(widest < 100 for widest, _ in spans), f"{path}: columns span up to {spans}"

"""The view in a real browser (headless Chromium): two simulated hubs drawn and moving, a hub
that dies or freezes shown so and back again, settings changed from the page with --control, a
recording scrolled through, and the canvas renderer's own drawing."""

from __future__ import annotations

import json
import os
import shutil
import signal
import tempfile

import pytest
from conftest import run_cli, run_python, wait_until
from view_fixtures import screenshot_directory

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not (CHROMIUM and DRIVER):
    pytest.skip("headless Chromium is not installed (chromium, chromium-driver)", allow_module_level=True)

from selenium import webdriver  # noqa: E402  (only once the browser is known to be there)
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.select import Select  # noqa: E402


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="view-browser-")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,900",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def _hub_text(browser, number):
    """The hub's state line, or "" while the page has not drawn the hub's panel yet."""
    found = browser.find_elements(By.CSS_SELECTOR, f'.hub[data-hub="{number}"] .state')
    return found[0].text if found else ""


def _hub_down(browser, number):
    found = browser.find_elements(By.CSS_SELECTOR, f'.hub[data-hub="{number}"]')
    return bool(found) and "down" in found[0].get_attribute("class")


# The pixels of a canvas that are neither background, grid, frame nor text: the lines.
LINE_PIXELS = """
const c = arguments[0]; const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let n = 0;
for (let i = 0; i < d.length; i += 4) {
  const r = d[i], g = d[i + 1], b = d[i + 2];
  if (Math.max(r, g, b) - Math.min(r, g, b) > 60) n++;
}
return n;"""


def _canvases(browser, number):
    return browser.find_elements(By.CSS_SELECTOR, f'.hub[data-hub="{number}"] canvas')


def test_two_hubs_are_drawn_and_their_lines_move(browser, view, hubs):
    first = hubs.start("-s", "0:0", "-s", "0:1", "-r", "2000")
    second = hubs.start("-s", "0:0", "-s", "0:1", "-r", "1000")
    server = view("--host", f"left={first}", "--host", second, "-s", "0:0", "-s", "0:1")
    browser.get(server.url)
    for number in (0, 1):
        assert wait_until(lambda: _hub_text(browser, number) == "connected", 15), _hub_text(browser, number)
    names = [e.text for e in browser.find_elements(By.CSS_SELECTOR, ".hub h2")]
    assert names == [f"left ({first})", second]
    Select(browser.find_element(By.ID, "window")).select_by_visible_text("2")
    canvases = _canvases(browser, 0) + _canvases(browser, 1)
    assert len(canvases) == 4
    for canvas in canvases:
        assert wait_until(lambda: browser.execute_script(LINE_PIXELS, canvas) > 500, 10)
    # The lines move: the picture of a panel differs from one moment to the next.
    before = [browser.execute_script("return arguments[0].toDataURL()", c) for c in canvases]
    assert wait_until(lambda: all(browser.execute_script("return arguments[0].toDataURL()", c) != b
                                  for c, b in zip(canvases, before)), 5)
    rates = browser.find_element(By.CSS_SELECTOR, '.hub[data-hub="0"] dl').text
    assert "stream 0:0" in rates and "samples/s" in rates

    # Pause holds the picture still; resume lets it move again.
    browser.find_element(By.ID, "pause").click()
    browser.execute_script("return new Promise(r => setTimeout(r, 300))")
    held = browser.execute_script("return arguments[0].toDataURL()", canvases[0])
    browser.execute_script("return new Promise(r => setTimeout(r, 400))")
    frames = browser.execute_script("return window.qeltaView.stats.frames")
    browser.execute_script("return new Promise(r => setTimeout(r, 400))")
    assert browser.execute_script("return window.qeltaView.stats.frames") == frames
    browser.find_element(By.ID, "pause").click()
    assert wait_until(lambda: browser.execute_script("return arguments[0].toDataURL()", canvases[0]) != held, 5)

    path = os.path.join(screenshot_directory(), "two-hubs.png")
    browser.save_screenshot(path)
    from PIL import Image

    picture = Image.open(path).convert("RGB")
    coloured = sum(1 for r, g, b in picture.getdata() if max(r, g, b) - min(r, g, b) > 60)
    assert coloured > 2000, f"{path}: {coloured} coloured pixels: no lines drawn"


def test_a_hub_that_dies_or_freezes_is_shown_so_and_comes_back(browser, view, hubs):
    first = hubs.start()
    second = hubs.start()
    server = view("--host", first, "--host", second)
    browser.get(server.url)
    for number in (0, 1):
        assert wait_until(lambda: _hub_text(browser, number) == "connected", 15)

    hubs.stop(first)  # as a crash does
    assert wait_until(lambda: _hub_text(browser, 0).startswith(("lost", "reconnecting")), 10)
    assert _hub_down(browser, 0) and not _hub_down(browser, 1)
    assert wait_until(lambda: _hub_text(browser, 0).startswith("reconnecting"), 10)
    hubs.start(address=first)
    assert wait_until(lambda: _hub_text(browser, 0) == "connected", 15), _hub_text(browser, 0)
    assert not _hub_down(browser, 0)
    canvas = _canvases(browser, 0)[0]
    drawn = browser.execute_script("return arguments[0].toDataURL()", canvas)
    assert wait_until(lambda: browser.execute_script("return arguments[0].toDataURL()", canvas) != drawn, 5)

    frozen = next(p for p in hubs.processes if p.args[1] == second and p.poll() is None)
    frozen.send_signal(signal.SIGSTOP)
    try:
        assert wait_until(lambda: "silent for" in _hub_text(browser, 1), 10), _hub_text(browser, 1)
        assert _hub_down(browser, 1)
    finally:
        frozen.send_signal(signal.SIGCONT)
    assert wait_until(lambda: _hub_text(browser, 1) == "connected" and not _hub_down(browser, 1), 15)


def _control(browser, number):
    return browser.find_element(By.CSS_SELECTOR, f'.hub[data-hub="{number}"] .control')


def _answer(panel):
    return panel.find_element(By.CSS_SELECTOR, ".answer")


def _type(browser, panel, text):
    area = panel.find_element(By.CSS_SELECTOR, "textarea")
    browser.execute_script("arguments[0].value = arguments[1]", area, text)


def test_a_setting_changed_on_the_page_reaches_the_hub_after_confirmation(browser, view, hubs):
    address = hubs.start()
    server = view("--host", address, "--control")
    browser.get(server.url)
    assert wait_until(lambda: _hub_text(browser, 0) == "connected", 15)
    panel = _control(browser, 0)
    panel.find_element(By.CSS_SELECTOR, ".read").click()
    area = panel.find_element(By.CSS_SELECTOR, "textarea")
    assert wait_until(lambda: area.get_attribute("value").startswith("{"), 10)
    config = json.loads(area.get_attribute("value"))
    assert config == json.loads(run_cli("--host", address, "config", "get").stdout)
    original = dict(config)
    config.update(f1=42, f6="bench 3")
    _type(browser, panel, json.dumps(config))
    panel.find_element(By.CSS_SELECTOR, ".send").click()
    confirm = panel.find_element(By.CSS_SELECTOR, ".confirm")
    assert wait_until(confirm.is_displayed, 10)
    assert '"f1": 42' in confirm.text
    # Nothing is sent before the confirmation.
    assert json.loads(run_cli("--host", address, "config", "get").stdout) == original
    confirm.find_element(By.CSS_SELECTOR, ".yes").click()
    assert wait_until(lambda: _answer(panel).text.startswith("the hub holds now"), 10), _answer(panel).text
    held = json.loads(run_cli("--host", address, "config", "get").stdout)
    assert (held["f1"], held["f6"]) == (42, "bench 3")
    assert json.loads(_answer(panel).text.split("\n", 1)[1]) == held

    # A bad value is refused before anything is offered for sending, in the tool's words.
    for what, bad in (("config", '{"f1": 256}'), ("config", '{"f9": 1}'), ("dsp", '{"entries": [{"f1": -1}]}'),
                      ("config", "{not json")):
        browser.execute_script("arguments[0].value = arguments[1]",
                               panel.find_element(By.CSS_SELECTOR, "select.what"), what)
        _type(browser, panel, bad)
        panel.find_element(By.CSS_SELECTOR, ".send").click()
        tool = run_cli("--host", address, {"config": "config", "dsp": "dsp"}[what], "set", input=bad)
        assert tool.returncode == 2
        expected = tool.stderr.strip().removeprefix("qelta: ")
        assert wait_until(lambda: _answer(panel).text == expected, 10), (_answer(panel).text, expected)
        assert "refused" in _answer(panel).get_attribute("class")
        assert not confirm.is_displayed()
    assert json.loads(run_cli("--host", address, "config", "get").stdout) == held


def test_the_page_offers_no_change_without_control(browser, view, hubs):
    server = view("--host", hubs.start())
    browser.get(server.url)
    assert wait_until(lambda: _hub_text(browser, 0) == "connected", 15)
    assert browser.find_elements(By.CSS_SELECTOR, ".control") == []
    assert "read only" in browser.find_element(By.ID, "listen").text


def test_the_renderer_draws_a_one_column_spike_at_full_height(browser, view, hubs):
    server = view("--host", hubs.start())
    browser.get(server.url)
    heights = browser.execute_script("""
        const c = document.createElement('canvas'); c.width = 300; c.height = 120;
        const n = 200, lows = new Float32Array(n).fill(0), highs = new Float32Array(n).fill(0);
        highs[77] = 100; lows[140] = -100; lows[20] = NaN; highs[20] = NaN;
        QeltaRender.drawPanel(c, {channels: [{lows, highs}], range: [-100, 100], window: 1, title: ''});
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const {left, right, top, bottom} = QeltaRender.MARGIN;
        const x = (i) => Math.floor(left + (i + 0.5) * (c.width - left - right) / n);
        // The rows of column i's x where the line's blue is drawn.
        const rows = (i) => { const r = []; for (let y = top; y < c.height - bottom; y++) {
          const p = (y * c.width + x(i)) * 4; if (d[p + 2] > 150 && d[p] < 120) r.push(y); } return r; };
        return [rows(77), rows(140), rows(20), rows(100), top, c.height - bottom];
    """)
    spike_up, spike_down, gap, flat, top, bottom = heights
    assert min(spike_up) <= top + 2 and max(spike_up) >= (top + bottom) // 2 - 1
    assert max(spike_down) >= bottom - 3 and min(spike_down) <= (top + bottom) // 2 + 1
    assert gap == []  # an empty column draws nothing
    assert 0 < len(flat) <= 3
    ticks = browser.execute_script("return [QeltaRender.niceTicks(0, 10, 5), QeltaRender.niceTicks(-3, 7, 5),"
                                   " QeltaRender.niceTicks(5, 5, 4), QeltaRender.valueRange([{lows:[NaN, 2], highs:[NaN, 2]}])]")
    assert ticks == [[0, 2, 4, 6, 8, 10], [-2, 0, 2, 4, 6], [], [1, 3]]


def test_a_recording_scrolls_on_the_page(browser, view, hubs, tmp_path):
    address = hubs.start("-s", "0:0", "-r", "1000")
    path = tmp_path / "night.h5"
    recorded = run_python("-m", "pelkqelta", "record", "--host", address, "-s", "0:0",
                              "--seconds", "3", "-o", str(path))
    assert recorded.returncode == 0, recorded.stderr
    server = view(str(path))
    browser.get(server.url)
    assert wait_until(lambda: _hub_text(browser, 0) == "recording", 15), _hub_text(browser, 0)
    Select(browser.find_element(By.ID, "window")).select_by_visible_text("1")
    canvas = _canvases(browser, 0)[0]
    assert wait_until(lambda: browser.execute_script(LINE_PIXELS, canvas) > 300, 10)
    assert "(end)" in browser.find_element(By.ID, "position-text").text
    at_end = browser.execute_script("return arguments[0].toDataURL()", canvas)
    browser.execute_script("const p = document.getElementById('position'); p.value = 300;"
                           " p.dispatchEvent(new Event('input'))")
    assert wait_until(lambda: browser.execute_script("return arguments[0].toDataURL()", canvas) != at_end, 10)
    assert browser.execute_script(LINE_PIXELS, canvas) > 300
    assert "(end)" not in browser.find_element(By.ID, "position-text").text

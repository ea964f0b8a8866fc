#!/usr/bin/python3
"""The live view under load: two simulated hubs, each sending 4 streams (0:0..0:3) of 10,000
samples/s, shown in one tab of headless Chromium over a 10 s window.

Measured over --seconds after a warm-up:
  frames/s drawn   canvas redraws in the page that showed new data (target >= 25)
  server CPU       user + system time of the view's process, as a share of one core (<= 25 %)
  latency          per redraw, the host time at the draw minus the time of the newest sample
                   drawn (the sample's packet's receive time), median and 95th percentile
                   (target <= 150 ms)

Runs inside a network namespace of its own (unshare -n) on 127.180.250.1 and .2.
Usage: unshare -n python_view_bench.py --hub PATH [--seconds N]
(PYTHONPATH must reach the built package.)
"""

from __future__ import annotations

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HUBS = ("127.180.250.1", "127.180.250.2")
STREAMS = ("0:0", "0:1", "0:2", "0:3")
RATE = 10_000


def start_hub(path: str, address: str) -> subprocess.Popen:
    streams = [a for s in STREAMS for a in ("-s", s)]
    hub = subprocess.Popen([path, address, "--quiet", *streams, "-r", str(RATE), "-p", "100"],
                           stdout=subprocess.PIPE, text=True)
    if not hub.stdout.readline().startswith("listening"):
        raise SystemExit(f"qelta-hub {address} did not start")
    return hub


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main() -> int:
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--hub", required=True, help="the qelta-hub program")
    options.add_argument("--seconds", type=float, default=20.0)
    arguments = options.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hubs = [start_hub(arguments.hub, a) for a in HUBS]
    view = subprocess.Popen(
        [sys.executable, "-m", "pelkqelta", "view", "--listen", "127.0.0.1:0",
         *[a for h in HUBS for a in ("--host", h)], *[a for s in STREAMS for a in ("-s", s)]],
        stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([view.stdout], [], [], 20)
    if not ready:
        raise SystemExit("the view did not start")
    url = view.stdout.readline().split()[1]
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="view-bench-")
    browser_options = webdriver.ChromeOptions()
    browser_options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1600,1000",
                 f"--user-data-dir={profile}"):
        browser_options.add_argument(flag)
    if os.geteuid() == 0:
        browser_options.add_argument("--no-sandbox")
    browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=browser_options)
    try:
        browser.get(url)
        time.sleep(5.0)  # connected, rates measured, the window filling
        stats = "return [window.qeltaView.stats.drawn, window.qeltaView.stats.latency.slice()]"
        drawn0, _ = browser.execute_script(stats)
        cpu0, wall0 = cpu_seconds(view.pid), time.monotonic()
        browser.execute_script("window.qeltaView.stats.latency.length = 0")
        time.sleep(arguments.seconds)
        drawn1, latencies = browser.execute_script(stats)
        cpu1, wall1 = cpu_seconds(view.pid), time.monotonic()
        received = browser.execute_script(
            "return window.qeltaView.hubs.map(h => h.status.streams.map(s => s.rate))")
    finally:
        browser.quit()
        shutil.rmtree(profile, ignore_errors=True)
        view.terminate()
        view.wait()
        for hub in hubs:
            hub.terminate()
            hub.wait()
    elapsed = wall1 - wall0
    latencies = sorted(latencies)
    print(f"streams received (samples/s): {received}")
    print(f"frames/s drawn: {(drawn1 - drawn0) / elapsed:.1f} (target >= 25)")
    print(f"server CPU: {100 * (cpu1 - cpu0) / elapsed:.1f} % of a core (target <= 25 %)")
    print(f"latency of the newest sample on screen: median {1000 * statistics.median(latencies):.0f} ms, "
          f"p95 {1000 * latencies[int(0.95 * (len(latencies) - 1))]:.0f} ms, "
          f"max {1000 * latencies[-1]:.0f} ms (target <= 150 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

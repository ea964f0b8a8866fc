"""A hub whose clock runs 100 ppm fast: its rate is estimated, not assumed (the one long test
of the clock fit, in a file of its own so that it runs beside the others)."""

from __future__ import annotations

import time

import numpy as np

import pelkqelta as pq
from timing_support import sent_times, start_timed, worst_error

STREAM = pq.StreamId(0, 0)


def test_a_hub_clock_100_ppm_fast_is_followed_within_20_ppm(hubs):
    address, log = start_timed(hubs, "-s", "0:0", "-r", "1000", "-p", "50", "--clock-ppm", "100")
    with pq.Session(address) as session, session.stream([STREAM]) as stream:
        end = time.monotonic() + 60
        while time.monotonic() < end:
            last = stream.read(seconds=1.0)
        rate = stream.timing[STREAM].rate
    (report,) = log.wait((0, 0))
    assert abs(report[2] / 1000.1 - 1) < 1e-9  # the simulator's clock is as asked
    assert abs(rate / report[2] - 1) < 20e-6, rate
    sent = sent_times(last.packets[STREAM], len(last[STREAM]), [report])
    assert worst_error(last.times[STREAM], sent) < 0.002
    assert abs(last.segments[STREAM][0].rate - rate) < 0.01

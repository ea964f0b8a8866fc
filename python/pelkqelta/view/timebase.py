"""The time of each sample of a block, on the host's clock (seconds since the epoch)."""

from __future__ import annotations

import numpy as np

from ..streams import Block


def sample_times(block: Block, rate: float) -> np.ndarray:
    """The host time of every sample of `block`, from the receive times of its arrivals.

    An arrival's last sample is taken to have come at the arrival's receive time and the
    samples before it `1 / rate` seconds apart (all at the receive time while the rate is not
    yet known), so the newest sample on screen is as old as its packet.
    """
    count = len(block.samples)
    firsts = block.arrivals.first_sample.astype(np.int64)
    ends = np.append(firsts[1:], count)
    arrival = np.repeat(np.arange(len(firsts)), ends - firsts)
    times = block.arrivals.time[arrival]
    if rate > 0:
        times = times - (ends[arrival] - 1 - np.arange(count)) / rate
    return times

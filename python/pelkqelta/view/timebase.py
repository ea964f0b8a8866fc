"""The time of each sample of a block, on the host's clock (seconds since the epoch)."""

from __future__ import annotations

import numpy as np

from ..streams import Block

# A pause before an arrival longer than this many times its samples' own duration is a gap in
# the stream, not time its samples filled.
LONGEST_SPREAD = 2.0


def sample_times(block: Block, rate: float, previous: float | None) -> np.ndarray:
    """The host time of every sample of `block`, from the receive times of its arrivals.

    An arrival's last sample is taken to have come at the arrival's receive time and its
    samples to fill, evenly, the time since the arrival before (`previous`: the receive time of
    the stream's last arrival before this block, None if none), but no more than twice their
    duration at `rate` samples/s, so a pause in the stream stays a gap. So the line has no holes
    between packets whatever the rate estimate, and the newest sample is as old as its packet.
    Without an arrival before and a rate, an arrival's samples all get its receive time.
    """
    count = len(block.samples)
    firsts = block.arrivals.first_sample.astype(np.int64)
    received = block.arrivals.time
    ends = np.append(firsts[1:], count)
    sizes = ends - firsts
    before = np.append(np.nan if previous is None else previous, received[:-1])
    spans = received - before
    if rate > 0:
        spans = np.fmin(spans, LONGEST_SPREAD * sizes / rate)
    spans = np.nan_to_num(spans, nan=0.0)
    arrival = np.repeat(np.arange(len(firsts)), sizes)
    steps = spans / np.maximum(sizes, 1)
    return received[arrival] - (ends[arrival] - 1 - np.arange(count)) * steps[arrival]

"""The view's envelopes: every column keeps the min and max of its samples, however the samples
come in and whichever bucket level serves the column."""

from __future__ import annotations

import numpy as np
import pytest

from pelkqelta.streams import Arrivals, Block, StreamId
from pelkqelta.view.decimate import EnvelopeStore, column_width_ms, envelope
from pelkqelta.view.frames import decode, encode
from pelkqelta.view.timebase import sample_times

START = 1_800_000_000.0  # seconds since the epoch, a whole second


def _signal(rate, seconds, channels, spikes, seed=1):
    """Noise of amplitude 1 at `rate` samples/s with `spikes`: (sample, channel, value)."""
    count = int(rate * seconds)
    times = START + np.arange(count) / rate
    values = np.random.default_rng(seed).uniform(-1, 1, (count, channels)).astype(np.float32)
    for sample, channel, value in spikes:
        values[sample, channel] = value
    return times, values


def _slow_envelope(times, values, first, columns, column_ms):
    """The envelope by hand: one column at a time."""
    ms = np.floor(times * 1000).astype(np.int64)
    lows = np.full((columns, values.shape[1]), np.nan, np.float32)
    highs = lows.copy()
    for c in range(columns):
        inside = ms // column_ms == first + c
        if inside.any():
            lows[c], highs[c] = values[inside].min(axis=0), values[inside].max(axis=0)
    return lows, highs


CASES = [
    # rate, seconds, channels, column_ms, spikes (sample, channel, value)
    pytest.param(1000, 2, 2, 1, [(7, 0, 50.0), (8, 1, -50.0)], id="one-sample-per-column"),
    pytest.param(10_000, 1, 2, 7, [(3333, 1, 99.0), (3334, 1, -99.0)], id="1-ms-buckets"),
    pytest.param(10_000, 1, 2, 15, [(5000, 0, 99.0), (5149, 0, -99.0)], id="5-ms-buckets"),
    pytest.param(10_000, 2, 4, 60, [(0, 3, 9.0), (19_999, 2, -9.0), (600, 0, 5.0)], id="20-ms-buckets-ends"),
    # Samples that fall on a column's first and last millisecond.
    pytest.param(1000, 3, 1, 20, [(19, 0, 7.0), (20, 0, -7.0), (2999, 0, 3.0)], id="column-boundaries"),
    pytest.param(200, 10, 2, 1000, [(1000, 1, 1e30), (1001, 1, -1e30)], id="sparse-wide-columns"),
]


@pytest.mark.parametrize("rate, seconds, channels, column_ms, spikes", CASES)
@pytest.mark.parametrize("pieces", [1, 37])
def test_each_column_keeps_its_min_and_max(rate, seconds, channels, column_ms, spikes, pieces):
    times, values = _signal(rate, seconds, channels, spikes)
    first = int(START * 1000) // column_ms
    columns = -(-seconds * 1000 // column_ms)
    store = EnvelopeStore(channels)
    # However the samples arrive (one block or many, cut anywhere), a column is the same.
    for part in np.array_split(np.arange(len(times)), pieces):
        store.add(times[part], values[part])
    expected = _slow_envelope(times, values, first, columns, column_ms)
    for got in (store.columns(first, columns, column_ms), envelope(times, values, first, columns, column_ms)):
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
    lows, highs = store.columns(first, columns, column_ms)
    for sample, channel, value in spikes:
        column = int(np.floor(times[sample] * 1000)) // column_ms - first
        assert (highs if value > 0 else lows)[column, channel] == np.float32(value)


def test_samples_older_than_the_store_holds_are_gone_not_shown_as_new():
    """Past a minute the buckets are reused: an old window must come back empty, and the newest
    window must hold only its own samples."""
    times, values = _signal(100, 75, 1, [(50, 0, 40.0), (7050, 0, 30.0)])
    store = EnvelopeStore(1)
    store.add(times, values)
    for column_ms in (1, 5, 20):
        first = int(START * 1000) // column_ms
        lows, highs = store.columns(first, 2000 // column_ms, column_ms)
        assert np.isnan(lows).all() and np.isnan(highs).all()
    newest = store.columns(int(START * 1000) // 20 + 3500, 50, 20)  # 70 s .. 71 s
    assert np.nanmax(newest[1]) == np.float32(30.0)


@pytest.mark.parametrize("window, pixels, width", [(1, 1000, 1), (10, 1000, 10), (10, 333, 40), (10, 700, 15), (2, 700, 3),
                                                   (60, 1000, 60), (60, 4000, 15)])
def test_column_width_fits_the_window_and_a_bucket_level(window, pixels, width):
    assert column_width_ms(window, pixels) == width


def test_frame_round_trip():
    lows = np.array([[1, -1], [np.nan, np.nan], [3, 0]], np.float32)
    highs = lows + 1
    frame = encode(3, 20, 90_000_000_017, 3, [(4, 2, 1000.0, START + 0.5, lows, highs)])
    got = decode(frame)
    assert (got["hub"], got["column_ms"], got["columns"], got["first_column"]) == (3, 20, 3, 90_000_000_017)
    (stream,) = got["streams"]
    assert (stream["kind"], stream["index"], stream["rate"], stream["newest"]) == (4, 2, 1000.0, START + 0.5)
    np.testing.assert_array_equal(stream["lows"], lows)
    np.testing.assert_array_equal(stream["highs"], highs)


SECOND = [0.001 * n for n in range(1, 11)]  # ten samples that came 10 ms after the first four


@pytest.mark.parametrize("rate, previous, expected", [
    # The samples fill the time since the arrival before, evenly.
    (1000.0, START - 0.004, [-0.003, -0.002, -0.001, 0.0, *SECOND]),
    # A wrong rate estimate changes nothing while the arrivals come one after the other.
    (1250.0, START - 0.004, [-0.003, -0.002, -0.001, 0.0, *SECOND]),
    # The first arrival ever, with no rate yet: all at its receive time.
    (0.0, None, [0, 0, 0, 0, *SECOND]),
    # After a long pause, the samples take their own duration only: the pause stays a gap.
    (1000.0, START - 5.0, [-0.006, -0.004, -0.002, 0.0, *SECOND]),
])
def test_sample_times_fill_the_time_between_arrivals(rate, previous, expected):
    arrivals = Arrivals(np.array([0, 4]), np.array([START, START + 0.01]), np.array([0, 0], np.uint32))
    block = Block(StreamId(0, 0), np.zeros((14, 2), np.float32), START, 0, False, arrivals)
    np.testing.assert_allclose(sample_times(block, rate, previous) - START, expected, atol=1e-6)

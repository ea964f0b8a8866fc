"""The view's envelopes: every column keeps the min and max of its samples, however the samples
come in and whichever bucket level serves the column."""

from __future__ import annotations

import numpy as np
import pytest

from pelkqelta.streams import Arrivals, Block, Gaps, Packets, StreamId
from pelkqelta.view.decimate import EnvelopeStore, column_width_ms, envelope
from pelkqelta.view.frames import decode, encode
from pelkqelta.view.hubs import StreamState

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


def _block(fitted_ns, arrival, gaps=()):
    """A block of 20 samples (value = index) of stream 0:0 in two packets of 10, received
    together at `arrival` (seconds) and placed by the clock fit from `fitted_ns` (ns since the
    epoch, the first sample's) at 1 ms a sample; `gaps`: (first sample, dropped) pairs."""
    first = np.array([0, 10])
    arrivals = Arrivals(np.array([0]), np.array([arrival]), np.array([1], np.uint32))
    packets = Packets(first, np.array([7, 8], np.uint16), np.array([0, 10], np.uint32),
                      np.full(2, arrival), np.ones(2, np.uint32), np.zeros(2, np.uint32),
                      (fitted_ns + first * 1_000_000).astype("datetime64[ns]"), np.full(2, 1e6))
    gap_first = np.array([g[0] for g in gaps], np.int64)
    gaps = Gaps(gap_first, np.full(len(gaps), 5, np.uint64), np.ones(len(gaps), np.uint32),
                np.ones(len(gaps), np.uint32), np.array([g[1] for g in gaps], bool))
    samples = np.repeat(np.arange(20, dtype=np.float32)[:, None], 2, axis=1)
    return Block(StreamId(0, 0), samples, arrival, 1, False, arrivals, packets, gaps)


START_NS = int(START) * 1_000_000_000


def test_a_hub_s_samples_are_drawn_at_their_fitted_times_not_when_they_came():
    """The samples lie where the hub's clock puts them (here 0.5 s before their arrival, one a
    millisecond), to the nanosecond: a sample 1 ns before a column's start stays in the column
    before."""
    state = StreamState(StreamId(0, 0))
    state.add(_block(START_NS - 1, START + 0.5))
    lows, highs = state.store.columns(int(START * 1000) - 1, 21, 1)
    np.testing.assert_array_equal(highs[:, 0], np.arange(20, dtype=np.float32).tolist() + [np.nan])
    assert np.isnan(state.store.columns(int(START * 1000) + 500, 10, 1)[0]).all()
    assert state.store.newest == pytest.approx(START + 0.019, abs=1e-6)


@pytest.mark.parametrize("blocks, gaps", [
    # A long pause between arrivals whose samples follow on is no gap.
    ([(START_NS, START + 0.1, ()), (START_NS + 20_000_000, START + 5.0, ())], 0),
    # Packets the hub skipped, and samples dropped for a full buffer, each count once.
    ([(START_NS, START, ((10, False),)), (START_NS + 25_000_000, START, ((0, True), (10, False)))], 3),
])
def test_gaps_are_the_samples_missing_not_the_pauses_between_arrivals(blocks, gaps):
    state = StreamState(StreamId(0, 0))
    for fitted, arrival, block_gaps in blocks:
        state.add(_block(fitted, arrival, block_gaps))
    assert state.gaps == gaps


def test_a_window_without_samples_is_empty_columns():
    """A recording whose streams hold no sample yet: every column empty, one per channel."""
    lows, highs = envelope(np.zeros(0, "datetime64[ns]"), np.zeros((0, 4), np.float32), 5, 3, 20)
    assert lows.shape == highs.shape == (3, 4) and np.isnan(lows).all() and np.isnan(highs).all()


FIRST_NS = 1_800_000_000_000_000_000


def _first_block(first_packet: int, packets: int, period: float) -> Block:
    """`packets` packets of 10 samples (value = hub timestamp) of stream 0:0 from packet
    `first_packet` on, in segment 0, placed by a fit of `period` ns per sample (0: no rate
    known yet, every sample at its packet's first one's time) through FIRST_NS at timestamp 0."""
    stamps = (first_packet + np.arange(packets)) * 10
    first = np.arange(packets) * 10
    arrival = FIRST_NS / 1e9 + stamps[0] / 1000
    fitted = FIRST_NS + stamps * (period or 1e6)  # the first packet's place is known either way
    packed = Packets(first, stamps.astype(np.uint16), stamps.astype(np.uint32), np.full(packets, arrival),
                     np.ones(packets, np.uint32), np.zeros(packets, np.uint32),
                     fitted.astype(np.int64).astype("datetime64[ns]"), np.full(packets, period))
    samples = np.repeat(np.arange(stamps[0], stamps[0] + 10 * packets, dtype=np.float32)[:, None], 2, 1)
    arrivals = Arrivals(np.array([0]), np.array([arrival]), np.array([1], np.uint32))
    return Block(StreamId(0, 0), samples, arrival, 1, False, arrivals, packed)


def test_samples_without_a_rate_wait_for_the_next_block_and_take_its_line():
    state = StreamState(StreamId(0, 0))
    state.add(_first_block(0, 1, 0.0))  # the lone first packet: no rate yet
    assert state.received == 10 and state.store.newest == 0.0  # counted, not drawn yet
    state.add(_first_block(1, 3, 1e6))
    lows, highs = state.store.columns(FIRST_NS // 1_000_000, 41, 1)
    # Each of the 40 samples in a millisecond of its own, the first packet's included.
    np.testing.assert_array_equal(lows[:, 0], np.arange(40, dtype=np.float32).tolist() + [np.nan])
    np.testing.assert_array_equal(highs[:, 0], lows[:, 0])

"""Sample streams into numpy: values, counts, views, and streams that stay silent."""

import threading
import time
import warnings

import numpy as np
import pytest

import pelkqelta as pq
from conftest import signal

EVERY_KIND = [(0, 0), (1, 1), (2, 2), (3, 3), (4, 0), (5, 1), (6, 2)]
RATE = 2000


def start_streaming_hub(hubs, streams, *options):
    args = [a for s in streams for a in ("-s", f"{s[0]}:{s[1]}")]
    return hubs.start(*args, "-r", str(RATE), "-p", "10", *options)


def test_every_kind_carries_the_simulators_signal(hubs):
    address = start_streaming_hub(hubs, EVERY_KIND)
    with pq.Hub(address) as hub, hub.stream(EVERY_KIND) as s:
        data = s.read(samples=300)
        more = s.read(samples=50)  # continues where the first read stopped
    for kind, index in EVERY_KIND:
        received = np.concatenate([data[(kind, index)], more[(kind, index)]])
        assert received.dtype == np.float32
        assert received.shape == (350, pq.words_per_sample(kind))
        np.testing.assert_array_equal(received, signal(kind, index, 0, 350, RATE))


def test_read_by_time_returns_everything_and_other_views(hubs):
    address = start_streaming_hub(hubs, [(0, 0)])
    with pq.Hub(address) as hub, hub.stream(["0:0"]) as s:
        floats = s.read(seconds=0.3)[(0, 0)]
        raw = s.read(samples=20, dtype="bytes")[(0, 0)]
        words = s.read(samples=20, dtype="int32")[(0, 0)]
        counted = s.received[(0, 0)]
    assert len(floats) > 100
    np.testing.assert_array_equal(floats, signal(0, 0, 0, len(floats), RATE))
    assert raw.dtype == np.uint8 and raw.shape == (20, 8)
    expected = signal(0, 0, len(floats), 40, RATE)
    assert raw.tobytes() == expected[:20].tobytes()
    np.testing.assert_array_equal(words, expected[20:].view("<i4"))
    assert counted >= len(floats) + 40


def test_blocks_arrive_in_order_with_their_receive_times(hubs):
    address = start_streaming_hub(hubs, [(1, 0), (4, 3)])
    with pq.Hub(address) as hub, hub.stream([(1, 0), (4, 3)]) as s:
        blocks = list(s.blocks(seconds=0.4))
    for stream in [(1, 0), (4, 3)]:
        mine = [b for b in blocks if b.stream == stream]
        assert len(mine) > 3  # several waits, not one block at the end
        times = [b.time for b in mine]
        assert times == sorted(times) and time.time() - times[0] < 5
        joined = np.concatenate([b.samples for b in mine])
        np.testing.assert_array_equal(joined, signal(*stream, 0, len(joined), RATE))


def test_a_channel_selection_turns_a_stream_on(hubs):
    address = hubs.start("-r", str(RATE), "-p", "10")
    with pq.Hub(address) as hub:
        hub.select_channels(pq.ChannelSelection(entries=[pq.ChannelEntry(f1=4 * 4 + 1, f2=True)]))
        with hub.stream([(4, 1)]) as s:
            received = s.read(samples=100)[(4, 1)]
    np.testing.assert_array_equal(received, signal(4, 1, 0, 100, RATE))


def test_a_silent_stream_is_reported(hubs):
    address = start_streaming_hub(hubs, [(0, 0)])
    with pq.Hub(address) as hub, hub.stream([(0, 0), (4, 1)]) as s:
        with pytest.warns(pq.NoSamplesWarning, match="stream 4:1 delivered no samples in 0.2 s"):
            data = s.read(seconds=0.2)
        assert data[(4, 1)].shape == (0, 4) and len(data[(0, 0)]) > 0
        with pytest.raises(pq.StreamTimeoutError) as caught:
            s.read(samples=10, seconds=0.2)
        assert caught.value.short == {(4, 1): 0}
        assert len(s.read(samples=0)[(0, 0)]) == 0


def test_leaving_the_block_stops_streaming_and_the_hub_stays_usable(hubs):
    address = start_streaming_hub(hubs, [(0, 0)])
    with pq.Hub(address) as hub:
        with hub.stream([(0, 0)]) as s:
            assert len(s.read(samples=10)[(0, 0)]) == 10
        assert s.closed
        hub.poll(0.1)  # packets sent before the stop drain here
        with hub.stream([(0, 0)], start=False) as quiet:
            with warnings.catch_warnings():
                warnings.simplefilter("error", pq.NoSamplesWarning)
                with pytest.raises(pq.NoSamplesWarning):
                    quiet.read(seconds=0.2)
        assert hub.config() is not None


@pytest.mark.parametrize(
    "streams, error",
    [
        ([(7, 0)], "stream kind 7 is out of range"),
        ([(0, 4)], "stream index 4 is out of range"),
        (["1-2"], "is not KIND:INDEX"),
        ([(0, 0), "0:0"], "more than once"),
        ([], "no stream"),
    ],
)
def test_bad_stream_names_are_refused(hub_address, streams, error):
    with pq.Hub(hub_address) as hub:
        with pytest.raises(ValueError, match=error):
            hub.stream(streams)
        with hub.stream([(0, 0)]) as s:
            with pytest.raises(RuntimeError, match="is open"):
                hub.stream([(1, 0)])
            with pytest.raises(TypeError):
                s.read()
            with pytest.raises(ValueError, match="dtype"):
                s.read(samples=1, dtype="float64")


def test_reading_lets_other_python_threads_run(hubs):
    address = start_streaming_hub(hubs, [(0, 0)])

    def count_for(seconds, during=None):
        counts = [0]
        stop = threading.Event()

        def spin():
            while not stop.is_set():
                counts[0] += 1

        thread = threading.Thread(target=spin)
        thread.start()
        if during is None:
            time.sleep(seconds)
        else:
            during(seconds)
        stop.set()
        thread.join()
        return counts[0]

    alone = count_for(0.5)
    with pq.Hub(address) as hub, hub.stream([(0, 0)]) as s:
        beside_read = count_for(0.5, lambda seconds: s.read(seconds=seconds))
    # Holding the GIL while polling would leave the other thread a fraction of its time.
    assert beside_read > 0.5 * alone, (beside_read, alone)

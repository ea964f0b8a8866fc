"""What a Stream refuses and what it guarantees: one open stream per hub, labels that match the
samples, and arguments checked before anything is waited for or taken."""

import math
import threading

import numpy as np
import pytest

import pelkqelta as pq
from conftest import run_python, signal

RATE = 2000


@pytest.fixture(params=["hub", "session"])
def opened(request, hubs):
    """A Hub or a Session on a hub that streams 0:0 (2 words) and 4:2 (4 words)."""
    address = hubs.start("-s", "0:0", "-s", "4:2", "-r", str(RATE), "-p", "10")
    hub = pq.Hub(address) if request.param == "hub" else pq.Session(address, reconnect=False)
    yield hub
    hub.close()


def test_two_threads_opening_streams_at_once_get_one_stream(opened):
    barrier = threading.Barrier(8)
    opened_streams, refusals = [], []

    def open_one(pair):
        barrier.wait()
        try:
            opened_streams.append(opened.stream([pair]))
        except RuntimeError as error:
            refusals.append(error)

    threads = [threading.Thread(target=open_one, args=((0, 0) if i % 2 else (4, 2),)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(opened_streams) == 1 and len(refusals) == 7
    assert "is open" in str(refusals[0])
    with opened_streams[0] as s:
        (stream,) = s.streams
        data = s.read(samples=40)[stream]
    assert data.shape == (40, stream.words)
    np.testing.assert_array_equal(data, signal(*stream, 0, 40, RATE))


def test_a_closed_streams_reads_and_iterators_end(opened):
    s = opened.stream([(0, 0)])
    blocks = iter(s)
    first = next(blocks)
    assert first.stream == (0, 0)
    s.close()
    other = opened.stream([(4, 2)])
    try:
        # The old iterator ends instead of handing out 4:2's samples under 0:0's name.
        assert all(b.stream == (0, 0) and b.samples.shape[1] == 2 for b in blocks)
        with pytest.raises(ValueError, match="closed"):
            s.read(seconds=0.1)
        data = other.read(samples=20)
        assert list(data) == [(4, 2)] and data[(4, 2)].shape == (20, 4)
    finally:
        other.close()
    ended = opened.stream([(0, 0)])
    for count, _ in enumerate(ended, 1):
        ended.close()
    assert count == 1


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"seconds": 0.3, "dtype": "float64"}, ValueError, "dtype"),
        ({"seconds": 0.3, "dtype": ">f4"}, ValueError, "dtype"),
        ({"seconds": 0.3, "dtype": object()}, TypeError, "dtype"),
        ({"samples": 5, "seconds": math.nan}, ValueError, "seconds: nan"),
        ({"seconds": math.inf}, ValueError, "seconds: inf"),
        ({"seconds": 1e300}, ValueError, r"seconds: 1e\+300"),
        ({"seconds": -1}, ValueError, "seconds: -1"),
        ({"seconds": "1"}, TypeError, "seconds must be a number"),
        ({"samples": 2.5}, TypeError, "samples must be an integer"),
        ({"samples": -3}, ValueError, "samples: -3"),
        ({"samples": True}, TypeError, "samples must be an integer"),
    ],
)
def test_refused_read_arguments_take_nothing(opened, kwargs, error, text):
    with opened.stream([(0, 0)]) as s:
        s.read(samples=30)
        with pytest.raises(error, match=text):
            s.read(**kwargs)
        # What was buffered is still there, in order (0.3 s is no whole period of the signal).
        after = s.read(samples=200)[(0, 0)]
    np.testing.assert_array_equal(after, signal(0, 0, 30, 200, RATE))


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.blocks(seconds=math.nan),
        lambda s: s.blocks(seconds=-0.5),
        lambda s: s.receive(math.inf),
        lambda s: s.blocks(dtype="f8"),
    ],
)
def test_refused_iteration_arguments_are_refused_at_once(opened, call):
    with opened.stream([(0, 0)]) as s:
        with pytest.raises(ValueError):
            call(s)


@pytest.mark.parametrize(
    "spelling, expected",
    [
        (np.float32, "<f4"), ("f4", "<f4"), ("<f4", "<f4"), (np.dtype("float32"), "<f4"),
        ("int32", "<i4"), ("i4", "<i4"), (np.uint32, "<u4"), ("bytes", "|u1"), (np.uint8, "|u1"),
    ],
)
def test_numpy_spellings_of_the_dtypes_are_accepted(opened, spelling, expected):
    with opened.stream([(0, 0)]) as s:
        data = s.read(samples=10, dtype=spelling)[(0, 0)]
    assert data.dtype.str == expected
    assert data.tobytes() == signal(0, 0, 0, 10, RATE).tobytes()


def test_an_oversized_request_reserves_nothing_for_later_reads(hubs):
    # Under an address-space limit well below what 10**8 samples would take (800 MB), the
    # oversized read times out as asked and the small reads after it keep working.
    address = hubs.start("-s", "0:0", "-r", str(RATE), "-p", "10")
    child = f"""
import resource, pelkqelta as pq
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + (300 << 20),) * 2)
with pq.Hub("{address}") as hub, hub.stream([(0, 0)]) as s:
    try:
        s.read(samples=10**8, seconds=0.2)
    except pq.StreamTimeoutError:
        pass
    for _ in range(20):
        assert len(s.read(samples=10)[(0, 0)]) == 10
print("ok")
"""
    result = run_python("-c", child, timeout=60)
    assert result.stdout == "ok\n", result.stderr

"""python3 -m pelkqelta record --broker: simulators -> qelta-bridge -> mosquitto -> the recorder.
Every sample lands in the file once, in order, with its hub timestamp and the simulator's value;
a broker restart, a killed bridge and a restarted hub each begin a new connection and segment;
options are refused before anything is connected, and TLS with a password works."""

import json
import os
import signal as signals
import subprocess
import sys

import h5py
import numpy as np
import pytest

from conftest import CLI, HUB_NET, Bridge, Subscriber, signal, wait_until
from pelkqelta import StreamId, mqtt
from pelkqelta.view.broker import BrokerFeed
from test_bridge_faults import samples_of
from test_bridge_security import secured  # noqa: F401  (a fixture)


class Recorder:
    """The recorder as a process; its standard error is kept."""

    def __init__(self, directory, broker, *options, output="site.h5"):
        self.path = directory / output
        self.log = directory / "recorder.log"
        environment = dict(os.environ, PYTHONUNBUFFERED="1")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "pelkqelta", "record", "--broker",
                 f"{broker.address}:{broker.port}", "-o", str(self.path), *options],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=environment)

    def started(self):
        return "recording " in self.log.read_text()

    def stop(self, number=signals.SIGTERM):
        self.process.send_signal(number)
        return self.process.wait(30)

    def output(self):
        return self.log.read_text()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def check_stream(group, kind, index, rate=1000):
    """Every sample of the group has the simulator's value for its hub timestamp; within a
    segment the timestamps run on, skipping exactly what a gap row says; the time always
    increases and lies before the sample's arrival. Returns the segments' first timestamps."""
    samples = group["samples"][()]
    first = group["packet_first_sample"][()]
    stamps = group["packet_timestamp"][()].astype(np.int64)
    arrival = group["packet_arrival"][()]
    times = group["time"][()]
    gaps = dict(zip(group["gap_first_sample"][()], group["gap_samples"][()]))
    starts = set(group["segment_first_sample"][()])
    assert len(samples) and first[0] == 0
    assert np.all(np.diff(times) > 0)
    ends = np.append(first[1:], len(samples))
    for row, (lo, hi) in enumerate(zip(first, ends)):
        np.testing.assert_array_equal(samples[lo:hi], signal(kind, index, int(stamps[row]),
                                                             int(hi - lo), rate))
        if row and lo not in starts:
            expected = stamps[row - 1] + (lo - first[row - 1]) + gaps.get(lo, 0)
            assert stamps[row] == expected, f"sample {lo}: a sample missing or repeated"
    # A sample is taken before its block reaches the recorder, and not long before.
    lag = arrival - times[first] / 1e9
    assert lag.min() > -0.005 and lag.max() < 2.0, (lag.min(), lag.max())
    return [int(stamps[np.searchsorted(first, s)]) for s in sorted(starts)]


def test_two_hubs_are_recorded_every_sample_once_until_ctrl_c(hubs, make_broker, cleanup,
                                                              tmp_path):
    broker = make_broker()
    checker = Subscriber(broker)
    cleanup.append(checker)
    first, second = hubs.start(), hubs.start("--rate", "2000")
    unmatched = hubs.start(address=f"{HUB_NET}.99")
    cleanup.append(Bridge(tmp_path, broker, [first, second, unmatched]))
    assert wait_until(lambda: samples_of(checker, (second, 0, 0)) > 0)
    (tmp_path / "site.h5").write_bytes(b"an old run")
    recorder = Recorder(tmp_path, broker, "--host-pattern", f"{HUB_NET}.[12]", "-s", "0:0",
                        "-s", "1:0", "--seconds", "60", "--force")
    cleanup.append(recorder)
    assert wait_until(recorder.started)
    before = samples_of(checker, (second, 0, 0))
    assert wait_until(lambda: samples_of(checker, (second, 0, 0)) >= before + 4000)
    assert recorder.stop(signals.SIGINT) == 130, recorder.output()
    with h5py.File(recorder.path, "r") as f:  # closed: opens without SWMR
        assert "ended" in f.attrs and f.attrs["broker"] == f"{broker.address}:{broker.port}"
        assert [f[g].attrs["host"] for g in ("hub0", "hub1")] == [first, second]
        assert "hub2" not in f
        for group, host, rate in (("hub0", first, 1000), ("hub1", second, 2000)):
            hub = f[group]
            config = json.loads(subprocess.run([CLI, "--host", host, "config", "get"],
                                               capture_output=True, text=True).stdout)
            assert json.loads(hub.attrs["config"]) == config
            device = subprocess.run([CLI, "--host", host, "device-info"], capture_output=True,
                                    text=True).stdout.strip()
            assert bytes(hub.attrs["device_info"]).hex() == device
            for kind, index in ((0, 0), (1, 0)):
                stream = hub[f"s{kind}_{index}"]
                assert check_stream(stream, kind, index, rate)
                assert len(stream["segment"]) == 1 and len(stream["gap_samples"]) == 0
                assert stream["packet_connection"][()].tolist() == [1] * len(
                    stream["packet_connection"])
                assert abs(stream["segment_rate"][0] - rate) < 0.01 * rate
                # The times are the bridge's fit; the recorder has no lateness to report.
                assert np.isnan(stream["segment_residual"][0])
        assert len(f["hub1/s0_0/samples"]) >= 3000


def test_a_broker_restart_a_killed_bridge_and_a_hub_restart_are_segments(
        hubs, make_broker, cleanup, tmp_path):
    broker = make_broker()
    checker = Subscriber(broker)
    cleanup.append(checker)
    hub = hubs.start()
    both = ("-s", "0:0", "-s", "1:0")
    bridge = Bridge(tmp_path, broker, [hub], *both)
    cleanup.append(bridge)
    assert wait_until(lambda: samples_of(checker, (hub, 0, 0)) > 0)
    recorder = Recorder(tmp_path, broker, "--host-pattern", hub, "--seconds", "120",
                        "--client-id", "recorder-under-test", *both)
    cleanup.append(recorder)
    assert wait_until(recorder.started)

    def flowing(more=1000):
        before = samples_of(checker, (hub, 0, 0))
        assert wait_until(lambda: samples_of(checker, (hub, 0, 0)) >= before + more, 30)

    flowing()
    broker.stop()
    broker.start()
    flowing()
    bridge.stop(signals.SIGKILL)
    cleanup.append(Bridge(tmp_path, broker, [hub], *both))
    flowing()
    hubs.kill(hub)
    hubs.start(address=hub)
    flowing()
    assert recorder.stop() == 0, recorder.output()
    told = recorder.output()
    for says in ("broker connection lost", "bridge bridge-under-test: gone",
                 "the bridge reconnected to the hub (connection 2)", "3 breaks of the path"):
        assert says in told, told
    with h5py.File(recorder.path, "r") as f:
        for kind, index in ((0, 0), (1, 0)):
            stream = f[f"hub0/s{kind}_{index}"]
            assert stream["segment_connection"][()].tolist() == [1, 2, 3, 4]
            connections = stream["packet_connection"][()]
            assert np.all(np.diff(connections.astype(int)) >= 0)
            assert len(check_stream(stream, kind, index)) == 4


@pytest.mark.parametrize("options, status, says", [
    (["-o", "site.hdf"], 2, "'.hdf' is not a recording's name"),
    (["-o", "taken.h5"], 2, "the file exists; add --force"),
    (["--host", "10.0.0.1"], 2, "--host is for hubs"),
    (["--reconnect"], 2, "--reconnect is for hubs"),
    (["--host-pattern", "10.1/*"], 2, "a host pattern holds no '/'"),
    (["--cert", "ca.crt"], 2, "--cert and --key go together"),
    (["--password-file", "ca.crt"], 2, "--password-file needs --username"),
    (["--broker", "no..such.host"], 2, "--broker no..such.host: no..such.host is not a host"),
    ([], 1, "refused"),  # nothing listens there
])
def test_options_are_refused_before_connecting(make_broker, tmp_path, options, status, says):
    (tmp_path / "taken.h5").write_bytes(b"kept")
    (tmp_path / "ca.crt").write_text("")
    broker = make_broker()
    broker.stop()
    arguments = ["-o", "new.h5", *options]
    done = subprocess.run([sys.executable, "-m", "pelkqelta", "record", "--broker",
                           f"{broker.address}:{broker.port}", *arguments], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, says in done.stderr) == (status, True), done.stderr
    assert (tmp_path / "taken.h5").read_bytes() == b"kept"
    assert not (tmp_path / "new.h5").exists() and not (tmp_path / "site.hdf").exists()


@pytest.mark.parametrize("ending, word, says", [
    (signals.SIGKILL, "gone", "gone (its last will: the broker lost it)"),
    (signals.SIGTERM, "stopped", "stopped"),
])
def test_a_bridge_that_ended_before_the_recorder_and_the_view_began_is_told(
        hubs, make_broker, cleanup, tmp_path, ending, word, says):
    """A dead bridge leaves its hub's last state (connected) on the broker; only the bridge's
    own state tells that nothing more comes: the recorder says so, the view shows it lost."""
    broker = make_broker()
    checker = Subscriber(broker)
    cleanup.append(checker)
    hub = hubs.start()
    bridge = Bridge(tmp_path, broker, [hub], "-s", "0:0")
    cleanup.append(bridge)
    assert wait_until(lambda: samples_of(checker, (hub, 0, 0)) > 0)
    bridge.stop(ending)
    assert wait_until(lambda: any(json.loads(p).get("state") == word for p in checker.on(
        "pelkqelta/_bridges/bridge-under-test/state")))
    recorder = Recorder(tmp_path, broker, "-s", "0:0", "--seconds", "1")
    cleanup.append(recorder)
    assert recorder.process.wait(60) == 1
    assert f"{hub}: its bridge bridge-under-test is {says}; nothing of the hub comes" in (
        recorder.output()), recorder.output()
    feed = BrokerFeed(mqtt.Subscriber(mqtt.Connection(broker.address, broker.port), hub,
                                      [(0, 0)]), [StreamId(0, 0)])
    try:
        assert [(w.state, w.reason) for w in feed.watchers] == [
            ("lost", f"its bridge bridge-under-test is {word}")]
    finally:
        feed.close()


def test_a_hub_option_without_a_broker_is_refused(tmp_path):
    done = subprocess.run([sys.executable, "-m", "pelkqelta", "record", "--host-pattern", "*",
                           "-o", str(tmp_path / "x.h5")], capture_output=True, text=True)
    assert done.returncode == 2 and "--host-pattern is for a recording from a broker" in done.stderr


def test_tls_and_a_password_reach_a_secured_broker(secured, hubs, cleanup):  # noqa: F811
    broker, directory = secured
    hub = hubs.start()
    credentials = ["--cafile", str(directory / "ca.crt"), "--username", "site"]
    cleanup.append(Bridge(directory, broker, [hub], "--stream", "0:0", *credentials,
                          "--password-file", str(directory / "good")))
    recorder = Recorder(directory, broker, *credentials, "--password-file",
                        str(directory / "good"), "--seconds", "3")
    cleanup.append(recorder)
    assert recorder.process.wait(60) == 0, recorder.output()
    with h5py.File(recorder.path, "r") as f:
        assert check_stream(f["hub0/s0_0"], 0, 0)
    refused = Recorder(directory, broker, *credentials, "--password-file",
                       str(directory / "bad"), output="bad.h5")
    cleanup.append(refused)
    assert refused.process.wait(60) == 1
    assert "refused" in refused.output() and not (directory / "bad.h5").exists()


def test_a_segments_first_block_takes_the_rate_its_successor_shows(tmp_path, monkeypatch):
    """Blocks from the subscriber into a Recording that writes whatever it takes in: a
    segment's first block, come alone, is spaced by the rate of the block after it, not
    squeezed into an instant; each segment keeps its own connection."""
    import pelkqelta.recording
    from pelkqelta.broker_recording import BlockAssembler
    from pelkqelta.mqtt import HEADER, HubBlock, decode_block
    from pelkqelta.recording import Recording
    from pelkqelta.streams import StreamId

    def item(timestamp, host_ms, broken, link):
        payload = HEADER.pack(1, HEADER.size, 0, 0, 100, timestamp, timestamp // 100, 1, link,
                              1_700_000_000_000_000_000 + host_ms * 1_000_000, 0, 0, 0)
        payload += np.zeros(200, "<f4").tobytes()
        return HubBlock("h", StreamId(0, 0), decode_block(payload), 1.7e9 + host_ms / 1e3 + 0.03,
                        link, broken, 0, 0)

    monkeypatch.setattr(pelkqelta.recording, "FLUSH_SECONDS", 0.0)
    assembler = BlockAssembler(np.dtype(np.float32))
    path = tmp_path / "blocks.h5"
    with Recording(path, [(0, 0)]) as recording:
        # 1 ms per sample in the first segment, 2 ms in the second (the hub restarted slower).
        for given in (item(0, 0, "first", 1), item(100, 100, None, 1),
                      item(0, 500, "hub_reconnected", 2), item(100, 700, None, 2)):
            assembler.add(given)
            for _, block in assembler.take():
                recording.add(block)
        for _, block in assembler.take(last=True):
            recording.add(block)
    with h5py.File(path, "r") as f:
        group = f["hub0/s0_0"]
        steps = np.diff(group["time"][()])
        assert group["segment_connection"][()].tolist() == [1, 2]
    np.testing.assert_allclose(steps[:199], 1e6, rtol=1e-6)
    np.testing.assert_allclose(steps[200:], 2e6, rtol=1e-6)


def test_a_block_the_bridge_places_earlier_than_its_predecessor_ends_starts_where_it_ends():
    from types import SimpleNamespace

    from pelkqelta.broker_recording import _Timeline

    def item(timestamp, host_ns, broken=None):
        return SimpleNamespace(broken=broken, block=SimpleNamespace(
            timestamp=timestamp, host_time_ns=host_ns, count=100))

    timeline = _Timeline()
    # 1 ms a sample; the third block's host time comes 2 ms early (the bridge's fit moved back),
    # the fourth's is on the line again; a new segment starts where its bridge says.
    placed = [timeline.place(i) for i in [
        item(0, 1_000_000_000, broken="first"), item(100, 1_100_000_000),
        item(200, 1_198_000_000), item(300, 1_300_000_000),
        item(0, 1_250_000_000, broken="bridge_restarted")]]
    assert [start for _, _, start in placed] == [
        1_000_000_000, 1_100_000_000, 1_200_000_000, 1_300_000_000, 1_250_000_000]
    assert [segment for segment, _, _ in placed] == [0, 0, 0, 0, 1]

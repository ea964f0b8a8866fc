"""qelta-bridge to a broker that wants TLS (a CA made here with openssl) and a user name with a
password (mosquitto's password file): the right ones get samples through, a wrong password is
refused and publishes nothing."""

import subprocess

import pytest

from conftest import BRIDGE, BROKER_NET, Bridge, Subscriber, wait_until
from test_bridge_stream import blocks_by_stream, check_continuous

ADDRESS = f"{BROKER_NET}.200"


@pytest.fixture
def secured(tmp_path, make_broker):
    def run(*arguments):
        subprocess.run(arguments, cwd=tmp_path, check=True, capture_output=True)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
        "/CN=test CA", "-keyout", "ca.key", "-out", "ca.crt")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={ADDRESS}",
        "-keyout", "server.key", "-out", "server.csr")
    (tmp_path / "san.ext").write_text(f"subjectAltName=IP:{ADDRESS}\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "1", "-extfile", "san.ext", "-out", "server.crt")
    run("mosquitto_passwd", "-b", "-c", "passwd", "site", "right horse")
    (tmp_path / "good").write_text("right horse\n")
    (tmp_path / "bad").write_text("wrong horse\n")
    broker = make_broker(
        f"allow_anonymous false\npassword_file {tmp_path}/passwd\ncafile {tmp_path}/ca.crt\n"
        f"certfile {tmp_path}/server.crt\nkeyfile {tmp_path}/server.key\n", port=8883,
        address=ADDRESS)
    return broker, tmp_path


def test_tls_with_a_password_carries_the_samples(secured, hubs, cleanup):
    broker, directory = secured
    subscriber = Subscriber(broker, username="site", password="right horse",
                            ca_file=str(directory / "ca.crt"))
    cleanup.append(subscriber)
    hub = hubs.start()
    bridge = Bridge(directory, broker, [hub], "--stream", "0:0", "--cafile",
                    str(directory / "ca.crt"), "--username", "site", "--password-file",
                    str(directory / "good"))
    cleanup.append(bridge)
    assert wait_until(lambda: sum(b.count for b in blocks_by_stream(subscriber)
                                  .get((hub, 0, 0), [])) >= 1000)
    assert bridge.stop() == 0
    assert check_continuous(blocks_by_stream(subscriber)[(hub, 0, 0)], 0, 0) >= 1000


@pytest.mark.parametrize("options, says", [
    (["--username", "site", "--password-file", "bad"], "refused"),
    ([], "refused"),
])
def test_a_wrong_or_missing_password_is_refused(secured, hubs, cleanup, options, says):
    broker, directory = secured
    subscriber = Subscriber(broker, username="site", password="right horse",
                            ca_file=str(directory / "ca.crt"))
    cleanup.append(subscriber)
    hub = hubs.start()
    options = [str(directory / o) if o == "bad" else o for o in options]
    bridge = Bridge(directory, broker, [hub], "--cafile", str(directory / "ca.crt"), *options)
    cleanup.append(bridge)
    assert wait_until(lambda: says in bridge.output(), 10), bridge.output()
    assert not subscriber.messages
    assert bridge.stop() == 0


@pytest.mark.parametrize("broker, says", [
    ("no..such.host", "no..such.host is not a host name or address"),
    ("." + "a" * 64, "is not a host name or address"),
    (":1883", "the host is empty"),
    ("127.0.0.1:0", "0 is not a port (1..65535)"),
])
def test_a_broker_address_that_cannot_be_one_is_a_usage_error(broker, says):
    done = subprocess.run([BRIDGE, "--broker", broker, "--host", "127.0.0.1"],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2, done.stderr
    assert says in done.stderr

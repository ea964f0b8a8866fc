"""Sample blocks as qelta-bridge publishes them on ``pelkqelta/<hub>/samples/<kind>_<index>``.

A block is a 48-byte little-endian header followed by the raw samples of consecutive packets of
one stream (see qelta-bridge(1) for the layout byte by byte)::

    import pelkqelta.mqtt

    block = pelkqelta.mqtt.decode_block(message.payload)
    block.samples          # float32 array of shape (count, words)
    block.timestamps()     # the hub timestamp of each sample (uint32, wrapping)

:func:`samples_topic` splits a samples topic into its hub and stream. Decoding needs only numpy.

:class:`Subscriber` (python3-paho-mqtt) follows a site's hubs through the broker: it hands out
the decoded blocks per hub and stream with their arrival, as :class:`HubBlock`, and tells apart
what breaks the path from a hub (its bridge reconnected to it, the bridge stopped or died and
one runs again, this subscriber lost the broker) from samples missing within it, as
:class:`BrokerEvent` and the blocks' own fields; it holds the retained states, settings and
device information.
"""

from __future__ import annotations

import fnmatch
import ipaddress
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any, Iterable

import numpy as np

from . import _arguments
from .streams import StreamId, StreamLike, stream_id

FORMAT_VERSION = 1
HEADER = struct.Struct("<BBBBIIHHQqIIQ")
HEADER_BYTES = HEADER.size  # 48
_WORDS = {1: 1, 4: 4}
_DTYPES = {"f32": "<f4", "i32": "<i4", "u32": "<u4"}


class BlockError(ValueError):
    """A payload that is not a sample block this decoder reads; the text says why."""


@dataclass(frozen=True)
class SampleBlock:
    """One decoded block: its header's members and its samples."""

    kind: int
    index: int
    timestamp: int  # hub timestamp of the first sample
    sequence: int  # RTP sequence number of the first packet
    packets: int
    connection: int  # the bridge's connection to the hub, from 1
    host_time_ns: int  # host time of the first sample, ns since 1970-01-01 UTC
    missing_packets: int  # packets lost right before the first one (sequence gap)
    dropped_samples: int  # samples the bridge dropped right before this block
    samples: np.ndarray  # shape (count, words)

    @property
    def count(self) -> int:
        return int(self.samples.shape[0])

    def timestamps(self) -> np.ndarray:
        """The hub timestamp of each sample: consecutive from ``timestamp``, wrapping at 2**32."""
        return (np.uint64(self.timestamp) + np.arange(self.count, dtype=np.uint64)).astype(
            np.uint32)


def words_per_sample(kind: int) -> int:
    """32-bit words of one sample of stream kind ``kind`` (0..6)."""
    if not 0 <= kind <= 6:
        raise BlockError(f"stream kind {kind} is out of range (0..6)")
    return _WORDS.get(kind, 2)


def decode_block(payload: bytes, words: str = "f32") -> SampleBlock:
    """Decodes a block; ``words`` says how each 4-byte word is read: f32, i32 or u32.

    Raises BlockError for a payload too short for its header, another format version, a header
    length below 48, and samples that do not fill the payload exactly. The samples array is a
    read-only view of ``payload``.
    """
    if words not in _DTYPES:
        raise ValueError(f"words must be one of {sorted(_DTYPES)}, not {words!r}")
    if len(payload) < 2:
        raise BlockError(f"a block of {len(payload)} bytes has no header")
    version, header_bytes = payload[0], payload[1]
    if version != FORMAT_VERSION:
        raise BlockError(f"block format version {version}; this decoder reads {FORMAT_VERSION}")
    if header_bytes < HEADER_BYTES or len(payload) < header_bytes:
        raise BlockError(f"a header of {header_bytes} bytes in a block of {len(payload)} bytes "
                         f"(at least {HEADER_BYTES} needed)")
    (_, _, kind, index, count, timestamp, sequence, packets, connection, host_time_ns,
     missing, _reserved, dropped) = HEADER.unpack_from(payload)
    width = words_per_sample(kind)
    if not 0 <= index <= 3:
        raise BlockError(f"stream index {index} is out of range (0..3)")
    expected = header_bytes + count * width * 4
    if len(payload) != expected:
        raise BlockError(f"{count} samples of stream {kind}:{index} take {expected} bytes with "
                         f"the header, the block has {len(payload)}")
    samples = np.frombuffer(payload, dtype=_DTYPES[words], count=count * width,
                            offset=header_bytes).reshape(count, width)
    return SampleBlock(kind, index, timestamp, sequence, packets, connection, host_time_ns,
                       missing, dropped, samples)


def samples_topic(topic: str) -> tuple[str, int, int] | None:
    """(hub, kind, index) of ``pelkqelta/<hub>/samples/<kind>_<index>``, else None."""
    parts = topic.split("/")
    if len(parts) != 4 or parts[0] != "pelkqelta" or parts[2] != "samples":
        return None
    kind, _, index = parts[3].partition("_")
    if not (kind.isdigit() and index.isdigit()):
        return None
    return parts[1], int(kind), int(index)


# ---- Subscribing ----------------------------------------------------------------------------

DEFAULT_PORT = 1883
TLS_PORT = 8883
PREFIX = "pelkqelta"
# Retained topics of a hub that hold its settings and device information as JSON.
RETAINED_NAMES = ("device_info", "config", "dsp_parameters", "filterblock_settings",
                  "sensor_info")
# Other JSON topics of a hub (not retained): its loss statistics and the bridge's figures.
FIGURE_NAMES = ("loss_stats", "bridge_stats")
# How long the subscriber waits after a lost broker before it tries again, at first and at
# most: sooner than a bridge does (1 to 4 s), so that it is back before the blocks the bridge
# kept through the outage are sent.
RECONNECT_FIRST_SECONDS = 0.25
RECONNECT_MOST_SECONDS = 1.0
# How long the retained messages of a new subscription are waited for when the broker does not
# pass on the subscriber's own marker message (a broker that refuses it that topic).
SYNC_SECONDS = 3.0
CONNECT_SECONDS = 10.0
KEEPALIVE_SECONDS = 10
_GLOB = set("*?[")


class BrokerError(RuntimeError):
    """The broker cannot be reached, or refused the connection; the text says which and why."""


def broker_address(text: str, tls: bool = False) -> tuple[str, int]:
    """(host, port) of ``HOST[:PORT]``; the port is 1883 by default, 8883 with TLS. Raises
    ValueError naming what is wrong."""
    host, colon, port = text.rpartition(":")
    if not colon:
        host, port = text, ""
    if colon and not (port.isdigit() and 1 <= int(port) <= 65535):
        raise ValueError(f"{port or 'an empty port'} is not a port (1..65535)")
    host = host.removeprefix("[").removesuffix("]") if host.startswith("[") else host
    if not host:
        raise ValueError("the host is empty")
    if not _is_host(host):
        raise ValueError(f"{host} is not a host name or address")
    return host, int(port) if port else (TLS_PORT if tls else DEFAULT_PORT)


def _is_host(host: str) -> bool:
    """Whether `host` is an IP address or a name the resolver can take: dot-separated labels
    of 1 to 63 characters, at most 253 in all. Anything else would fail inside the resolver's
    name encoding with a text about codecs."""
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        pass
    labels = host.removesuffix(".").split(".")
    return len(host) <= 253 and all(0 < len(label) <= 63 for label in labels)


def host_pattern_refusal(pattern: str) -> str | None:
    """Why `pattern` cannot name hubs, or None. A pattern is a hub's address as the bridge was
    given it, or a shell-style pattern of them (``10.1.0.*``, ``*``)."""
    if not pattern:
        return "the host pattern is empty"
    if set(pattern) & set("/+#"):
        return f"{pattern}: a host pattern holds no '/', '+' or '#' (use * and ? to match)"
    return None


@dataclass(frozen=True)
class Connection:
    """How to reach the broker: its address, and TLS and a user name with a password when it
    wants them. A `client_id` makes the session at the broker persistent, so that the broker
    keeps what comes while the subscriber is briefly away; without one, a name of this process
    is used with a clean session."""

    host: str
    port: int = DEFAULT_PORT
    username: str | None = None
    password: str | None = None
    cafile: str | None = None
    cert: str | None = None
    key: str | None = None
    client_id: str | None = None

    def __str__(self) -> str:
        return f"{self.host}:{self.port}"


@dataclass(frozen=True)
class HubBlock:
    """A sample block of one hub's stream as the subscriber hands it out.

    `link` counts the unbroken stretches of the path from the hub through its bridge and the
    broker to this subscriber, per hub from 1; `broken` says why a new one begins with this
    block: ``"first"``, ``"hub_reconnected"`` (the block's connection number changed: the
    bridge's session reconnected to the hub), ``"bridge_restarted"`` (the bridge stopped or
    died and a bridge began again), ``"broker_outage"`` (this subscriber lost the broker and is
    back), ``"clock"`` (the hub's timestamps went back without any of those), or None when the
    block continues the stream's previous one. Samples missing before the block, by the hub's
    timestamps, are in `missing_samples` (`lost_packets` sequence numbers), whether the hub did
    not send them, the bridge dropped them (`block.dropped_samples` of them) or they were lost on
    the way; they are known only while the hub's connection through the same bridge lasts."""

    hub: str
    stream: StreamId
    block: SampleBlock
    received: float  # host time the message arrived, seconds since 1970-01-01
    link: int
    broken: str | None
    missing_samples: int
    lost_packets: int


@dataclass(frozen=True)
class BrokerEvent:
    """Anything else the subscriber saw, in order with the blocks.

    `kind` is one of ``"broker_lost"`` (`detail`: the reason), ``"broker_back"``,
    ``"bridge_online"``, ``"bridge_stopped"``, ``"bridge_gone"`` (its last will: the broker lost
    it, because it died or the broker itself went down; `bridge` names it, `detail` is its
    message with the hubs it served), ``"hub_state"``
    (`detail`: the state message), ``"hub_reconnected"`` (`detail`: the new connection number),
    ``"retained"`` (a settings or device information topic: `name` says which, `detail` holds
    the JSON), ``"figures"`` (loss statistics or the bridge's figures, `name` says which).
    `retained` is true for a message the broker kept, sent when the subscription began."""

    kind: str
    hub: str | None = None
    bridge: str | None = None
    name: str | None = None
    detail: Any = None
    retained: bool = False
    time: float = 0.0


class _StreamTrack:
    """What the subscriber knows of one stream: where its previous block ended."""

    __slots__ = ("run", "connection", "epoch", "next_timestamp", "next_sequence")

    def __init__(self) -> None:
        self.run = -1
        self.connection = -1
        self.epoch = -1
        self.next_timestamp = 0
        self.next_sequence = 0


def _signed32(value: int) -> int:
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


class Subscriber:
    """Follows the hubs whose address matches `pattern` through an MQTT broker (paho-mqtt).

    ::

        with pelkqelta.mqtt.Subscriber(Connection("broker.site"), "10.1.0.*", [(0, 0)]) as s:
            for item in s.receive(1.0):
                if isinstance(item, HubBlock):
                    print(item.hub, item.stream, item.block.timestamp, item.block.count)

    The constructor connects (raising :class:`BrokerError` when the broker cannot be reached
    or refuses), subscribes to the bridges' and the hubs' topics (`streams`: the sample topics
    wanted, None for all) and waits until the broker has sent what it keeps (the retained
    states and settings), so that :meth:`hubs` lists the hubs the broker knows of. A lost
    broker is tried again, every second at most, for as long as the subscriber is open.

    Messages are taken in on paho's thread and handed out by :meth:`receive` on the caller's;
    a block sent twice (a QoS 1 block the broker could not acknowledge before an outage) is
    handed out once (:attr:`repeats` counts the others). Blocks not yet handed out are held up
    to `max_buffered` bytes (256 MiB unless set); past that a block is dropped as it arrives
    (:attr:`overflow_blocks` counts them), and the next block handed out reports the samples
    missing before it, as for any gap.
    """

    def __init__(self, connection: Connection, pattern: str = "*",
                 streams: Iterable[StreamLike] | None = None, words: str = "f32",
                 max_buffered: int = 256 * 1024 * 1024) -> None:
        import paho.mqtt.client as paho  # only a subscriber needs it

        refusal = host_pattern_refusal(pattern)
        if refusal is not None:
            raise ValueError(refusal)
        if words not in _DTYPES:
            raise ValueError(f"words must be one of {sorted(_DTYPES)}, not {words!r}")
        self.connection = connection
        self.pattern = pattern
        self.streams = None if streams is None else [stream_id(s) for s in streams]
        self.words = words
        self.repeats = 0
        self.ignored = 0  # payloads that are not blocks or not JSON
        # Sample blocks taken in but not yet handed out are held up to max_buffered bytes; past
        # that a block is dropped as it arrives (counted in overflow_blocks), so a caller that
        # falls behind sees a gap where it was instead of memory that grows without bound.
        self.max_buffered = _arguments.count(max_buffered, "max_buffered", least=1,
                                             most=sys.maxsize)
        self.overflow_blocks = 0
        self._buffered = 0
        self._paho = paho
        self._incoming: deque = deque()
        self._kept: list[HubBlock | BrokerEvent] = []  # taken in, not handed out yet
        self._ready = threading.Condition()
        self._synced = threading.Event()
        self._first_answer = threading.Event()
        self._refusal: str | None = None
        self._connected_once = False
        self._epoch = 0  # counts this subscriber's connections to the broker
        self._bridges: dict[str, dict] = {}
        self._hub_states: dict[str, dict] = {}
        self._retained: dict[str, dict[str, Any]] = {}
        self._figures: dict[str, dict[str, Any]] = {}
        self._runs: dict[str, int] = {}  # per hub: counts the bridges' runs seen serving it
        self._gone: dict[str, int] = {}  # hubs whose bridge's will came, and this subscriber's
        # connection then
        self._links: dict[str, dict[tuple, int]] = {}
        self._tracks: dict[tuple[str, StreamId], _StreamTrack] = {}
        self._last_connection: dict[str, tuple[int, int]] = {}
        name = connection.client_id or f"pelkqelta-{socket.gethostname()}-{os.getpid()}-{id(self):x}"
        self.client_id = name
        self._sync_topic = f"{PREFIX}/_subscribers/{name}/sync"
        client = paho.Client(client_id=name, clean_session=connection.client_id is None)
        if connection.username is not None:
            client.username_pw_set(connection.username, connection.password)
        if connection.cafile is not None:
            client.tls_set(ca_certs=connection.cafile, certfile=connection.cert,
                           keyfile=connection.key, tls_version=ssl.PROTOCOL_TLS_CLIENT)
        client.reconnect_delay_set(RECONNECT_FIRST_SECONDS, RECONNECT_MOST_SECONDS)
        client.on_connect = self._on_connect
        client.on_disconnect = self._on_disconnect
        client.on_subscribe = self._on_subscribe
        client.on_message = self._on_message
        self._client = client
        try:
            client.connect(connection.host, connection.port, keepalive=KEEPALIVE_SECONDS)
        except (OSError, ssl.SSLError, ValueError) as error:
            raise BrokerError(f"broker {connection}: {getattr(error, 'strerror', None) or error}") from None
        client.loop_start()
        if not self._first_answer.wait(CONNECT_SECONDS) or self._refusal is not None:
            self._stop()
            raise BrokerError(f"broker {connection}: "
                              f"{self._refusal or 'no answer to the connection request'}")
        self._synced.wait(SYNC_SECONDS)

    # ---- paho's thread: take in, nothing more ---------------------------------------------

    def _put(self, item: tuple) -> None:
        with self._ready:
            self._incoming.append(item)
            self._ready.notify()

    def _put_sample_block(self, item: tuple) -> None:
        size = len(item[2])
        with self._ready:
            if self._buffered + size > self.max_buffered:
                self.overflow_blocks += 1
                return
            self._buffered += size
            self._incoming.append(item)
            self._ready.notify()

    def _topics(self) -> list[tuple[str, int]]:
        hub = "+" if set(self.pattern) & _GLOB else self.pattern
        topics = [f"{PREFIX}/_bridges/+/state", f"{PREFIX}/{hub}/state", self._sync_topic]
        topics += [f"{PREFIX}/{hub}/{name}" for name in RETAINED_NAMES + FIGURE_NAMES]
        if self.streams is None:
            topics.append(f"{PREFIX}/{hub}/samples/+")
        else:
            topics += [f"{PREFIX}/{hub}/samples/{s.kind}_{s.index}" for s in self.streams]
        return [(topic, 1) for topic in topics]

    def _on_connect(self, client, _userdata, _flags, code) -> None:
        if code != 0:
            if not self._connected_once:
                self._refusal = f"refused: {self._paho.connack_string(code)}"
                self._first_answer.set()
            else:
                self._put((time.time(), "lost", f"refused: {self._paho.connack_string(code)}"))
            return
        client.subscribe(self._topics())
        self._put((time.time(), "up", ""))
        self._connected_once = True
        self._first_answer.set()

    def _on_subscribe(self, client, _userdata, _mid, _granted) -> None:
        # The broker sends a subscription's retained messages before anything published after
        # it, so this message's return marks their end.
        client.publish(self._sync_topic, b"", qos=1)

    def _on_disconnect(self, _client, _userdata, code) -> None:
        if code != 0:
            self._put((time.time(), "lost", self._paho.error_string(code).rstrip(".")))

    def _on_message(self, _client, _userdata, message) -> None:
        if message.topic == self._sync_topic:
            self._synced.set()
            return
        item = (time.time(), message.topic, message.payload, bool(message.retain))
        if samples_topic(message.topic) is not None:
            self._put_sample_block(item)
        else:
            self._put(item)

    # ---- The caller's thread ---------------------------------------------------------------

    def __enter__(self) -> "Subscriber":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _stop(self) -> None:
        self._client.loop_stop()
        try:
            self._client.disconnect()
        except (OSError, ValueError):
            pass

    def close(self) -> None:
        """Leaves the broker. Closing twice is harmless."""
        if self._client is not None:
            self._stop()
            self._client = None

    def matches(self, hub: str) -> bool:
        return not hub.startswith("_") and fnmatch.fnmatchcase(hub, self.pattern)

    def hubs(self) -> list[str]:
        """The hubs matching the pattern that the broker has state of (sorted), after taking
        in what has come."""
        self._kept += self._drain(0.0)  # handed out by the next receive
        return sorted(self._hub_states)

    def hub_state(self, hub: str) -> dict | None:
        """The hub's latest state message (state, connected, cause, connection, reason,
        bridge), or None."""
        return self._hub_states.get(hub)

    def retained(self, hub: str) -> dict[str, Any]:
        """The hub's settings and device information as last published: {name: JSON value}."""
        return dict(self._retained.get(hub, {}))

    def figures(self, hub: str) -> dict[str, Any]:
        """The hub's latest loss statistics and bridge figures: {name: JSON value}."""
        return dict(self._figures.get(hub, {}))

    def bridge_state(self, bridge: str) -> dict | None:
        return self._bridges.get(bridge)

    def bridge_away(self, hub: str) -> tuple[str, str] | None:
        """(bridge, "gone" or "stopped") when the bridge that last served the hub is not
        running, else None. A bridge that died leaves the hub's last state as it was
        (connected, say); only its own last will tells that nothing more will come."""
        bridge = (self._hub_states.get(hub) or {}).get("bridge")
        state = (self._bridges.get(bridge) or {}).get("state") if isinstance(bridge, str) else None
        return (bridge, state) if state in ("gone", "stopped") else None

    def receive(self, timeout: float = 0.1) -> list[HubBlock | BrokerEvent]:
        """Waits up to `timeout` seconds for anything to come, then returns all that came."""
        kept, self._kept = self._kept, []
        return kept + self._drain(0.0 if kept else timeout)

    def _drain(self, timeout: float) -> list[HubBlock | BrokerEvent]:
        with self._ready:
            if not self._incoming and timeout > 0:
                self._ready.wait(timeout)
            taken, self._incoming = self._incoming, deque()
            self._buffered = 0
        out: list[HubBlock | BrokerEvent] = []
        for item in taken:
            self._take(item, out)
        return out

    def _take(self, item: tuple, out: list) -> None:
        when = item[0]
        if item[1] == "up":
            if self._epoch:
                out.append(BrokerEvent("broker_back", time=when))
            self._epoch += 1
            return
        if item[1] == "lost":
            out.append(BrokerEvent("broker_lost", detail=item[2], time=when))
            return
        _, topic, payload, retained = item
        parts = topic.split("/")
        if len(parts) == 4 and parts[1] == "_bridges" and parts[3] == "state":
            self._bridge_message(parts[2], payload, retained, when, out)
            return
        if len(parts) < 3 or not self.matches(parts[1]):
            return
        hub = parts[1]
        where = samples_topic(topic)
        if where is not None:
            self._block(hub, StreamId(where[1], where[2]), payload, when, out)
            return
        try:
            value = json.loads(payload)
        except ValueError:
            self.ignored += 1
            return
        name = "/".join(parts[2:])
        if name == "state":
            if not isinstance(value, dict):
                self.ignored += 1
                return
            previous = self._hub_states.get(hub)
            self._hub_states[hub] = value
            # A bridge beginning (its first state of a hub) or ending its run with this hub.
            if not retained and (value.get("state") in ("starting", "stopped")
                                 or (previous or {}).get("bridge") != value.get("bridge")):
                self._new_run(hub)
            out.append(BrokerEvent("hub_state", hub, value.get("bridge"), None, value, retained, when))
        elif name in RETAINED_NAMES:
            self._retained.setdefault(hub, {})[name] = value
            out.append(BrokerEvent("retained", hub, None, name, value, retained, when))
        elif name in FIGURE_NAMES:
            self._figures.setdefault(hub, {})[name] = value
            out.append(BrokerEvent("figures", hub, None, name, value, retained, when))

    def _new_run(self, hub: str) -> None:
        self._runs[hub] = self._runs.get(hub, 0) + 1
        self._gone.pop(hub, None)

    def _settle_gone(self, hub: str, track: _StreamTrack, block: SampleBlock) -> None:
        """After a bridge's last will: the bridge lived on when this subscriber lost the broker
        too and the block continues its stream exactly; otherwise a bridge began anew."""
        since = self._gone.get(hub)
        if since is None:
            return
        if not (since != self._epoch and track.run == self._runs.get(hub, 0)
                and track.connection == block.connection
                and block.timestamp == track.next_timestamp):
            self._new_run(hub)
        self._gone.pop(hub, None)

    def _bridge_message(self, bridge: str, payload: bytes, retained: bool, when: float,
                        out: list) -> None:
        try:
            value = json.loads(payload)
            state = value["state"]
        except (ValueError, KeyError, TypeError):
            self.ignored += 1
            return
        self._bridges[bridge] = value
        # A bridge that stopped ends its run: the hubs it served begin a new one with the next
        # bridge. Its last will says only that the broker lost it, which a broker going down
        # says too: whether the bridge lived on is told by its next block. (Its "online" comes
        # again after each outage of the broker, so it tells nothing.)
        if not retained and state in ("stopped", "gone"):
            served = value.get("hubs") or [h for h, s in self._hub_states.items()
                                            if s.get("bridge") == bridge]
            for hub in served:
                if isinstance(hub, str) and self.matches(hub):
                    if state == "stopped":
                        self._new_run(hub)
                    else:
                        self._gone.setdefault(hub, self._epoch)
        if state in ("online", "stopped", "gone"):
            out.append(BrokerEvent(f"bridge_{state}", None, bridge, None, value, retained, when))

    def _block(self, hub: str, stream: StreamId, payload: bytes, when: float, out: list) -> None:
        try:
            block = decode_block(payload, self.words)
        except BlockError:
            self.ignored += 1
            return
        if (block.kind, block.index) != stream:
            self.ignored += 1
            return
        track = self._tracks.get((hub, stream))
        if track is None:
            track = self._tracks[(hub, stream)] = _StreamTrack()
        self._settle_gone(hub, track, block)
        run = self._runs.get(hub, 0)
        missing = lost = 0
        if track.run < 0:
            broken = "first"
        elif track.run != run:
            broken = "bridge_restarted"
        elif track.connection != block.connection:
            broken = "hub_reconnected"
        else:
            ahead = _signed32(block.timestamp - track.next_timestamp)
            if ahead < 0 and _signed32(block.timestamp + block.count - track.next_timestamp) <= 0:
                self.repeats += 1  # sent again after an outage: handed out already
                return
            broken = "clock" if ahead < 0 else "broker_outage" if track.epoch != self._epoch else None
            if ahead > 0:
                missing = ahead
                lost = (block.sequence - track.next_sequence) & 0xFFFF
        if broken == "hub_reconnected" and self._last_connection.get(hub) != (run, block.connection):
            out.append(BrokerEvent("hub_reconnected", hub, None, None, block.connection,
                                   False, when))
        self._last_connection[hub] = (run, block.connection)
        track.run, track.connection, track.epoch = run, block.connection, self._epoch
        track.next_timestamp = (block.timestamp + block.count) & 0xFFFFFFFF
        track.next_sequence = (block.sequence + block.packets) & 0xFFFF
        links = self._links.setdefault(hub, {})
        link = links.setdefault((run, block.connection, self._epoch), len(links) + 1)
        out.append(HubBlock(hub, stream, block, when, link, broken, missing, lost))

"""Recording from an MQTT broker: the blocks qelta-bridge publishes, as :mod:`pelkqelta.mqtt`'s
subscriber hands them out, turned into the blocks a :class:`~pelkqelta.recording.Recording`
takes, one hub group per hub.

The file has the layout of a recording made from the hubs themselves, with these meanings:

- a row of the packet table is a block the bridge sent (its first packet's sequence number and
  timestamp; the next row's sequence number tells how many packets it held), ``packet_arrival``
  is when its message reached the recorder;
- ``packet_connection`` counts the unbroken stretches of the path from the hub through its
  bridge and the broker to the recorder, per hub from 1: a hub reconnect, a bridge that stopped
  or died and began again, and an outage of the broker each begin the next, and with it a new
  segment, so that data on either side is never joined silently;
- each sample's time is the host time the bridge gave the block's first sample (fitted from
  the hub's clock), spaced by the rate of the hub's clock the segment's blocks show;
- a gap is where the hub's timestamps skip within one connection of the hub (the hub did not
  send the samples, the bridge dropped them, marked in ``gap_dropped``, or they were lost on
  the way).
"""

from __future__ import annotations

import time
from typing import Any, Iterable

import numpy as np

from . import _broker_options
from .errors import HubError
from .messages import Config, DspParameters, FilterblockSettings, LossStats
from .mqtt import HubBlock, Subscriber
from .streams import Arrivals, Block, Gaps, Packets, StreamId

__all__ = ["BrokerHub", "BlockAssembler"]


class BrokerHub:
    """A hub as a broker knows it: what a Recording reads of a hub (device information,
    settings, loss statistics), from the retained topics the subscriber holds."""

    def __init__(self, host: str, subscriber: Subscriber) -> None:
        self.host = host
        self._subscriber = subscriber

    def _value(self, name: str, source: dict) -> Any:
        if name not in source:
            raise HubError(f"{self.host}: the broker holds no {name} of the hub", name,
                           host=self.host)
        return source[name]

    def device_info(self) -> bytes:
        value = self._value("device_info", self._subscriber.retained(self.host))
        try:
            return bytes.fromhex(value["bytes"])
        except (TypeError, KeyError, ValueError):
            raise HubError(f"{self.host}: its device_info message holds no hex bytes",
                           "device_info", host=self.host) from None

    def config(self) -> Config:
        return Config.from_dict(self._value("config", self._subscriber.retained(self.host)))

    def dsp_parameters(self) -> DspParameters:
        return DspParameters.from_dict(
            self._value("dsp_parameters", self._subscriber.retained(self.host)))

    def filterblock_settings(self) -> FilterblockSettings:
        return FilterblockSettings.from_dict(
            self._value("filterblock_settings", self._subscriber.retained(self.host)))

    def loss_stats(self) -> LossStats:
        return LossStats.from_dict(self._value("loss_stats", self._subscriber.figures(self.host)))


class _Timeline:
    """One stream's segments: their count, the rate of the hub's clock each shows (from the host
    time and hub timestamp of the segment's first block and its latest), and where each block
    starts. A block starts at the bridge's host time for its first sample, but never before the
    previous block of its segment ends: the bridge's clock fit may move its times back by a
    little when it learns of an earlier arrival, and a recording's times only ever increase."""

    def __init__(self) -> None:
        self.segment = -1
        self.anchor_ns = 0
        self.anchor_timestamp = 0
        self.period = 0.0
        self.last_start_ns = 0  # the segment's latest block: its start, samples and period
        self.last_count = 0
        self.last_period = 0.0

    def place(self, item: HubBlock) -> tuple[int, float, int]:
        """(segment, host nanoseconds per sample, start in host nanoseconds) of a block; a
        period of 0: the rate is not known yet."""
        block = item.block
        start = block.host_time_ns
        if item.broken is not None or self.segment < 0:
            self.segment += 1
            self.anchor_ns, self.anchor_timestamp = block.host_time_ns, block.timestamp
            self.period = 0.0
        else:
            ticks = (block.timestamp - self.anchor_timestamp) & 0xFFFFFFFF
            if ticks:
                period = (block.host_time_ns - self.anchor_ns) / ticks
                if period > 0:
                    self.period = period
            # A segment's first block takes the rate its successor shows.
            before = self.last_period or self.period
            start = max(start, self.last_start_ns + int(np.ceil(self.last_count * before)))
        self.last_start_ns, self.last_count, self.last_period = start, block.count, self.period
        return self.segment, self.period, start


class BlockAssembler:
    """Gathers a hub's stream blocks between writes and hands them over as one Block each."""

    def __init__(self, view: np.dtype | None) -> None:
        self.view = view  # None: the raw bytes
        self._waiting: dict[tuple[str, StreamId], list[HubBlock]] = {}
        self._timelines: dict[tuple[str, StreamId], _Timeline] = {}

    def add(self, item: HubBlock) -> None:
        self._waiting.setdefault((item.hub, item.stream), []).append(item)

    def take(self, last: bool = False) -> Iterable[tuple[str, Block]]:
        """(hub, Block) for each stream with blocks waiting, which are then forgotten. A
        segment's first block is held back until a later one shows the hub's rate (unless
        `last`), so that a block never ends in a segment's first, which has no rate of its own
        and would be spaced by none if the recording wrote it before the next came."""
        waiting, self._waiting = self._waiting, {}
        for (hub, stream), items in waiting.items():
            if not last and items[-1].broken is not None:
                self._waiting[(hub, stream)] = [items.pop()]
                if not items:
                    continue
            timeline = self._timelines.setdefault((hub, stream), _Timeline())
            yield hub, self._block(stream, items, timeline)

    def _samples(self, items: list[HubBlock]) -> np.ndarray:
        parts = []
        for item in items:
            samples = item.block.samples
            parts.append(samples.view(np.uint8) if self.view is None else samples.view(self.view))
        return parts[0] if len(parts) == 1 else np.concatenate(parts)

    def _block(self, stream: StreamId, items: list[HubBlock], timeline: _Timeline) -> Block:
        n = len(items)
        counts = np.fromiter((i.block.count for i in items), np.int64, n)
        first = np.zeros(n, np.int64)
        np.cumsum(counts[:-1], out=first[1:])
        segment = np.empty(n, np.uint32)
        period = np.empty(n, np.float64)
        start = np.empty(n, np.int64)
        for row, item in enumerate(items):
            segment[row], period[row], start[row] = timeline.place(item)
        # A segment's first block has no rate of its own: it takes the one its successors show.
        for row in np.flatnonzero(period == 0)[::-1]:
            if row + 1 < n and segment[row + 1] == segment[row]:
                period[row] = period[row + 1]
        arrival = np.fromiter((i.received for i in items), np.float64, n)
        link = np.fromiter((i.link for i in items), np.uint32, n)
        packets = Packets(
            first,
            np.fromiter((i.block.sequence for i in items), np.uint16, n),
            np.fromiter((i.block.timestamp for i in items), np.uint32, n),
            arrival,
            link,
            segment,
            start.view("datetime64[ns]"),
            period,
        )
        # A gap before a block: its samples by the hub's timestamps when the hub's connection
        # went on; otherwise only what the bridge says it dropped.
        gapped = [(row, item) for row, item in enumerate(items)
                  if item.missing_samples or item.block.dropped_samples]
        gaps = Gaps(
            np.array([first[row] for row, _ in gapped], np.int64),
            np.array([item.missing_samples or item.block.dropped_samples for _, item in gapped],
                     np.uint64),
            np.array([item.lost_packets for _, item in gapped], np.uint32),
            np.array([item.link for _, item in gapped], np.uint32),
            np.array([item.block.dropped_samples > 0 for _, item in gapped], bool),
        )
        # Each block is an arrival of its own: its message came whole.
        arrivals = Arrivals(first, arrival, link)
        return Block(stream, self._samples(items), float(arrival[0]), int(link[0]),
                     items[0].broken not in (None, "first"), arrivals, packets, gaps)


# ---- python3 -m pelkqelta record --broker ---------------------------------------------------

# How long blocks gather before they go to the recording: a few blocks of each stream at once
# cost the recording one step instead of one per block.
ADD_SECONDS = 0.1


def record_command(options, streams: list[StreamId]) -> int:
    """``record --broker``: the exit status, as ``record`` from hubs gives it."""
    from . import cli
    from .mqtt import BrokerError, host_pattern_refusal

    for given, name in ((options.host, "--host"), (options.select, "--select"),
                        (options.reconnect, "--reconnect")):
        if given:
            cli._say(f"{name} is for hubs; with --broker the bridge reaches them (and a "
                     "recording from a broker always rides through outages)")
            return 2
    pattern = options.host_pattern or "*"
    refusal = host_pattern_refusal(pattern)
    if refusal is not None:
        cli._say(f"--host-pattern {refusal}")
        return 2
    try:
        connection = _broker_options.connection_of(options)
    except ValueError as error:
        cli._say(str(error))
        return 2
    refused = cli._output_refused(options)
    if refused:
        return refused
    limit = options.seconds or (cli.DEFAULT_SAMPLE_LIMIT_SECONDS if options.samples
                                else cli.DEFAULT_SECONDS)
    with cli._StopSignals() as stop:
        try:
            subscriber = Subscriber(connection, pattern, streams)
        except BrokerError as error:
            cli._say(str(error))
            return 1
        with subscriber:
            hubs = subscriber.hubs()
            if not hubs:
                cli._say(f"broker {connection}: no hub matching {pattern} has published its state "
                         "(is its qelta-bridge running?)")
                return 1
            return _record_hubs(subscriber, hubs, options, streams, limit, stop)


def _record_hubs(subscriber: Subscriber, hosts: list[str], options, streams: list[StreamId],
                 limit: float, stop) -> int:
    from . import cli
    from .recording import Recording

    sources = {host: BrokerHub(host, subscriber) for host in hosts}
    attributes = {"broker": str(subscriber.connection), "host_pattern": subscriber.pattern}
    try:
        recording = Recording(options.output, {s: streams for s in sources.values()},
                              options.dtype, attributes, options.samples)
    except OSError as error:
        cli._say(f"--output {options.output}: {error.strerror or error}")
        return 2
    for host in hosts:
        cli._say(f"recording {host} (group {recording.hub_names[hosts.index(host)]})")
        away = subscriber.bridge_away(host)
        if away is not None:
            what = "gone (its last will: the broker lost it)" if away[1] == "gone" else "stopped"
            cli._say(f"{host}: its bridge {away[0]} is {what}; nothing of the hub comes until a "
                     "bridge serves it again")
    assembler = BlockAssembler(None if recording.dtype == "bytes" else np.dtype(recording.dtype))
    progress = cli._Progress(options.output, "breaks of the path")
    breaks = {host: 0 for host in hosts}
    unknown: set[str] = set()

    def receive() -> None:
        start = time.monotonic()
        end = start + limit
        next_add = start + ADD_SECONDS
        while not stop.received and not recording.complete():
            now = time.monotonic()
            if now >= end:
                break
            for item in subscriber.receive(max(0.0, min(ADD_SECONDS, end - now))):
                if isinstance(item, HubBlock):
                    if item.hub in sources:
                        assembler.add(item)
                        # Every stream of the hub shows a break; its stretches count it once.
                        breaks[item.hub] = max(breaks[item.hub], item.link - 1)
                    elif item.hub not in unknown:
                        unknown.add(item.hub)
                        cli._say(f"{item.hub}: not in the recording (its bridge began after it)")
                else:
                    _tell(item, sources)
            if time.monotonic() >= next_add:
                _add(assembler, recording, sources)
                next_add = time.monotonic() + ADD_SECONDS
            progress.update(recording, sum(breaks.values()), time.monotonic() - start)
        _add(assembler, recording, sources, last=True)

    _, elapsed, written = cli._fill_recording(recording, options.output, progress, receive,
                                              lambda: sum(breaks.values()))
    if not written:
        return 1
    counts, packets = {}, {}
    several = len(hosts) > 1
    for host, source in sources.items():
        gaps = recording.gap_counts(source)
        for s, n in recording.counts(source).items():
            key = f"{host} {s}" if several else s
            counts[key], packets[key] = n, recording.packet_counts(source)[s]
            if gaps[s]:
                cli._say(f"stream {key}: {gaps[s]} gap{'' if gaps[s] == 1 else 's'} (samples "
                         "the hub did not send, the bridge dropped or the broker lost; see the "
                         "file's gap table)")
        if breaks[host]:
            cli._say(f"{host}: {breaks[host]} break{'' if breaks[host] == 1 else 's'} of the "
                     "path from the hub (each a new connection and segment in the file)")
    return _status(counts, packets, options, elapsed, limit, stop.received)


def _add(assembler: BlockAssembler, recording, sources: dict, last: bool = False) -> None:
    for hub, block in assembler.take(last):
        recording.add(block, sources[hub])


def _tell(event, sources: dict) -> None:
    """One line on standard error per change of a bridge or the broker."""
    from . import cli

    if event.retained:
        return
    if event.kind == "broker_lost":
        cli._say(f"broker connection lost: {event.detail}; trying again")
    elif event.kind == "broker_back":
        cli._say("broker connection back")
    elif event.kind in ("bridge_gone", "bridge_stopped"):
        served = [h for h in event.detail.get("hubs", []) if h in sources]
        if served:
            what = "gone (its last will: the broker lost it)" if event.kind == "bridge_gone" else "stopped"
            cli._say(f"bridge {event.bridge}: {what}; it served {', '.join(served)}")
    elif event.kind == "hub_reconnected" and event.hub in sources:
        cli._say(f"{event.hub}: the bridge reconnected to the hub (connection {event.detail})")


def _status(counts: dict, packets: dict, options, elapsed: float, limit: float,
            stopped: int) -> int:
    """What went missing, and the exit status, as for a recording from hubs."""
    import signal

    from . import cli

    if stopped:
        cli._say(f"stopped by {'SIGINT' if stopped == signal.SIGINT else 'SIGTERM'} after "
                 f"{elapsed:.1f} s")
    wanted = options.samples
    for s, n in counts.items():
        if packets[s] == 0:
            cli._say(f"stream {s}: nothing arrived within {elapsed:.1f} s; the bridge publishes "
                     "only the streams the hub sends and its --stream options let through")
        elif wanted is not None and n < wanted and not stopped:
            cli._say(f"stream {s}: {n} of {wanted} samples within {limit:g} s")
    if stopped == signal.SIGINT:
        return 130
    if sum(packets.values()) == 0:
        return 1
    if not stopped and wanted is not None and min(counts.values()) < wanted:
        return 1
    return 0

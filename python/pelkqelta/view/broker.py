"""The hubs an MQTT broker carries (as qelta-bridge publishes them) as sources of the view: one
subscriber, on a thread of its own, feeds a watcher per hub with the same face as a HubWatcher
(state, rates, gaps, loss statistics, device information, envelopes)."""

from __future__ import annotations

import threading
import time
from typing import Callable

import numpy as np

from ..broker_recording import BlockAssembler
from ..mqtt import BrokerEvent, HubBlock, Subscriber
from ..streams import StreamId
from .hubs import ShownHub, StreamState

# How long blocks gather before they go to the envelopes: about one frame of the page.
FEED_SECONDS = 0.03
RATE_SECONDS = 1.0


class BrokerHubWatcher(ShownHub):
    """One hub as the broker shows it. Changes nothing: settings go to a hub through its
    bridge (``--accept-settings``), not through the view."""

    session = None  # the page's settings panel finds no hub to talk to

    def __init__(self, number: int, host: str, streams: list[StreamId],
                 changed: Callable[[], None] = lambda: None) -> None:
        self.number = number
        self.name = host
        self.host = host
        self.streams = [StreamState(s) for s in streams]
        self.state = "connecting"
        self.reason = ""
        self.attempt = 0  # the subscriber reconnects, not the watcher
        self.device = ""
        self.loss: dict | None = None
        self.loss_error = ""
        self.on_change = changed
        self._connected_since = time.time()

    def set_state(self, state: str, reason: str = "") -> None:
        if (state, reason) == (self.state, self.reason):
            return
        if state == "connected":
            self._connected_since = time.time()
        self.state, self.reason = state, reason
        self.on_change()


def _hub_state(message: dict) -> tuple[str, str]:
    """The page's state and reason for a hub's state message from its bridge."""
    state = str(message.get("state", ""))
    reason = str(message.get("reason", ""))
    if state in ("connected", "reconnected"):
        return "connected", ""
    if state == "starting":
        return "connecting", "its bridge is starting"
    if state == "stopped":
        return "lost", reason or "its bridge stopped"
    if state in ("lost", "reconnecting"):
        return state, reason
    return "lost", reason or state


class BrokerFeed:
    """The subscriber and the watchers it feeds, one per hub the broker had state of when the
    view began."""

    def __init__(self, subscriber: Subscriber, streams: list[StreamId], first_number: int = 0):
        self.subscriber = subscriber
        self.watchers = [BrokerHubWatcher(first_number + n, host, streams)
                         for n, host in enumerate(subscriber.hubs())]
        self._by_host = {w.host: w for w in self.watchers}
        self._assembler = BlockAssembler(np.dtype(np.float32))
        self._closing = threading.Event()
        self._thread = threading.Thread(target=self._run, name="view broker", daemon=True)
        for w in self.watchers:
            self._settings(w)
            state = subscriber.hub_state(w.host)
            if state is not None:
                w.state, w.reason = _hub_state(state)
            away = subscriber.bridge_away(w.host)
            if away is not None:
                w.state, w.reason = "lost", f"its bridge {away[0]} is {away[1]}"

    def start(self) -> None:
        self._thread.start()

    def close(self) -> None:
        self._closing.set()
        if self._thread.is_alive():
            self._thread.join()
        self.subscriber.close()

    def _settings(self, watcher: BrokerHubWatcher) -> None:
        device = self.subscriber.retained(watcher.host).get("device_info")
        if isinstance(device, dict) and isinstance(device.get("bytes"), str):
            watcher.device = device["bytes"]
        loss = self.subscriber.figures(watcher.host).get("loss_stats")
        if isinstance(loss, dict):
            watcher.loss = loss

    def _run(self) -> None:
        next_rates = time.monotonic() + RATE_SECONDS
        while not self._closing.is_set():
            for item in self.subscriber.receive(FEED_SECONDS):
                if isinstance(item, HubBlock):
                    if item.hub in self._by_host:
                        self._assembler.add(item)
                else:
                    self._follow(item)
            for host, block in self._assembler.take():
                watcher = self._by_host[host]
                by_id = {s.id: s for s in watcher.streams}
                if block.stream in by_id:
                    by_id[block.stream].add(block)
            now = time.monotonic()
            if now >= next_rates:
                for w in self.watchers:
                    for s in w.streams:
                        s.measure(now)
                next_rates = now + RATE_SECONDS

    def _follow(self, event: BrokerEvent) -> None:
        if event.kind == "broker_lost":
            for w in self.watchers:
                w.set_state("lost", f"broker connection lost: {event.detail}")
        elif event.kind == "broker_back":
            for w in self.watchers:
                state = self.subscriber.hub_state(w.host)
                w.set_state(*(_hub_state(state) if state else ("connecting", "")))
        elif event.kind in ("bridge_gone", "bridge_stopped"):
            word = "gone" if event.kind == "bridge_gone" else "stopped"
            for host in event.detail.get("hubs", []):
                if host in self._by_host:
                    self._by_host[host].set_state("lost", f"its bridge {event.bridge} is {word}")
        elif event.hub in self._by_host:
            watcher = self._by_host[event.hub]
            if event.kind == "hub_state":
                watcher.set_state(*_hub_state(event.detail))
            elif event.kind in ("retained", "figures"):
                self._settings(watcher)
                watcher.on_change()

"""The view's web server: the page's own files, and one WebSocket per tab.

A tab says which window it shows (seconds) on how many pixel columns; the server sends it, per
hub, at most MAX_UPDATES_PER_SECOND binary frames (see frames.py) with the envelope of each
stream over that window, and a JSON status per hub when it changes and every second. A tab
that falls behind gets the newest frame, never a queue of old ones. Tabs share the watchers:
opening or closing one never touches a hub.
"""

from __future__ import annotations

import asyncio
import json
import socket
import time
from pathlib import Path

from aiohttp import WSMsgType, web

from ..errors import HubError
from . import control
from .decimate import LONGEST_WINDOW_MS, column_width_ms
from .frames import encode
from .hubs import HubWatcher
from .recorded import RecordedHub

MAX_UPDATES_PER_SECOND = 30
STATUS_SECONDS = 1.0
MAX_COLUMNS = 4000
STATIC = Path(__file__).with_name("static")
# The only files served: name -> content type. Nothing else under any path is read.
FILES = {
    "index.html": "text/html",
    "view.js": "text/javascript",
    "render.js": "text/javascript",
    "view.css": "text/css",
}


class Tab:
    """One open page: its view settings, and the newest frames waiting to be sent to it."""

    def __init__(self, socket: web.WebSocketResponse) -> None:
        self.socket = socket
        self.window = 10.0
        self.columns = 1000
        self.paused = False
        self.at: float | None = None  # a recording's window ends here (seconds); None: its end
        self.shown: dict[int, tuple] = {}  # per recording, what its last frame showed
        self.waiting: dict[int, bytes] = {}
        self.texts: list[str] = []
        self.ready = asyncio.Event()

    def offer(self, hub: int, frame: bytes) -> None:
        self.waiting[hub] = frame
        self.ready.set()

    def say(self, message: dict) -> None:
        self.texts.append(json.dumps(message))
        self.ready.set()

    async def send(self) -> None:
        """Sends what waits, as long as the tab is open."""
        while not self.socket.closed:
            await self.ready.wait()
            self.ready.clear()
            texts, self.texts = self.texts, []
            frames, self.waiting = self.waiting, {}
            try:
                for text in texts:
                    await self.socket.send_str(text)
                for frame in frames.values():
                    await self.socket.send_bytes(frame)
            except (ConnectionError, RuntimeError):
                return


class View:
    """The server's state: the watchers, the open tabs, and whether changes are allowed."""

    def __init__(self, watchers: list[HubWatcher | RecordedHub], allow_control: bool, listen: str) -> None:
        self.watchers = watchers
        self.allow_control = allow_control
        self.listen = listen
        self.origins: set[str] = set()
        self.tabs: set[Tab] = set()
        self.wake = asyncio.Event()

    def hello(self) -> dict:
        return {"type": "hello", "control": self.allow_control, "listen": self.listen,
                "loopback": is_loopback(self.listen.rpartition(":")[0].strip("[]")),
                "hubs": [w.describe() for w in self.watchers], "settings": list(control.SETTINGS)}

    def frame(self, source, window: float, columns: int, end: float) -> bytes:
        """The frame of `source` for a window of `window` seconds ending at `end`."""
        column_ms = column_width_ms(window, columns)
        count = min(MAX_COLUMNS, -(-int(window * 1000) // column_ms),
                    LONGEST_WINDOW_MS // column_ms)
        first = int(end * 1000) // column_ms - count + 1
        return encode(source.number, column_ms, first, count, source.envelopes(first, count, column_ms))

    def _offer(self, tab: Tab, source, made: dict) -> None:
        """Offers `tab` the frame of `source` it is due: a hub's up to now, a recording's at the
        tab's position, the latter only when that changed (or the file grew)."""
        recorded = isinstance(source, RecordedHub)
        if recorded:
            first, last = source.span()
            end = last if tab.at is None else min(max(tab.at, first), last)
            key = (source.number, tab.window, tab.columns, end, source.span())
            if tab.shown.get(source.number) == key:
                return
            tab.shown[source.number] = key
        else:
            end = time.time()
            key = (source.number, tab.window, tab.columns)
        if key not in made:
            made[key] = self.frame(source, tab.window, tab.columns, end)
        tab.offer(source.number, made[key])

    async def run(self) -> None:
        """Sends frames to the tabs while any is open, and the statuses once a second."""
        next_status = 0.0
        while True:
            if not self.tabs:
                await self.wake.wait()
                self.wake.clear()
                next_status = 0.0
            started = time.monotonic()
            if started >= next_status:
                for w in self.watchers:
                    w.refresh()
                    status = w.status()
                    for tab in self.tabs:
                        tab.say(status)
                next_status = started + STATUS_SECONDS
            made: dict = {}
            for tab in list(self.tabs):
                if tab.paused:
                    continue
                for w in self.watchers:
                    self._offer(tab, w, made)
            spent = time.monotonic() - started
            await asyncio.sleep(max(0.0, 1.0 / MAX_UPDATES_PER_SECOND - spent))

    def status_changed(self, loop: asyncio.AbstractEventLoop) -> None:
        """Called from a watcher's thread: the next round sends the statuses at once."""
        def now() -> None:
            for w in self.watchers:
                status = w.status()
                for tab in self.tabs:
                    tab.say(status)
        try:
            loop.call_soon_threadsafe(now)
        except RuntimeError:
            # The loop has closed: the server stopped while the watcher (a broker's feed is
            # closed after the server) still saw changes; there is no tab left to tell.
            pass

    # ---- Requests from a tab ---------------------------------------------------------------

    async def answer(self, tab: Tab, request: dict) -> None:
        kind = request.get("type")
        if kind == "view":
            tab.window = min(60.0, max(1.0, float(request.get("window", tab.window))))
            tab.columns = min(MAX_COLUMNS, max(10, int(request.get("columns", tab.columns))))
            tab.paused = bool(request.get("paused", tab.paused))
            at = request.get("at", tab.at)
            tab.at = None if at is None else float(at)
            tab.shown.clear()
            return
        reply = {"type": "answer", "id": request.get("id"), "hub": request.get("hub"),
                 "request": kind, "what": request.get("what")}
        try:
            reply["text"] = await self._settle(request)
            reply["ok"] = True
        except control.Refused as refusal:
            reply["ok"], reply["error"] = False, str(refusal)
        except HubError as error:
            reply["ok"], reply["error"] = False, f"the hub answered: {error}"
        tab.say(reply)

    async def _settle(self, request: dict) -> str:
        kind, what = request.get("type"), request.get("what")
        if kind == "check":
            return control.check(what, request.get("text"))
        if kind not in ("read", "write", "command"):
            raise control.Refused(f"unknown request {kind!r}")
        if kind != "read" and not self.allow_control:
            raise control.Refused(control.NO_CONTROL)
        number = request.get("hub")
        if not isinstance(number, int) or not 0 <= number < len(self.watchers):
            raise control.Refused(f"no hub {number!r}")
        session = getattr(self.watchers[number], "session", None)
        if session is None:
            raise control.Refused("the hub is not connected")
        loop = asyncio.get_running_loop()
        if kind == "read":
            return await loop.run_in_executor(None, control.read, session, what)
        if kind == "write":
            control.check(what, request.get("text"))  # refused before anything is sent
            return await loop.run_in_executor(None, control.write, session, what, request["text"])
        await loop.run_in_executor(None, control.command, session, what)
        return f"{what}: done"


def is_loopback(address: str) -> bool:
    return address == "localhost" or address.startswith("127.") or address == "::1"


async def _file(request: web.Request) -> web.StreamResponse:
    name = request.match_info.get("name", "index.html")
    if name not in FILES:
        raise web.HTTPNotFound()
    return web.Response(body=(STATIC / name).read_bytes(), content_type=FILES[name],
                        headers={"Cache-Control": "no-cache"})


async def _socket(request: web.Request) -> web.StreamResponse:
    view: View = request.app["view"]
    if request.headers.get("Origin") not in view.origins:
        # Another site's page must not reach the hubs through the user's browser.
        raise web.HTTPForbidden(text="refused: the page is not this server's\n")
    sock = web.WebSocketResponse(heartbeat=10.0, max_msg_size=1 << 20)
    await sock.prepare(request)
    tab = Tab(sock)
    tab.say(view.hello())
    for w in view.watchers:
        tab.say(w.status())
    view.tabs.add(tab)
    view.wake.set()
    sender = asyncio.create_task(tab.send())
    try:
        async for message in sock:
            if message.type != WSMsgType.TEXT:
                continue
            try:
                asked = json.loads(message.data)
                if not isinstance(asked, dict):
                    raise ValueError
            except ValueError:
                tab.say({"type": "answer", "ok": False, "error": "not a JSON object"})
                continue
            try:
                await view.answer(tab, asked)
            except (TypeError, ValueError, KeyError) as error:
                tab.say({"type": "answer", "ok": False, "id": asked.get("id"),
                         "error": f"bad request: {error}"})
    finally:
        view.tabs.discard(tab)
        tab.ready.set()
        sender.cancel()
    return sock


def make_app(view: View) -> web.Application:
    app = web.Application()
    app["view"] = view
    app.router.add_get("/", _file)
    app.router.add_get("/static/{name}", _file)
    app.router.add_get("/ws", _socket)
    return app


def bind(host: str, port: int) -> socket.socket:
    """A listening socket on host:port (port 0: a free one)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


def origins_of(host: str, port: int) -> set[str]:
    shown = f"[{host}]" if ":" in host else host
    names = {f"http://{shown}:{port}"}
    if host == "127.0.0.1":
        names.add(f"http://localhost:{port}")
    return names


async def serve(view: View, sock: socket.socket, stop: asyncio.Event) -> None:
    host, port = sock.getsockname()[:2]
    view.origins = origins_of(host, port)
    runner = web.AppRunner(make_app(view), handle_signals=False, access_log=None)
    await runner.setup()
    await web.SockSite(runner, sock, shutdown_timeout=1.0).start()
    loop = asyncio.get_running_loop()
    for w in view.watchers:
        if hasattr(w, "on_change"):
            w.on_change = lambda: view.status_changed(loop)
        if isinstance(w, HubWatcher):
            w.start()
    frames = asyncio.create_task(view.run())
    try:
        await stop.wait()
    finally:
        frames.cancel()
        for tab in list(view.tabs):
            await tab.socket.close()
        await runner.cleanup()
        await loop.run_in_executor(None, lambda: [w.close() for w in view.watchers
                                                  if isinstance(w, HubWatcher)])

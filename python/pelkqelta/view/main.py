"""The command line of the view: ``qelta-view`` and ``python3 -m pelkqelta view``.

Exit status: 0 after SIGTERM, 130 after SIGINT, 2 for refused options, 1 when the listen
address cannot be bound, or the broker cannot be reached or holds no hub of the pattern.
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys
from typing import Sequence

from .. import _broker_options
from ..mqtt import BrokerError, Subscriber, host_pattern_refusal
from ..streams import stream_id
from .broker import BrokerFeed
from .hubs import HubWatcher
from .recorded import RecordedHub, recorded_hubs
from .server import View, bind, is_loopback, serve

DEFAULT_LISTEN = "127.0.0.1:8765"


def _stream_option(text: str):
    try:
        return stream_id(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _listen_option(text: str) -> tuple[str, int]:
    host, colon, port = text.rpartition(":")
    host = host.strip("[]")
    if not colon or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"{text} is not ADDRESS:PORT (PORT 0..65535; 0: any free)")
    return host, int(port)


def _host_option(text: str) -> tuple[str, str]:
    name, equals, address = text.rpartition("=")
    if not equals:
        return text, text
    if not name or not address:
        raise argparse.ArgumentTypeError(f"{text} is not ADDRESS or NAME=ADDRESS")
    return name, address


class _Formatter(argparse.HelpFormatter):
    """Options listed as the project's other programs list them: ``-s,--stream KIND:INDEX``."""

    def _format_action_invocation(self, action: argparse.Action) -> str:
        names = ",".join(action.option_strings)
        if action.nargs == 0 or not action.option_strings:
            return names or super()._format_action_invocation(action)
        return f"{names} {self._format_args(action, self._get_default_metavar_for_optional(action))}"


def parser(prog: str = "qelta-view") -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        formatter_class=_Formatter,
        description="Serves a web page that shows the sample streams of one or more hubs as "
        "they arrive: one panel per stream, a line per channel, over a window of 1 to 60 s, with "
        "each hub's connection state, rates, gaps, loss statistics and device information. The "
        "page is served on 127.0.0.1 unless --listen names another address. Given recordings "
        "(.h5 files of python3 -m pelkqelta record) instead of hubs, the page scrolls through "
        "them.",
    )
    parser.add_argument("recording", nargs="*", metavar="RECORDING.h5",
                        help="a recording to show instead of hubs (one still being written too)")
    parser.add_argument("--host", action="append", type=_host_option, metavar="[NAME=]ADDRESS",
                        help="a hub to show (repeatable; default 127.0.0.1); NAME is shown on "
                        "the page instead of the address")
    parser.add_argument("-s", "--stream", action="append", type=_stream_option,
                        metavar="KIND:INDEX",
                        help="a stream to show, kind 0..6, index 0..3 (repeatable; default 0:0)")
    parser.add_argument("--select", action="store_true",
                        help="first set each hub's channel selection to exactly these streams")
    parser.add_argument("--listen", type=_listen_option, default=DEFAULT_LISTEN,
                        metavar="ADDRESS:PORT",
                        help=f"where to serve the page (default {DEFAULT_LISTEN}; port 0: any "
                        "free port)")
    parser.add_argument("--control", action="store_true",
                        help="let the page change the hubs' settings and start or stop streaming "
                        "(each change after a confirmation); without it the page changes nothing")
    parser.add_argument("--open", action="store_true", help="open the page in the web browser")
    broker = parser.add_argument_group(
        "from an MQTT broker",
        "Shows the hubs that qelta-bridge publishes to a broker instead of hubs reached "
        "directly: each hub matching the pattern whose state the broker holds when the view "
        "begins, with the state its bridge reports.")
    _broker_options.add_options(broker, client_id=False)
    return parser


def _say(message: str) -> None:
    print(f"qelta-view: {message}", file=sys.stderr, flush=True)


def main(argv: Sequence[str] | None = None, prog: str = "qelta-view") -> int:
    options = parser(prog).parse_args(argv)
    streams = options.stream or [stream_id((0, 0))]
    if len(set(streams)) != len(streams):
        _say("a stream is given more than once")
        return 2
    hosts = options.host or [("127.0.0.1", "127.0.0.1")]
    if options.recording and (options.host or options.stream or options.select or options.control):
        _say("a recording is shown alone: --host, --stream, --select and --control are for hubs")
        return 2
    sources: list[RecordedHub] = []
    try:
        for path in options.recording:
            sources += recorded_hubs(path, len(sources))
    except ImportError:
        _say("showing a recording needs h5py (Debian: python3-h5py)")
        return 1
    except (OSError, KeyError, ValueError) as error:
        _say(f"{path}: {error}")
        return 2
    for source in sources:
        if source.error:
            _say(source.error)
            return 2
    feed = None
    if options.broker is not None:
        if options.recording or options.host or options.select or options.control:
            _say("a broker is shown alone: recordings, --host, --select and --control are for "
                 "hubs reached directly (the bridge selects channels and takes settings)")
            return 2
        feed = _broker_feed(options, streams)
        if isinstance(feed, int):
            return feed
    else:
        stray = _broker_options.without_broker(options)
        if stray is not None:
            _say(f"{stray} is for hubs shown from a broker (--broker)")
            return 2
    try:
        return _serve(options, hosts, streams, sources, feed)
    finally:
        if feed is not None:
            feed.close()


def _broker_feed(options, streams) -> BrokerFeed | int:
    """The broker's hubs, or the exit status when there are none to show."""
    pattern = options.host_pattern or "*"
    refusal = host_pattern_refusal(pattern)
    if refusal is not None:
        _say(f"--host-pattern {refusal}")
        return 2
    try:
        connection = _broker_options.connection_of(options)
    except ValueError as error:
        _say(str(error))
        return 2
    try:
        subscriber = Subscriber(connection, pattern, streams)
    except BrokerError as error:
        _say(str(error))
        return 1
    feed = BrokerFeed(subscriber, streams)
    if not feed.watchers:
        feed.close()
        _say(f"broker {connection}: no hub matching {pattern} has published its state (is its "
             "qelta-bridge running?)")
        return 1
    return feed


def _serve(options, hosts, streams, sources, feed) -> int:
    host, port = options.listen
    try:
        sock = bind(host, port)
    except OSError as error:
        _say(f"--listen {host}:{port}: {error.strerror or error}")
        return 1
    bound_host, bound_port = sock.getsockname()[:2]
    shown = f"[{bound_host}]" if ":" in bound_host else bound_host
    url = f"http://{shown}:{bound_port}/"
    if feed is not None:
        watchers = feed.watchers
        feed.start()
    else:
        watchers = sources or [HubWatcher(n, name, address, streams, options.select)
                               for n, (name, address) in enumerate(hosts)]
    view = View(watchers, options.control, f"{shown}:{bound_port}")
    print(f"serving {url}", flush=True)
    if not is_loopback(bound_host):
        _say(f"listening on {shown}:{bound_port}: the page is reachable from other machines")
    if options.control:
        _say("--control: the page can change the hubs' settings")
    if options.open:
        import webbrowser

        webbrowser.open(url)
    return asyncio.run(_run(view, sock))


async def _run(view: View, sock) -> int:
    stop = asyncio.Event()
    received: list[int] = []
    loop = asyncio.get_running_loop()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, lambda n=number: (received.append(n), stop.set()))
    await serve(view, sock, stop)
    return 130 if received and received[0] == signal.SIGINT else 0

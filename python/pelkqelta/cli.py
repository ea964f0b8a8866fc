"""``python3 -m pelkqelta plot|record|view``: streams as a picture, recorded to a file, or
shown live in a web page (``view``: see pelkqelta.view; its own options follow it).

Exit status as with ``qelta stream``: 0 on success (and after SIGTERM, unless nothing arrived),
1 when a hub call fails, the connection is lost, nothing arrives at all, ``--samples`` falls
short or the file cannot be written, 2 for refused input (bad options), 130 after SIGINT. A
recording keeps whatever arrived on every one of these ways out.
"""

from __future__ import annotations

import argparse
import math
import os
import signal
import sys
import threading
import time
from typing import Sequence

from . import _arguments
from .capture import capture
from .errors import HubError
from .hub import Hub
from .recording import Recording, hub_attributes
from .streams import StreamId, stream_id

# Receiving time without --seconds: with --samples (a limit), and without it.
DEFAULT_SAMPLE_LIMIT_SECONDS = 10.0
DEFAULT_SECONDS = 5.0


def _stream_option(text: str):
    try:
        return stream_id(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _seconds_option(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and 0 < value <= _arguments.MAX_SECONDS):
        raise argparse.ArgumentTypeError(
            f"{text} is not a number of seconds above 0 and up to 1000000"
        )
    return value


def _samples_option(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a number of samples, 1 or more")
    return value


def _common(parser: argparse.ArgumentParser, default: str) -> None:
    parser.add_argument("--host", default="127.0.0.1", help="hub address (default 127.0.0.1)")
    parser.add_argument(
        "-s",
        "--stream",
        action="append",
        type=_stream_option,
        metavar="KIND:INDEX",
        help="a stream to receive, kind 0..6, index 0..3 (repeatable; default 0:0)",
    )
    parser.add_argument(
        "--seconds",
        type=_seconds_option,
        help=f"how long to receive, above 0 and up to 1000000 ({default})",
    )
    parser.add_argument(
        "--select",
        action="store_true",
        help="first set the hub's channel selection to exactly these streams",
    )


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="python3 -m pelkqelta",
        description="Receive a hub's sample streams and draw or record them.",
    )
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    plot = commands.add_parser(
        "plot",
        help="draw a few seconds of each stream into a PNG",
        description="Draws each stream in a panel of its own, one line per 32-bit word "
        "(shown as a float), and writes the picture as a PNG of 1000 x 250 pixels per stream.",
    )
    _common(plot, "default 2")
    plot.add_argument("-o", "--output", default="signals.png", help="PNG file (default signals.png)")
    record = commands.add_parser(
        "record",
        help="record streams to an HDF5 (.h5) or numpy (.npz) file",
        description="Records each stream's samples with each packet's host receive time and "
        "connection. An .h5 file is written as the samples arrive and flushed at least twice a "
        "second, for runs of any length; an .npz file is written at the end, for short "
        "captures (see pydoc pelkqelta.recording for the layouts). Ctrl-C, SIGTERM, a lost "
        "connection, a silent stream or a shortfall end the recording with what arrived saved.",
    )
    _common(record, "default 5, or 10 with --samples")
    record.add_argument(
        "--samples", type=_samples_option, help="stop once every stream has N samples (keeping N)"
    )
    record.add_argument(
        "--dtype",
        choices=["float32", "int32", "uint32", "bytes"],
        default="float32",
        help="how to store the samples (default float32)",
    )
    record.add_argument(
        "-o", "--output", default="capture.npz", help="output file, .h5 or .npz (default capture.npz)"
    )
    commands.add_parser(
        "view",
        add_help=False,
        help="show the streams of one or more hubs live in a web page (options: view --help)",
    ).add_argument("view_options", nargs=argparse.REMAINDER)
    return top


def _say(message: str) -> None:
    print(f"pelkqelta: {message}", file=sys.stderr)


class _StopSignals:
    """SIGINT and SIGTERM end the receiving loop (checked after every wait) instead of
    interrupting whatever runs, so the file is never left half written. The main thread blocks
    both, so that they never cut a wait of the hub short; a thread of its own, which does
    nothing but wait, takes them in for the interpreter, whose handler then notes them."""

    def __init__(self) -> None:
        self.received = 0
        self._previous = {}
        self._done = threading.Event()
        self._catcher = threading.Thread(target=self._done.wait, daemon=True)

    def __enter__(self) -> "_StopSignals":
        for number in _STOPS:
            self._previous[number] = signal.signal(number, self._note)
        self._catcher.start()  # before blocking: a new thread takes over the creator's mask
        signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
        return self

    def _note(self, number: int, frame: object) -> None:
        self.received = self.received or number

    def __exit__(self, *exc: object) -> None:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOPS)
        self._done.set()
        self._catcher.join()
        for number, handler in self._previous.items():
            signal.signal(number, handler)


_STOPS = {signal.SIGINT, signal.SIGTERM}


def _silence_hint(stream: StreamId, selected: bool) -> str:
    if selected:
        return "although --select enabled it in the hub's channel selection"
    return (
        "the hub sends only the streams its channel selection enables (set it with 'qelta "
        "channels set', or add --select)"
    )


def _report(
    counts: dict[StreamId, int], arrivals: dict[StreamId, int], options, elapsed: float,
    limit: float, stopped: int,
) -> int:
    """Prints what went missing and returns the exit status, as ``qelta stream`` does."""
    if stopped:
        name = "SIGINT" if stopped == signal.SIGINT else "SIGTERM"
        _say(f"stopped by {name} after {elapsed:.1f} s")
        for s, n in counts.items():
            _say(f"stream {s}: {n} samples")
    wanted = getattr(options, "samples", None)
    for s, n in counts.items():
        if arrivals[s] == 0:
            _say(f"stream {s}: nothing arrived within {elapsed:.1f} s; {_silence_hint(s, options.select)}")
        elif wanted is not None and n < wanted and not stopped:
            default = "" if options.seconds else " (the default time limit of --samples; raise it with --seconds)"
            _say(f"stream {s}: {n} of {wanted} samples within {limit:g} s{default}")
    if stopped == signal.SIGINT:
        return 130
    if sum(arrivals.values()) == 0:
        return 1
    if not stopped and wanted is not None and min(counts.values()) < wanted:
        return 1
    return 0


def _receive(hub: Hub, streams, options, sink, limit: float, stop: _StopSignals):
    """Receives into `sink` (a Recording) until the limit, a count, a signal or a failure;
    returns the failure, if any."""
    with hub.stream(streams, select=options.select) as stream:
        end = time.monotonic() + limit
        while not stop.received and not sink.complete():
            left = end - time.monotonic()
            if left <= 0:
                break
            try:
                blocks = stream.receive(left, options.dtype)
            except HubError as error:
                return error
            for block in blocks:
                sink.add(block)
    return None


def _output_directory_exists(output: str) -> bool:
    """Says so when the output file's directory is missing, before anything is waited for."""
    if os.path.isdir(os.path.dirname(os.path.abspath(output))):
        return True
    _say(f"--output {output}: no such directory")
    return False


def _record(options, streams: list[StreamId]) -> int:
    if not _output_directory_exists(options.output):
        return 2
    limit = options.seconds or (DEFAULT_SAMPLE_LIMIT_SECONDS if options.samples else DEFAULT_SECONDS)
    try:
        hub = Hub(options.host)
    except HubError as error:
        _say(str(error))
        return 1
    with hub, _StopSignals() as stop:
        try:
            attributes = {"host": options.host, **hub_attributes(hub)}
            recording = Recording(options.output, streams, options.dtype, attributes, options.samples)
        except OSError as error:
            _say(f"--output {options.output}: {error.strerror or error}")
            return 2
        start = time.monotonic()
        failure = None
        try:
            failure = _receive(hub, streams, options, recording, limit, stop)
        except HubError as error:
            failure = error
        finally:
            try:
                recording.close()
            except OSError as error:
                _say(f"write {options.output}: {error.strerror or error}")
                return 1
        elapsed = time.monotonic() - start
        status = _report(recording.counts(), recording.arrival_counts(), options, elapsed, limit,
                         stop.received)
        if failure is not None:
            _say(str(failure))
            _say(f"saved what arrived to {options.output}")
            return 130 if stop.received == signal.SIGINT else 1
        return status


def _plot(options, streams: list[StreamId]) -> int:
    from .plot import draw

    if not _output_directory_exists(options.output):
        return 2
    limit = options.seconds or 2.0
    try:
        with Hub(options.host) as hub, hub.stream(streams, select=options.select) as stream:
            captured = capture(stream, limit)
    except HubError as error:
        _say(str(error))
        return 1
    silent = [str(s) for s, c in captured.items() if len(c) == 0]
    if silent:
        _say(f"no samples from stream {', '.join(silent)} in {limit:g} s")
        return 1
    try:
        draw(captured, options.output, f"hub {options.host}")
    except OSError as error:
        _say(f"write {options.output}: {error.strerror or error}")
        return 1
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments[:1] == ["view"]:
        # The view has a command line of its own, the same as qelta-view's.
        from .view.main import main as view

        return view(arguments[1:], prog="python3 -m pelkqelta view")
    options = parser().parse_args(arguments)
    streams = options.stream or [stream_id((0, 0))]
    if len(set(streams)) != len(streams):
        _say("a stream is given more than once")
        return 2
    if options.command == "plot":
        return _plot(options, streams)
    return _record(options, streams)

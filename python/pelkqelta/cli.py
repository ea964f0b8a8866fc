"""``python3 -m pelkqelta plot|record|view``: streams as a picture, recorded to a file, or
shown live in a web page (``view``: see pelkqelta.view; its own options follow it).

Exit status as with ``qelta stream``: 0 on success (and after SIGTERM, unless nothing arrived),
1 when a hub call fails, the connection is lost, nothing arrives at all, ``--samples`` falls
short or the file cannot be written, 2 for refused input (bad options, an output name that is
not a recording's, an existing output without ``--force``), 130 after SIGINT. A recording keeps
whatever arrived on every one of these ways out.
"""

from __future__ import annotations

import argparse
import math
import os
import signal
import sys
import threading
import time
import warnings
from typing import Sequence

from . import _arguments, _broker_options
from .capture import capture
from .errors import GapWarning, HubError
from .hub import Hub
from .recording import Recording, output_refusal
from .fleet import Fleet, FleetError
from .session import Reconnect, Session
from .streams import StreamId, stream_id

# Receiving time without --seconds: with --samples (a limit), and without it.
DEFAULT_SAMPLE_LIMIT_SECONDS = 10.0
DEFAULT_SECONDS = 5.0
# How long `record` waits between takes from its hubs: blocks of this length go to the file.
COLLECT_SECONDS = 0.25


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


def _common(parser: argparse.ArgumentParser, default: str, hosts: bool = False) -> None:
    if hosts:
        parser.add_argument(
            "--host",
            action="append",
            help="hub address (default 127.0.0.1); repeat it to record several hubs, each in a "
            "group of its own",
        )
    else:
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
    plot.add_argument(
        "-o",
        "--output",
        default="signals.png",
        help="PNG file, replaced if it exists (default signals.png)",
    )
    record = commands.add_parser(
        "record",
        help="record streams to an HDF5 (.h5) or numpy (.npz) file",
        description="Records each stream's samples with a host time per sample and each "
        "packet's receive time and connection. An .h5 file is written as the samples arrive, "
        "compressed, and flushed twice a second, so that a killed recording loses about its "
        "last second at most, for runs of any length; readers "
        "(h5py with swmr=True, h5dump, xarray) can open it while it grows. An .npz file is "
        "written at the end, for short captures (see pydoc pelkqelta.recording for the "
        "layouts). Ctrl-C, SIGTERM, a lost connection (unless --reconnect), a silent stream "
        "or a shortfall end the recording with what arrived saved. On a terminal a progress "
        "line shows the samples and gaps of each stream, the rate, the reconnects and the file's "
        "size; the gaps are summed up at the end.",
    )
    _common(record, "default 5, or 10 with --samples", hosts=True)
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
        "-o",
        "--output",
        default="capture.npz",
        help="output file, .h5, .hdf5 or .npz (default capture.npz); any other name is refused, "
        "and an existing file is replaced only with --force",
    )
    record.add_argument(
        "--force", action="store_true", help="replace the output file if it exists"
    )
    broker = record.add_argument_group(
        "from an MQTT broker",
        "Records the hubs that qelta-bridge publishes to a broker instead of hubs reached "
        "directly: one group per hub whose state the broker holds when the recording begins. "
        "A hub reconnect, a bridge restart and an outage of the broker each begin a new "
        "connection and segment in the file; samples missing between the hub's timestamps are "
        "gaps.")
    _broker_options.add_options(broker)
    record.add_argument(
        "--reconnect",
        action="store_true",
        help="keep recording across lost connections and hub restarts, reconnecting until "
        "the time is up (each connection is a segment of its own in the file)",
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
    counts: dict[StreamId, int], packets: dict[StreamId, int], options, elapsed: float,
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
        if packets[s] == 0:
            _say(f"stream {s}: nothing arrived within {elapsed:.1f} s; {_silence_hint(s, options.select)}")
        elif wanted is not None and n < wanted and not stopped:
            default = "" if options.seconds else " (the default time limit of --samples; raise it with --seconds)"
            _say(f"stream {s}: {n} of {wanted} samples within {limit:g} s{default}")
    if stopped == signal.SIGINT:
        return 130
    if sum(packets.values()) == 0:
        return 1
    if not stopped and wanted is not None and min(counts.values()) < wanted:
        return 1
    return 0


def unattended_reconnect() -> Reconnect:
    """The reconnect policy of ``record --reconnect``: retry for as long as the recording runs,
    however long the hub stays away."""
    return Reconnect(first_delay=0.1, max_delay=2.0, max_attempts=None)


def _lost_reason(session: Session, failure: HubError) -> str:
    """What ended a session's connection, in words: the session's own account of the loss
    ("the hub closed the connection", ...) rather than the bare text of the failed read."""
    for event in reversed(session.events):
        if event.state == "lost":
            if event.cause == "closed_by_hub":
                return f"{event.host}: the hub closed the connection"
            if event.cause == "no_answer":
                return f"{event.host}: the hub did not answer the watchdog"
            if event.reason:
                return event.reason
    return str(failure)


class _Progress:
    """One line on a terminal's standard error, redrawn at most four times a second: samples
    and gaps per stream, the overall rate, reconnects (or what `breaks` names) and the file's
    size."""

    def __init__(self, path: str, breaks: str = "reconnects") -> None:
        self.shown = sys.stderr.isatty()
        self.path = path
        self.breaks = breaks
        self.last = -1.0

    def update(self, recording: Recording, reconnects: int, elapsed: float,
               last: bool = False) -> None:
        if not self.shown or (not last and elapsed - self.last < 0.25):
            return
        self.last = elapsed
        parts = []
        total = 0
        for name in recording.hub_names:
            gaps = recording.gap_counts(name)
            for s, n in recording.counts(name).items():
                total += n
                prefix = f"{name} " if len(recording.hub_names) > 1 else ""
                parts.append(f"{prefix}{s} {n} ({gaps[s]} gap{'' if gaps[s] == 1 else 's'})")
        try:
            size = os.path.getsize(self.path) / 1e6
        except OSError:
            size = 0.0
        rate = total / elapsed if elapsed > 0 else 0.0
        print(f"\r{'  '.join(parts)}  {rate:.0f} samples/s  {reconnects} {self.breaks}  "
              f"{size:.1f} MB  {elapsed:.1f} s\033[K", end="\n" if last else "",
              file=sys.stderr, flush=True)


def _reconnects(sessions) -> int:
    return sum(1 for session in sessions for e in session.events if e.state == "reconnected")


def _receive(fleet: Fleet, options, recording: Recording, limit: float, stop: _StopSignals,
             progress: _Progress) -> tuple[str, HubError] | None:
    """Receives into `recording` until the limit, a count, a signal or a failure; returns the
    failing hub's address and its failure, if any.

    The sessions' threads receive on their own, so this thread only waits COLLECT_SECONDS at a
    time and then takes what every hub sent meanwhile: a few large blocks per stream and
    second rather than one per hub and millisecond, which is what the recording's cost per
    block would otherwise multiply."""
    sessions = [fleet[host] for host in fleet.hosts]
    opened = fleet.stream(options.streams, select=options.select)
    try:
        start = time.monotonic()
        end = start + limit
        while not stop.received and not recording.complete():
            left = end - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(COLLECT_SECONDS, left))
            for session in sessions:
                stream = opened[session.host]
                try:
                    # Gaps go to the file's gap table, the progress line and the summary at
                    # the end, not a warning per read.
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", GapWarning)
                        blocks = stream.receive(0, options.dtype)
                except HubError as error:
                    return session.host, error
                timing = stream.timing if blocks else {}
                for block in blocks:
                    recording.add(block, session, timing[block.stream])
            progress.update(recording, _reconnects(sessions), time.monotonic() - start)
    finally:
        try:
            opened.close()
        except FleetError:
            pass  # a hub that is down has nothing to stop; its failure is reported already
    return None


def _output_directory_exists(output: str) -> bool:
    """Says so when the output file's directory is missing, before anything is waited for."""
    if os.path.isdir(os.path.dirname(os.path.abspath(output))):
        return True
    _say(f"--output {output}: no such directory")
    return False


def _output_refused(options) -> int:
    """Checks the output before anything is connected: the status to end with, or 0."""
    refusal = output_refusal(options.output)
    if refusal is not None:
        _say(f"--output {refusal}")
        return 2
    if not _output_directory_exists(options.output):
        return 2
    if os.path.isdir(options.output):
        _say(f"--output {options.output}: is a directory, not a file")
        return 2
    if os.path.exists(options.output) and not options.force:
        _say(f"--output {options.output}: the file exists; add --force to replace it")
        return 2
    if not options.output.lower().endswith(".npz"):
        try:
            import h5py  # noqa: F401
        except ImportError:
            _say(f"--output {options.output}: writing HDF5 needs the Python module h5py "
                 "(Debian: python3-h5py), which is not installed; install it or record to .npz")
            return 1
    return 0


def _record(options, streams: list[StreamId]) -> int:
    if options.broker is not None:
        from .broker_recording import record_command

        return record_command(options, streams)
    stray = _broker_options.without_broker(options)
    if stray is not None:
        _say(f"{stray} is for a recording from a broker (--broker)")
        return 2
    hosts = options.host or ["127.0.0.1"]
    if len(set(hosts)) != len(hosts):
        _say("a hub is given more than once with --host")
        return 2
    refused = _output_refused(options)
    if refused:
        return refused
    options.streams = streams
    limit = options.seconds or (DEFAULT_SAMPLE_LIMIT_SECONDS if options.samples else DEFAULT_SECONDS)
    reconnect = unattended_reconnect() if options.reconnect else False
    # The sessions' threads are made while SIGINT and SIGTERM are blocked, so that a signal
    # never cuts one of their waits short (which would look like a lost connection).
    with _StopSignals() as stop:
        try:
            # The sessions open, start and stop in parallel, so that many hubs take no longer
            # than one.
            fleet = Fleet(hosts, reconnect=reconnect)
        except FleetError as failure:  # a hub that cannot be opened
            for error in failure.exceptions:
                _say(str(error))
            return 1
        try:
            return _record_sessions(fleet, options, limit, stop)
        except HubError as error:
            _say(str(error))
            return 1
        except FleetError as failure:  # streaming could not start on some hubs
            for error in failure.exceptions:
                _say(str(error))
            return 1
        finally:
            try:
                fleet.close()
            except FleetError:
                pass  # a hub that is down has nothing to stop; what arrived is saved


def _fill_recording(recording, output: str, progress, receive, reconnects):
    """Runs `receive()` into `recording`, then closes the file whatever happened and shows the
    last progress line (with `reconnects()`). Returns receive's result, the seconds it ran and
    whether the file was written; when not, says so and that the file holds what came before."""
    start = time.monotonic()
    result = written = None
    try:
        result = receive()
    except OSError as error:  # the file's writer failed; add raises it
        written = error
    finally:
        elapsed = time.monotonic() - start
        try:
            recording.close()
        except OSError as error:
            written = written or error
    progress.update(recording, reconnects(), elapsed, last=True)
    if written is not None:
        _say(f"write {output}: {written.strerror or written}")
        if os.path.exists(output):
            _say(f"{output} holds what was written before")
    return result, elapsed, written is None


def _record_sessions(fleet: Fleet, options, limit: float, stop: _StopSignals) -> int:
    sessions = [fleet[host] for host in fleet.hosts]
    try:
        recording = Recording(options.output, {s: options.streams for s in sessions},
                              options.dtype, None, options.samples)
    except OSError as error:
        _say(f"--output {options.output}: {error.strerror or error}")
        return 2
    progress = _Progress(options.output)
    failure, elapsed, written = _fill_recording(
        recording, options.output, progress,
        lambda: _receive(fleet, options, recording, limit, stop, progress),
        lambda: _reconnects(sessions))
    if not written:
        return 1
    several = len(sessions) > 1
    counts, packets = {}, {}
    for session in sessions:
        gaps = recording.gap_counts(session)
        for s, n in recording.counts(session).items():
            key = f"{session.host} {s}" if several else s
            counts[key] = n
            packets[key] = recording.packet_counts(session)[s]
            if gaps[s]:
                _say(f"stream {key}: {gaps[s]} gap{'' if gaps[s] == 1 else 's'} "
                     "(samples the hub did not send or this host dropped; see the file's gap table)")
    status = _report(counts, packets, options, elapsed, limit, stop.received)
    if failure is not None:
        host, error = failure
        session = next(s for s in sessions if s.host == host)
        reason = _lost_reason(session, error)
        _say(f"hub {host}: {reason}" if several else reason)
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

"""``python3 -m pelkqelta plot|record``: a few seconds of streams as a picture or as arrays.

Exit status as with the ``qelta`` tool: 0 on success, 1 when a hub call fails or a stream
delivers nothing, 2 for refused input (bad options).
"""

from __future__ import annotations

import argparse
import sys
from typing import Sequence

import numpy as np

from .capture import capture
from .errors import HubError
from .hub import Hub
from .streams import stream_id


def _stream_option(text: str):
    try:
        return stream_id(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _positive(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value


def _common(parser: argparse.ArgumentParser, seconds: float) -> None:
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
        "--seconds", type=_positive, default=seconds, help=f"how long to receive (default {seconds:g})"
    )


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="python3 -m pelkqelta",
        description="Receive a hub's sample streams and draw or save them.",
    )
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    plot = commands.add_parser(
        "plot",
        help="draw a few seconds of each stream into a PNG",
        description="Draws each stream in a panel of its own, one line per 32-bit word "
        "(shown as a float), and writes the picture as a PNG of 1000 x 250 pixels per stream.",
    )
    _common(plot, 2.0)
    plot.add_argument("-o", "--output", default="signals.png", help="PNG file (default signals.png)")
    record = commands.add_parser(
        "record",
        help="save streams as numpy arrays (.npz)",
        description="Saves each stream's samples and the host receive time of each block into an "
        ".npz file: streams (rows of kind, index), and for stream K:I the arrays sK_I (samples), "
        "sK_I_block_start (index of each block's first sample) and sK_I_block_time (seconds since "
        "the epoch). Ctrl-C ends the recording early and saves what came.",
    )
    _common(record, 5.0)
    record.add_argument(
        "--samples", type=int, help="stop once every stream has N samples (keeping N)"
    )
    record.add_argument(
        "--dtype",
        choices=["float32", "int32", "uint32", "bytes"],
        default="float32",
        help="how to store the samples (default float32)",
    )
    record.add_argument("-o", "--output", default="capture.npz", help="output file (default capture.npz)")
    return top


def _fail(message: str, status: int = 1) -> int:
    print(f"pelkqelta: {message}", file=sys.stderr)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    options = parser().parse_args(argv)
    streams = options.stream or [stream_id((0, 0))]
    if len(set(streams)) != len(streams):
        return _fail("a stream is given more than once", 2)
    if options.command == "record" and options.samples is not None and options.samples <= 0:
        return _fail("--samples must be 1 or more", 2)
    samples = getattr(options, "samples", None)
    dtype = getattr(options, "dtype", "float32")
    try:
        with Hub(options.host) as hub, hub.stream(streams) as stream:
            captured, interrupted = capture(stream, options.seconds, samples, dtype)
    except HubError as error:
        return _fail(str(error))
    silent = [str(s) for s, c in captured.items() if len(c.samples) == 0]
    if silent and not interrupted:
        return _fail(f"no samples from stream {', '.join(silent)} in {options.seconds:g} s")
    if samples is not None and not interrupted:
        short = [str(s) for s, c in captured.items() if len(c.samples) < samples]
        if short:
            return _fail(f"fewer than {samples} samples from {', '.join(short)} in {options.seconds:g} s")
    if options.command == "plot":
        from .plot import draw

        draw({s: c.samples for s, c in captured.items()}, options.output, f"hub {options.host}")
    else:
        arrays = {"streams": np.array([[s.kind, s.index] for s in captured], dtype=np.int32)}
        for s, c in captured.items():
            name = f"s{s.kind}_{s.index}"
            arrays[name] = c.samples
            arrays[f"{name}_block_start"] = c.block_starts
            arrays[f"{name}_block_time"] = c.block_times
        np.savez(options.output, **arrays)
    if interrupted:
        print("pelkqelta: interrupted; saved what was received", file=sys.stderr)
    return 0

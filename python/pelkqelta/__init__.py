"""The networked sensor hub from Python: settings as messages, sample streams as numpy arrays.

Open a hub, read and write its settings, and receive its sample streams::

    import pelkqelta

    with pelkqelta.Hub("127.0.0.1") as hub:
        config = hub.config()                      # a pelkqelta.Config
        config.f6 = "bench 3"
        hub.set_config(config)
        with hub.stream([(0, 0), (4, 1)]) as s:
            data = s.read(seconds=2.0)             # {StreamId(0, 0): float32 (n, 2), ...}
        for stream, samples in data.items():
            print(stream, samples.shape, samples.mean(axis=0))

Hub calls
    :class:`Hub` (one connection, used from the calling thread) and :class:`Session` (the hub
    on a thread of its own, with reconnects) have the same calls, one per operation of the hub:
    reads such as ``config()`` return a message (``device_info()`` the record's bytes), writes
    such as ``set_config(config)`` or ``select_channels(selection)`` take one, commands such as
    ``heartbeat()`` take nothing, streaming has ``start_streaming()`` / ``stop_streaming()``,
    and every write of settings that a read returns has its ``update_`` helper
    (``update_config(f3=2.5)``); add ``stream(...)``, and :meth:`Hub.poll`, which reads the
    connection for a time. The GIL is released while a call waits.

Messages
    :class:`Config`, :class:`DspParameters`, :class:`FilterblockSettings`,
    :class:`ChannelSelection`, :class:`SensorControl`, :class:`LossStats`, :class:`SensorInfo`
    and their entry types mirror the structures of ``pelkqelta.h`` (members ``f1``, ...).
    ``to_dict()`` / ``from_dict()`` and ``to_json()`` / ``from_json()`` use exactly the JSON
    form of the ``qelta`` tool, so files move freely between the two. Values out of range,
    texts too long and too many entries raise :class:`MessageError` naming the member, before
    anything is sent.

Streams
    ``hub.stream(streams)`` registers the streams, starts streaming, and stops on leaving the
    ``with`` block. Samples reach per-stream buffers in the extension (no Python object per
    packet). ``read(seconds=...)`` and ``read(samples=...)`` return arrays of shape
    ``(samples, words)``, float32 by default, in a :class:`Reading` that also holds each
    packet's receive time and connection; iterating yields :class:`Block` s as they arrive.
    A stream that delivers nothing during ``read(seconds=...)`` raises a
    :class:`NoSamplesWarning`; one that falls short of ``read(samples=N)`` within the time
    limit raises :class:`StreamTimeoutError`. Ctrl-C interrupts a read within about 20 ms and
    leaves the hub stopped and usable.

Errors
    :class:`HubError` carries the operation and the library's text (``str(e)`` is
    ``"get configuration: timeout: no response to command 01 within 3000 ms"``);
    :class:`OpenError` and :class:`HubTimeoutError` (also a built-in TimeoutError) are its
    subclasses.

Command line
    ``python3 -m pelkqelta plot --host H --stream 0:0 --seconds 2 -o signals.png`` draws each
    stream; ``python3 -m pelkqelta record ... -o run.h5`` records streams to HDF5 as they
    arrive (``.npz`` for short captures); :func:`record` and :class:`Recording` do it from
    Python, and ``pelkqelta.recording.dataframe(path, stream)`` reads a stream back as a pandas
    DataFrame indexed by time (xarray opens each stream's group as a Dataset). See
    ``python3 -m pelkqelta --help`` and ``pydoc pelkqelta.recording``.
"""

try:
    from . import _pelkqelta
except ImportError as _missing:  # the source tree, or a build without the extension
    raise ImportError(
        "pelkqelta: the extension module pelkqelta._pelkqelta is missing beside "
        f"{__path__[0]}; import the package from a build tree (PYTHONPATH=<build>/python) or "
        "an installed copy (pip install ./python, or cmake --install), not from the sources"
    ) from _missing

from . import errors, messages
from .errors import *  # noqa: F401,F403  (the names are errors.__all__)
from .hub import Hub
from .messages import *  # noqa: F401,F403  (the names are messages.__all__)
from .session import ConnectionEvent, Reconnect, Session
from .fleet import Fleet, FleetError, FleetFigures, FleetStream, HubFigures
from .recording import Recording, record
from .streams import (
    Block,
    Arrivals,
    Gaps,
    Packets,
    Segment,
    StreamTiming,
    sample_times,
    Reading,
    Stream,
    StreamId,
    bytes_per_sample,
    stream_id,
    words_per_sample,
)

__version__ = _pelkqelta.package_version

__all__ = [
    "Hub",
    "Session",
    "Reconnect",
    "ConnectionEvent",
    "Fleet",
    "FleetError",
    "FleetStream",
    "FleetFigures",
    "HubFigures",
    "Stream",
    "StreamId",
    "Block",
    "Arrivals",
    "Packets",
    "Gaps",
    "Segment",
    "StreamTiming",
    "sample_times",
    "Reading",
    "Recording",
    "record",
    "stream_id",
    "bytes_per_sample",
    "words_per_sample",
    *errors.__all__,
    *messages.__all__,
]

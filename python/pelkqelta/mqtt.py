"""Sample blocks as qelta-bridge publishes them on ``pelkqelta/<hub>/samples/<kind>_<index>``.

A block is a 48-byte little-endian header followed by the raw samples of consecutive packets of
one stream (see qelta-bridge(1) for the layout byte by byte)::

    import pelkqelta.mqtt

    block = pelkqelta.mqtt.decode_block(message.payload)
    block.samples          # float32 array of shape (count, words)
    block.timestamps()     # the hub timestamp of each sample (uint32, wrapping)

:func:`samples_topic` splits a samples topic into its hub and stream. Decoding needs only numpy;
a subscriber is any MQTT client (python3-paho-mqtt, for one).
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

import numpy as np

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

"""Gaps that come in a read without samples, or after a read's last sample, reach the blocks a
stream yields and so a recording's gap table."""

from __future__ import annotations

import types
import warnings

import h5py
import numpy as np

import pelkqelta as pq
from pelkqelta.streams import _PACKET_RECORD, Stream

STREAM = pq.StreamId(0, 0)
PER_PACKET = 20
PERIOD = 1e6  # ns: 1000 samples/s


def taken(first_stamp: int, packets: int, gaps: list[tuple]) -> tuple:
    """What one wait takes from the buffers: `packets` packets of PER_PACKET samples from hub
    time `first_stamp` on, over connection 1 in segment 0, and `gaps` as (first sample,
    samples, dropped)."""
    count = packets * PER_PACKET
    samples = np.repeat(np.arange(first_stamp, first_stamp + count, dtype=np.float32)[:, None], 2, 1)
    records = np.zeros(packets, _PACKET_RECORD)
    records["count"] = PER_PACKET
    records["timestamp"] = first_stamp + PER_PACKET * np.arange(packets)
    records["sequence"] = first_stamp // PER_PACKET + np.arange(packets)
    runs = (np.zeros(min(packets, 1), np.int64), np.full(min(packets, 1), first_stamp, np.int64),
            np.zeros(min(packets, 1), np.uint32), np.ones(min(packets, 1), np.uint32),
            np.full(min(packets, 1), 1.8e9 + first_stamp / 1000))
    lines = [(0, 1, 1000.0, 0.0, 1, 1_800_000_000_000_000_000, PERIOD)]
    arrivals = pq.Arrivals(np.zeros(min(packets, 1), np.int64), runs[4].copy(),
                           np.ones(min(packets, 1), np.uint32))
    gap_columns = [np.array(c, dtype=t) for c, t in zip(
        zip(*gaps) if gaps else ([], [], []), (np.int64, np.uint64, np.bool_))]
    first, missing, dropped = gap_columns
    found = pq.Gaps(first, missing, np.zeros(len(first), np.uint32),
                    np.ones(len(first), np.uint32), dropped)
    return (STREAM, samples, arrivals, (records.view(np.uint8), runs, lines), found, [])


def test_gaps_without_samples_or_after_the_last_reach_the_recording(tmp_path):
    waits = [
        taken(0, 3, [(60, 40, False)]),  # a gap after the wait's last sample
        taken(100, 0, [(0, 200, True)]),  # every sample of this wait dropped
        taken(300, 2, []),
    ]
    owner = types.SimpleNamespace(_last_connection={STREAM: 1})
    blocks = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for wait in waits:
            blocks += list(Stream._split(owner, [wait]))
    assert any(isinstance(w.message, pq.DroppedSamplesWarning) for w in caught)
    assert [len(b.samples) for b in blocks] == [60, 0, 40]
    assert [b.gaps.first_sample.tolist() for b in blocks] == [[60], [0], []]

    path = str(tmp_path / "gaps.h5")
    with pq.Recording(path, [STREAM]) as recording:
        for block in blocks:
            recording.add(block)
    with h5py.File(path, "r") as f:
        g = f["hub0/s0_0"]
        assert len(g["samples"]) == 100
        assert g["gap_first_sample"][...].tolist() == [60, 60]
        assert g["gap_samples"][...].tolist() == [40, 200]
        assert g["gap_dropped"][...].tolist() == [0, 1]
        assert g["time"][59] - g["time"][0] == 59 * 1_000_000

"""The plot command's picture: one panel per stream, one line per word."""

from __future__ import annotations

from typing import Mapping

import numpy as np

from .streams import StreamId

PANEL_WIDTH_INCHES = 10.0
PANEL_HEIGHT_INCHES = 2.5
DOTS_PER_INCH = 100


def picture_size(streams: int) -> tuple[int, int]:
    """The PNG's width and height in pixels for `streams` panels."""
    return int(PANEL_WIDTH_INCHES * DOTS_PER_INCH), int(PANEL_HEIGHT_INCHES * DOTS_PER_INCH * streams)


def draw(data: Mapping[StreamId, np.ndarray], path: str, title: str = "") -> None:
    """Draws each stream's samples (float words) into a PNG at `path`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    streams = list(data)
    figure, axes = plt.subplots(
        len(streams),
        1,
        figsize=(PANEL_WIDTH_INCHES, PANEL_HEIGHT_INCHES * len(streams)),
        dpi=DOTS_PER_INCH,
        squeeze=False,
    )
    for axis, stream in zip(axes[:, 0], streams):
        samples = data[stream]
        for word in range(samples.shape[1]):
            axis.plot(samples[:, word], linewidth=0.8, label=f"word {word}")
        axis.set_title(f"stream {stream} (kind {stream.kind}, index {stream.index})", fontsize=10)
        axis.set_xlabel("sample")
        axis.set_ylabel("value")
        axis.grid(True, linewidth=0.3)
        if samples.shape[1] > 1:
            axis.legend(loc="upper right", fontsize=8)
        if len(samples) == 0:
            axis.text(0.5, 0.5, "no samples", transform=axis.transAxes, ha="center")
    if title:
        figure.suptitle(title, fontsize=11)
    figure.tight_layout()
    figure.savefig(path, dpi=DOTS_PER_INCH, format="png")
    plt.close(figure)

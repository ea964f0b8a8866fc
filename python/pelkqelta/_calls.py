"""The hub calls that Hub and Session share, turning messages into structure bytes and back."""

from __future__ import annotations

from typing import Any, Iterable, TypeVar

from . import messages as m
from ._updates import SettingsUpdates
from .streams import Stream, StreamLike

M = TypeVar("M", bound=m.Message)


def _message(cls: type[M], value: Any, what: str) -> M:
    if isinstance(value, cls):
        return value
    if isinstance(value, dict):
        return cls.from_dict(value)
    raise TypeError(f"{what} takes a {cls.__name__} or its dict form, not {type(value).__name__}")


class HubCalls(SettingsUpdates):
    """Every call of the hub. Failing calls raise HubError (HubTimeoutError when the hub does
    not answer within 3 s); messages are checked before anything is sent (MessageError)."""

    _core: Any
    _open_stream: Stream | None = None

    def device_info(self) -> bytes:
        """The hub's 92-byte device-information record, unchanged."""
        return self._core.device_info()

    def config(self) -> m.Config:
        """Reads the configuration."""
        return m.Config._unpack(self._core.get_config())

    def set_config(self, config: m.Config | dict) -> None:
        """Writes the configuration (a Config or its dict form)."""
        self._core.set_config(_message(m.Config, config, "set_config")._pack())

    def dsp_parameters(self) -> m.DspParameters:
        """Reads the DSP parameters."""
        return m.DspParameters._unpack(self._core.get_dsp_parameters())

    def set_dsp_parameters(self, parameters: m.DspParameters | dict) -> None:
        """Writes the DSP parameters."""
        self._core.set_dsp_parameters(
            _message(m.DspParameters, parameters, "set_dsp_parameters")._pack()
        )

    def filterblock_settings(self) -> m.FilterblockSettings:
        """Reads the filter-block settings."""
        return m.FilterblockSettings._unpack(self._core.get_filterblock_settings())

    def set_filterblock_settings(self, settings: m.FilterblockSettings | dict) -> None:
        """Writes the filter-block settings."""
        self._core.set_filterblock_settings(
            _message(m.FilterblockSettings, settings, "set_filterblock_settings")._pack()
        )

    def select_channels(self, selection: m.ChannelSelection | dict) -> None:
        """Writes the channel selection (entry f1 = kind*4 + index, f2 = on)."""
        self._core.select_channels(
            _message(m.ChannelSelection, selection, "select_channels")._pack()
        )

    def sensor_control(self, control: m.SensorControl | dict) -> None:
        """Sends a sensor-control message."""
        self._core.sensor_control(_message(m.SensorControl, control, "sensor_control")._pack())

    def sensor_info(self) -> m.SensorInfo:
        """Reads the sensor information."""
        return m.SensorInfo._unpack(self._core.get_sensor_info())

    def loss_stats(self) -> m.LossStats:
        """Reads the loss statistics."""
        return m.LossStats._unpack(self._core.get_loss_stats())

    def heartbeat(self) -> None:
        """Sends a heartbeat; its answer is taken in by the next call that reads."""
        self._core.heartbeat()

    def start_streaming(self) -> None:
        """Asks the hub to start streaming (which streams is the hub's choice)."""
        self._core.start_streaming()

    def stop_streaming(self) -> None:
        """Asks the hub to stop streaming."""
        self._core.stop_streaming()

    def jump_to_bootloader(self) -> None:
        """Makes the hub jump to its bootloader."""
        self._core.jump_to_bootloader()

    def stream(self, streams: Iterable[StreamLike], start: bool = True) -> Stream:
        """Registers `streams` and starts streaming; use it in a ``with`` block::

            with hub.stream([(0, 0), (4, 1)]) as s:
                data = s.read(seconds=2.0)   # {StreamId(0, 0): array (n, 2), ...}

        With ``start=False`` only the registration is made (start streaming yourself). One
        Stream per hub or session is open at a time: close it before opening the next.
        """
        current = getattr(self, "_open_stream", None)
        if current is not None and not current.closed:
            raise RuntimeError("a stream of this hub is open; close it before opening another")
        self._open_stream = Stream(self._core, streams, start)
        return self._open_stream

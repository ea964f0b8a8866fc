"""Every hub call against the simulator, and every kind of failure with its text."""

import pytest

import pelkqelta as pq

CONFIG = pq.Config(f1=5, f2=True, f3=0.1, f4=-2.5, f5=1e-3, f6="Prüfstand 3")
DSP = pq.DspParameters(entries=[pq.DspEntry(f1=1, f2=1.5, f4=7), pq.DspEntry(f1=255, f3=-0.25, f4=4294967295)])
FILTERS = pq.FilterblockSettings(
    entries=[pq.FilterBlock(f1=i, f2=200, f3=0.5 * i, f4=-1.0, f5=2.0, f6=i, f7=100) for i in range(12)]
)


@pytest.mark.parametrize(
    "setter, getter, message",
    [
        ("set_config", "config", CONFIG),
        ("set_dsp_parameters", "dsp_parameters", DSP),
        ("set_dsp_parameters", "dsp_parameters", pq.DspParameters()),
        ("set_filterblock_settings", "filterblock_settings", FILTERS),
    ],
)
def test_settings_round_trip(hub_address, setter, getter, message):
    with pq.Hub(hub_address) as hub:
        getattr(hub, setter)(message)
        assert getattr(hub, getter)() == message
    with pq.Hub(hub_address) as other:  # the hub keeps one state for every connection
        assert getattr(other, getter)() == message


def test_settings_accept_their_dict_form(hub_address):
    with pq.Hub(hub_address) as hub:
        hub.set_config(CONFIG.to_dict())
        assert hub.config() == CONFIG


def test_write_only_calls_and_reads(hub_address):
    with pq.Hub(hub_address) as hub:
        assert len(hub.device_info()) == 92
        info = hub.sensor_info()
        assert info.entries and isinstance(info.entries[0], pq.SensorEntry)
        assert isinstance(hub.loss_stats(), pq.LossStats)
        for control in [
            pq.SensorControl(f1=200, f2=-1),
            pq.SensorControl(f1=1, f3=7),
            pq.SensorControl(f4=pq.SensorControlF4(f1=1, f2=2, f3=3, f4=4)),
            pq.SensorControl(f1=3, f5=pq.SensorControlF5(f1=[1, 2])),
        ]:
            hub.sensor_control(control)
        hub.select_channels(pq.ChannelSelection(entries=[pq.ChannelEntry(f1=17, f2=True)]))
        hub.heartbeat()
        hub.start_streaming()
        hub.stop_streaming()
        hub.poll(0.05)
        hub.jump_to_bootloader()


def test_open_failures_raise_open_error(hubs):
    for host in [hubs.new_address(), "no..such.host"]:  # nothing listens / cannot resolve
        with pytest.raises(pq.OpenError) as caught:
            pq.Hub(host)
        error = caught.value
        assert isinstance(error, pq.HubError)
        assert error.library_text and str(error) == f"{error.operation}: {error.library_text}"
        assert error.host == host


def test_a_silent_hub_raises_a_timeout_error_and_stays_usable(hubs):
    address = hubs.start("--no-answer", "01")
    with pq.Hub(address) as hub:
        with pytest.raises(pq.HubTimeoutError) as caught:
            hub.config()
        assert isinstance(caught.value, TimeoutError)
        assert str(caught.value) == f"{address}: get configuration: timeout: no response to command 01 within 3000 ms"
        assert caught.value.operation == "get configuration"
        assert caught.value.host == address
        hub.loss_stats()


def test_a_refusal_raises_hub_error_with_the_library_text(hubs):
    address = hubs.start("--refuse")
    with pq.Hub(address) as hub:
        with pytest.raises(pq.HubError) as caught:
            hub.set_config(CONFIG)
        error = caught.value
        assert not isinstance(error, (pq.OpenError, pq.HubTimeoutError))
        assert error.operation == "set configuration"
        assert str(error) == f"{address}: set configuration: {error.library_text}" and error.library_text


def test_the_library_refuses_a_control_too_long_to_encode(hub_address):
    largest = pq.SensorControlF4(f1=4294967295, f2=255, f3=4294967295, f4=4294967295)
    with pq.Hub(hub_address) as hub:
        with pytest.raises(pq.HubError, match=r"sensor control: \(unspecific\)$"):
            hub.sensor_control(pq.SensorControl(f1=255, f4=largest))
        hub.heartbeat()


def test_refused_messages_send_nothing(hub_address):
    with pq.Hub(hub_address) as hub:
        before = hub.config()
        with pytest.raises(pq.MessageError, match=r"^f1: 256 is out of range \(0\.\.255\)$"):
            hub.set_config({"f1": 256, "f6": "never sent"})
        with pytest.raises(TypeError):
            hub.set_config(pq.DspParameters())
        assert hub.config() == before


def test_a_closed_hub_refuses_calls(hub_address):
    hub = pq.Hub(hub_address)
    hub.close()
    hub.close()
    assert hub.closed
    with pytest.raises(pq.HubError, match="closed"):
        hub.config()

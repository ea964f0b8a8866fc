// The functions the shared object exports, all at one version node.
#pragma once

#include <array>
#include <string_view>

namespace pelkqelta::test::exported {

// The symbol test builds its expected names from this constant, while the load test spells the
// same text as a literal; change both together.
inline constexpr std::string_view kVersionNode = "LIBPELKQELTA_1.0";

// The size is part of the check: with fewer names than 21 the rest would be empty views, reported
// as missing exports.
inline constexpr std::array<std::string_view, 21> kExports = {
    "qelta_getversion",
    "qelta_getlasterror",
    "qelta_open",
    "qelta_close",
    "qelta_get_device_info",
    "qelta_get_sensor_info",
    "qelta_get_config",
    "qelta_set_config",
    "qelta_get_dsp_parameters",
    "qelta_set_dsp_parameters",
    "qelta_get_filterblock_settings",
    "qelta_set_filterblock_settings",
    "qelta_sensor_control",
    "qelta_jump_to_bootloader",
    "qelta_send_heartbeat",
    "qelta_select_channels",
    "qelta_start_stop_stream",
    "qelta_get_loss_stats",
    "qelta_poll",
    "qelta_set_sample_callback",
    "qelta_clear_sample_callback",
};

} // namespace pelkqelta::test::exported

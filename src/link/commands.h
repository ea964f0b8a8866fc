// Codes of the frame's code field: the requests the library sends (each answered by one response
// carrying the same code) and the notifications the hub sends unasked.
#pragma once

#include <array>
#include <cstdint>

namespace pelkqelta {

inline constexpr uint8_t CMD_GET_CONFIG = 0x01;
inline constexpr uint8_t CMD_SET_CONFIG = 0x02;
inline constexpr uint8_t CMD_GET_DSP_PARAMETERS = 0x03;
inline constexpr uint8_t CMD_SET_DSP_PARAMETERS = 0x04;
inline constexpr uint8_t CMD_SELECT_CHANNELS = 0x06;
inline constexpr uint8_t CMD_START_STOP_STREAM = 0x14;
inline constexpr uint8_t CMD_HEARTBEAT = 0xCA;
inline constexpr uint8_t CMD_SENSOR_CONTROL = 0xD6;
inline constexpr uint8_t CMD_GET_DEVICE_INFO = 0xD7;
inline constexpr uint8_t CMD_GET_SENSOR_INFO = 0xD8;
inline constexpr uint8_t CMD_SET_FILTERBLOCK_SETTINGS = 0xE0;
inline constexpr uint8_t CMD_GET_FILTERBLOCK_SETTINGS = 0xE1;
inline constexpr uint8_t CMD_JUMP_TO_BOOTLOADER = 0xF4;
inline constexpr uint8_t CMD_GET_LOSS_STATS = 0xFE;

inline constexpr uint8_t NOTE_SAMPLES = 0x15;
inline constexpr uint8_t NOTE_SENSOR_ENTRY = 0x16;
inline constexpr uint8_t NOTE_RECORD_LIST = 0x17;

// Every code the library sends a request with.
inline constexpr std::array<uint8_t, 14> kRequestCodes = {CMD_GET_CONFIG,
                                                          CMD_SET_CONFIG,
                                                          CMD_GET_DSP_PARAMETERS,
                                                          CMD_SET_DSP_PARAMETERS,
                                                          CMD_SELECT_CHANNELS,
                                                          CMD_START_STOP_STREAM,
                                                          CMD_HEARTBEAT,
                                                          CMD_SENSOR_CONTROL,
                                                          CMD_GET_DEVICE_INFO,
                                                          CMD_GET_SENSOR_INFO,
                                                          CMD_SET_FILTERBLOCK_SETTINGS,
                                                          CMD_GET_FILTERBLOCK_SETTINGS,
                                                          CMD_JUMP_TO_BOOTLOADER,
                                                          CMD_GET_LOSS_STATS};

// First payload byte of a response that accepts an acknowledged command.
inline constexpr uint8_t kAcknowledged = 0x06;

} // namespace pelkqelta

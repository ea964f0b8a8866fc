#include "library_sessions.h"

#include "pelkqelta.h"

#include <chrono>
#include <cstring>
#include <sstream>

namespace pelkqelta::test::proxy {
namespace {

class Log {
  public:
    // One line: what, the result, then the data returned or the error text.
    void call(const char* what, bool ok, const void* data = nullptr, size_t size = 0) {
        // The library call is an argument of this one, so it has finished and filled `data` before
        // the text is written.
        text << what << ": " << (ok ? "true" : "false");
        if (!ok) {
            // Read straight after the failed call, before another library call can replace the
            // text.
            text << " (" << qelta_getlasterror() << ")";
        } else if (data != nullptr) {
            text << ' ' << hex(data, size);
        }
        text << '\n';
    }
    // Two lowercase digits a byte, high half first: the bytes 0x0A 0xFF give "0aff".
    static std::string hex(const void* data, size_t size) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out;
    }
    std::ostringstream text;
};

// Clears the padding between members too. The log dumps `sizeof` bytes, so leftover stack bytes
// there would make equal sessions read differently.
template <class T>
T zeroed() {
    T value;
    std::memset(&value, 0, sizeof value);
    return value;
}

} // namespace

// One code for each of the fifteen calls between the open and the poll, so a call added, removed
// or moved below needs the same change here. The run 0x01, 0x02, 0x01 is the configuration read,
// written and read back.
const std::vector<unsigned> kSettingsSessionCodes = {0xD7, 0x01, 0x02, 0x01, 0x03, 0x04, 0x03, 0xE1,
                                                     0xE0, 0xE1, 0x06, 0xD6, 0xD8, 0xFE, 0xCA};

std::string settings_session(const char* host) {
    Log log;
    TavroClient* c = qelta_open(host);
    if (c == nullptr) return std::string("open failed: ") + qelta_getlasterror();

    auto info = zeroed<DeviceInfo>();
    log.call("device info", qelta_get_device_info(c, &info), &info, sizeof info);

    auto config = zeroed<Config>();
    log.call("get config", qelta_get_config(c, &config), &config, sizeof config);
    config.f3 = 2.5F;
    // Copies 18 bytes, the 17 characters and the closing zero, so `f6` has to hold at least that
    // many.
    std::strcpy(config.f6, "through the proxy");
    log.call("set config", qelta_set_config(c, &config));
    // Cleared so that the second read shows what came back, not what was just written.
    config = zeroed<Config>();
    log.call("get config", qelta_get_config(c, &config), &config, sizeof config);

    auto dsp = zeroed<DspParameters>();
    log.call("get dsp", qelta_get_dsp_parameters(c, &dsp), &dsp, sizeof dsp);
    dsp.entries_count = 2;
    dsp.entries[0] = {1, 0.5F, -1.5F, 7};
    // 70000 needs more than 16 bits, so a value cut short on the way would show in the read-back.
    dsp.entries[1] = {2, 3.0F, 4.0F, 70000};
    log.call("set dsp", qelta_set_dsp_parameters(c, &dsp));
    dsp = zeroed<DspParameters>();
    log.call("get dsp", qelta_get_dsp_parameters(c, &dsp), &dsp, sizeof dsp);

    auto blocks = zeroed<FilterblockSettings>();
    log.call("get filter blocks", qelta_get_filterblock_settings(c, &blocks), &blocks,
             sizeof blocks);
    blocks.entries_count = 3;
    // For i = 2 the entry is {2, 3, 2.0, 2.0, 3.0, 8, 5}. The cast is needed because i + 1 is an
    // int, which braces refuse to narrow.
    for (uint8_t i = 0; i < 3; ++i)
        blocks.entries[i] = {i, static_cast<uint8_t>(i + 1), 1.0F * i, 2.0F, 3.0F, 4U * i, 5};
    log.call("set filter blocks", qelta_set_filterblock_settings(c, &blocks));
    blocks = zeroed<FilterblockSettings>();
    log.call("get filter blocks", qelta_get_filterblock_settings(c, &blocks), &blocks,
             sizeof blocks);

    auto channels = zeroed<ChannelSelection>();
    channels.entries_count = 2;
    channels.entries[0] = {0, true, 1};
    channels.entries[1] = {5, false, 2};
    log.call("select channels", qelta_select_channels(c, &channels));

    auto control = zeroed<SensorControl>();
    control.f1 = 3;
    // Tells which member of `choice` is set; it has to change together with the member filled in
    // below.
    control.which_choice = 4;
    control.choice.f4 = {10, 20, 30, 40};
    log.call("sensor control", qelta_sensor_control(c, &control));

    auto sensors = zeroed<SensorInfo>();
    log.call("sensor info", qelta_get_sensor_info(c, &sensors), &sensors, sizeof sensors);
    auto losses = zeroed<LossStats>();
    log.call("loss stats", qelta_get_loss_stats(c, &losses), &losses, sizeof losses);
    log.call("heartbeat", qelta_send_heartbeat(c));
    log.call("poll", qelta_poll(c, 100));
    qelta_close(c);
    return log.text.str();
}

namespace {

struct Collected {
    std::string bytes;
    size_t samples = 0;
    size_t sample_size = 8;
};

// `count` is in samples, not bytes: 3 samples of a stream with 4-byte samples append 12 bytes.
void collect(void* user_data, const uint8_t* samples, uint32_t count) {
    auto* into = static_cast<Collected*>(user_data);
    into->bytes.append(reinterpret_cast<const char*>(samples), count * into->sample_size);
    into->samples += count;
}

} // namespace

std::string streaming_session(const char* host, const std::vector<std::array<int, 2>>& streams,
                              size_t samples) {
    Log log;
    TavroClient* c = qelta_open(host);
    if (c == nullptr) return std::string("open failed: ") + qelta_getlasterror();
    // Map entries stay where they are as others are added, so the pointers given to the callbacks
    // remain valid; a growing vector would break them. The map also fixes the order of the output:
    // by kind, then index.
    std::map<std::array<int, 2>, Collected> received;
    for (const auto& s : streams) {
        Collected& into = received[s];
        // Kind 1 has 4-byte samples, kind 4 has 16, the others 8. Set before the stream starts, as
        // the callback multiplies by it.
        into.sample_size = s[0] == 1 ? 4 : s[0] == 4 ? 16 : 8;
        log.call("register", qelta_set_sample_callback(c, s[0], s[1], collect, &into));
    }
    log.call("start", qelta_start_stop_stream(c, 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // True once the slowest stream has enough, so faster ones may hold more than `samples`. With
    // no streams it is true at once.
    auto complete = [&] {
        for (const auto& [stream, into] : received)
            if (into.samples < samples) return false;
        return true;
    };
    bool ok = true;
    while (ok && !complete() && std::chrono::steady_clock::now() < deadline)
        ok = qelta_poll(c, 50);
    // Running into the deadline leaves `ok` true; a stream that fell short shows in its sample
    // count instead.
    log.call("polls", ok);
    log.call("stop", qelta_start_stop_stream(c, 0));
    for (const auto& [stream, into] : received) {
        log.text << "stream " << stream[0] << ":" << stream[1] << " " << into.samples << " samples "
                 << Log::hex(into.bytes.data(), into.bytes.size()) << '\n';
    }
    qelta_close(c);
    return log.text.str();
}

// The second round repeats the calls on the same client, showing whether it still works after a
// failure. The configuration is sent back even when reading it failed.
std::string short_session(const char* host) {
    Log log;
    TavroClient* c = qelta_open(host);
    if (c == nullptr) return std::string("open failed: ") + qelta_getlasterror();
    for (int round = 0; round < 2; ++round) {
        auto config = zeroed<Config>();
        log.call("get config", qelta_get_config(c, &config), &config, sizeof config);
        log.call("set config", qelta_set_config(c, &config));
        auto info = zeroed<DeviceInfo>();
        log.call("device info", qelta_get_device_info(c, &info), &info, sizeof info);
        log.call("start", qelta_start_stop_stream(c, 1));
        log.call("stop", qelta_start_stop_stream(c, 0));
        log.call("heartbeat", qelta_send_heartbeat(c));
    }
    qelta_close(c);
    return log.text.str();
}

} // namespace pelkqelta::test::proxy

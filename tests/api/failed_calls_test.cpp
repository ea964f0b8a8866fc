// What a failed call leaves behind: a get call that fails never writes the caller's structure,
// and a frame whose handler fails costs no other frame of its chunk.
#include "api/paired_handle.h"
#include "link/commands.h"
#include "support/printed_by.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace pelkqelta::test;
using pelkqelta::CMD_GET_CONFIG;
using pelkqelta::CMD_GET_DEVICE_INFO;
using pelkqelta::NOTE_RECORD_LIST;
using pelkqelta::NOTE_SENSOR_ENTRY;

namespace {

// A record list whose only record claims more elements than it holds: its handler fails.
Bytes bad_record_list() {
    return hub_frame(NOTE_RECORD_LIST, {0x01, 0x01, 0x00, 0x00});
}

void count_samples(void* user_data, const uint8_t*, uint32_t) {
    ++*static_cast<int*>(user_data);
}

struct FailedGetCase {
    const char* name;
    bool heartbeat_first; // sent before the call and never answered
    Bytes config_bytes;
    Bytes device_bytes;
    const char* error; // nullptr: the call succeeds
};

// Runs one get export on a fresh handle whose hub has already sent `hub_bytes`; `copied` tells
// whether the structure holds the response.
template <class Out, class Copied>
void expect_get(const FailedGetCase& c, const Bytes& hub_bytes, bool (*get)(TavroClient*, Out*),
                Copied copied) {
    PairedHandle bed;
    if (c.heartbeat_first) {
        ASSERT_TRUE(qelta_send_heartbeat(bed.handle));
    }
    bed.hub_sends(hub_bytes);
    Untouched<Out> out;
    EXPECT_EQ(get(bed.handle, &out.value), c.error == nullptr);
    if (c.error == nullptr) {
        EXPECT_TRUE(copied(out.value));
    } else {
        EXPECT_EQ(std::string(qelta_getlasterror()), c.error);
        EXPECT_TRUE(out.still());
    }
}

} // namespace

TEST(FailedGet, CallersStructureIsWrittenOnlyWhenTheCallSucceeds) {
    const Bytes config_response = hub_frame(CMD_GET_CONFIG, {0x08, 0x05});
    const Bytes device_response = hub_frame(CMD_GET_DEVICE_INFO, Bytes(sizeof(DeviceInfo), 0x42));
    const FailedGetCase cases[] = {
        {"answered", false, config_response, device_response, nullptr},
        {"a bad notification behind the response", false,
         join({config_response, bad_record_list()}), join({device_response, bad_record_list()}),
         "(unspecific)"},
        {"an earlier heartbeat still unanswered at the deadline", true, config_response,
         device_response, "timeout: no response to command CA within 3000 ms"},
    };
    for (const FailedGetCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_get(c, c.config_bytes, qelta_get_config,
                   [](const Config& out) { return out.f1 == 5; });
        expect_get(c, c.device_bytes, qelta_get_device_info, [](const DeviceInfo& out) {
            return out.bytes[0] == 0x42 && out.bytes[91] == 0x42;
        });
    }
}

TEST(FailingHandler, NoOtherFrameOfTheChunkIsLostAndTheStreamStaysInStep) {
    PairedHandle bed;
    int samples = 0;
    ASSERT_TRUE(qelta_set_sample_callback(bed.handle, 0, 0, count_samples, &samples));
    const Bytes cut = one_sample_frame(2);
    const Bytes first_half(cut.begin(), cut.begin() + 10);
    const Bytes second_half(cut.begin() + 10, cut.end());

    // A sensor entry that does not decode, then a sample packet, the awaited response and the
    // start of another sample packet, all in one receive.
    bed.hub_sends(join({hub_frame(NOTE_SENSOR_ENTRY, {0x08}), one_sample_frame(1),
                        hub_frame(CMD_GET_CONFIG, {0x08, 0x05}), first_half}));
    Config config{};
    std::string printed = printed_by([&] { EXPECT_FALSE(qelta_get_config(bed.handle, &config)); });
    EXPECT_EQ(std::string(qelta_getlasterror()), "(unspecific)");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(bed.handle->channel.pending_total(), 0) << "the response was taken in";

    // The packet cut at the chunk's end is completed by the next receive.
    bed.hub_sends(second_half);
    printed = printed_by([&] { EXPECT_TRUE(qelta_poll(bed.handle, 0)) << qelta_getlasterror(); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(samples, 2);

    // The next call is answered at once rather than waiting for a response already taken.
    bed.hub_sends(hub_frame(CMD_GET_CONFIG, {0x08, 0x07}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(qelta_get_config(bed.handle, &config)) << qelta_getlasterror();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(config.f1, 7);
}

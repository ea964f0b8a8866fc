// Fuzz target: every handler of the response and notification tables on its own, given a
// frame of exactly the received length (so a read past its end is caught) and, for a get
// response, an output structure of exactly its size.
//
// Input: byte 0 is the code, byte 1 selects the table (bit 0: notification table) and whether
// a call awaits the code (bit 1); the rest is the payload. A code without a handler in the
// selected table moves on to the next handler, so every input reaches one.
#include "fuzz_support.h"
#include "link/frame_format.h"
#include "link/handler_tables.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

using namespace pelkqelta;
using pelkqelta::fuzz::fail;

namespace {

struct Entry {
    FrameHandler handler;
    uint8_t code;
    bool response;
};

std::vector<Entry> all_handlers() {
    std::vector<Entry> entries;
    for (size_t code = 0; code < ResponseTable.size(); ++code) {
        if (ResponseTable[code] != nullptr) {
            entries.push_back({ResponseTable[code], static_cast<uint8_t>(code), true});
        }
    }
    for (size_t code = 0; code < NotificationTable.size(); ++code) {
        if (NotificationTable[code] != nullptr) {
            entries.push_back({NotificationTable[code], static_cast<uint8_t>(code), false});
        }
    }
    if (entries.empty()) fail("no handlers");
    return entries;
}

// Position of an entry in the list: the response table first, then the notification table.
int order(bool response, uint8_t code) {
    return (response ? 0 : 256) + code;
}

const Entry& pick(const std::vector<Entry>& entries, uint8_t code, bool response) {
    for (const Entry& entry : entries) {
        if (order(entry.response, entry.code) >= order(response, code)) return entry;
    }
    return entries.front();
}

// Streams with a callback, one of each sample size, so the sample handler delivers: every
// sample byte is read, and a count reaching past the frame's end is caught.
void on_samples(void* user_data, const uint8_t* samples, uint32_t count) {
    const auto size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user_data));
    uint8_t sum = 0;
    for (uint64_t i = 0; i < uint64_t{count} * size; ++i)
        sum ^= samples[i];
    volatile uint8_t sink = sum;
    (void)sink;
}

void register_streams(TavroClient& client) {
    for (const auto& [kind, index] : {std::pair{0, 0}, {1, 0}, {4, 3}, {6, 3}}) {
        const uint32_t size = bytes_per_sample_of_kind(kind);
        client.set_sample_callback(kind, index, on_samples,
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(size)));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pelkqelta::fuzz::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<Entry> entries = all_handlers();
    // One client for the whole run: handlers read and write only its call state and routing.
    static pelkqelta::fuzz::PairedClient client;
    static const bool streams_registered = (register_streams(*client), true);
    (void)streams_registered;
    if (size < 2) return 0;
    const Entry& entry = pick(entries, data[0], (data[1] & 1) == 0);
    const bool awaited = (data[1] & 2) != 0;
    const size_t payload = size - 2 > kMaxPayloadSize ? kMaxPayloadSize : size - 2;

    const size_t length = kHeaderSize + payload;
    const std::unique_ptr<uint8_t[]> frame = std::make_unique<uint8_t[]>(length);
    build_frame_header(frame.get(), kResponseStart0, kResponseStart1, 0, entry.code, data + 2,
                       payload);
    std::memcpy(frame.get() + kHeaderSize, data + 2, payload);

    pelkqelta::fuzz::ReplyTarget target(entry.code);
    client->awaited_code = awaited ? entry.code : kNoCall;
    client->reply_target = target.address();
    client->reply_ok = false;
    const bool kept_going =
        entry.handler(client->channel, *client, frame.get(), static_cast<int32_t>(length));
    if ((!kept_going || !client->reply_ok) && !target.untouched()) {
        fail("a structure was written by a handler that did not succeed");
    }
    if (!awaited && !target.untouched()) fail("a structure was written with no call waiting");
    if (!entry.response && client->reply_ok) fail("a notification set the call's result");
    client->awaited_code = kNoCall;
    client->reply_target = nullptr;
    return 0;
}

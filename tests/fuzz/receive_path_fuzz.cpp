// Fuzz target: the whole receive path of a client. Requests of every code are pending and a
// get call is waiting; the input's bytes go through FrameChannel::feed in chunks of varying
// size, and each complete frame reaches its handler as it would in a real wait or poll.
//
// Input: byte 0 picks the code the waiting call claims (or none), byte 1 how many requests of
// each code are pending (1 to 4), byte 2 seeds the chunk sizes; the rest is the byte stream.
#include "fuzz_support.h"
#include "link/commands.h"

#include <array>

using namespace pelkqelta;
using pelkfuzz::fail;

namespace {

constexpr size_t kControlBytes = 3;

// Sends one request of `code` through its own sender, with a small payload where the command
// carries one.
bool send_one(FrameChannel& channel, uint8_t code) {
    static const uint8_t message[] = {0x08, 0x01, 0x10, 0x02};
    switch (code) {
    case CMD_GET_CONFIG:
        return channel.send_get_config();
    case CMD_SET_CONFIG:
        return channel.send_set_config(message, sizeof message);
    case CMD_GET_DSP_PARAMETERS:
        return channel.send_get_dsp_parameters();
    case CMD_SET_DSP_PARAMETERS:
        return channel.send_set_dsp_parameters(message, sizeof message);
    case CMD_SELECT_CHANNELS:
        return channel.send_select_channels(message, sizeof message);
    case CMD_START_STOP_STREAM:
        return channel.send_start_stop_stream(1);
    case CMD_HEARTBEAT:
        return channel.send_heartbeat();
    case CMD_SENSOR_CONTROL:
        return channel.send_sensor_control(message, sizeof message);
    case CMD_GET_DEVICE_INFO:
        return channel.send_get_device_info();
    case CMD_GET_SENSOR_INFO:
        return channel.send_get_sensor_info();
    case CMD_SET_FILTERBLOCK_SETTINGS:
        return channel.send_set_filterblock_settings(message, sizeof message);
    case CMD_GET_FILTERBLOCK_SETTINGS:
        return channel.send_get_filterblock_settings();
    case CMD_JUMP_TO_BOOTLOADER:
        return channel.send_jump_to_bootloader();
    case CMD_GET_LOSS_STATS:
        return channel.send_get_loss_stats();
    default:
        return false;
    }
}

// Chunk sizes: mostly small, sometimes large, sometimes a single byte.
class ChunkSizes {
  public:
    explicit ChunkSizes(uint8_t seed) : state(0x9E3779B9U ^ (seed * 0x01000193U)) {}
    size_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        switch (state & 3) {
        case 0:
            return 1;
        case 1:
            return 1 + (state >> 8) % 16;
        case 2:
            return 1 + (state >> 8) % 512;
        default:
            return 1 + (state >> 8) % 70000;
        }
    }

  private:
    uint32_t state;
};

void check_invariants(const FrameChannel& channel) {
    int32_t sum = 0;
    for (int code = 0; code < 256; ++code) {
        const int32_t count = channel.pending_for(static_cast<uint8_t>(code));
        if (count < 0) fail("negative pending count");
        sum += count;
    }
    if (sum != channel.pending_total()) fail("pending total differs from the sum of the counts");
    if (channel.receive_state() < 0 || channel.receive_state() > 65534) {
        fail("receive state outside the frame buffer");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pelkfuzz::silence_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 0;
    const uint8_t awaited = data[0] % (kRequestCodes.size() + 1) < kRequestCodes.size()
                                ? kRequestCodes[data[0] % (kRequestCodes.size() + 1)]
                                : 0;
    const bool call_waiting = awaited != 0;
    const int copies = 1 + data[1] % 4;
    ChunkSizes chunks(data[2]);
    data += kControlBytes;
    size -= kControlBytes;

    pelkfuzz::PairedClient client;
    FrameChannel& channel = client->channel;
    for (int copy = 0; copy < copies; ++copy) {
        for (const uint8_t code : kRequestCodes) {
            if (!send_one(channel, code)) fail("a request could not be sent");
        }
        client.drain();
    }
    for (const uint8_t code : kRequestCodes) {
        if (channel.pending_for(code) != copies) fail("a sender counted the wrong code");
    }

    // The waiting call, as the request cycle sets it up.
    pelkfuzz::ReplyTarget target(awaited);
    if (call_waiting) {
        client->awaited_code = awaited;
        client->reply_target = target.address();
        client->reply_ok = false;
    }

    // A failing handler drops the rest of its chunk; the next chunk is fed all the same, as the
    // next poll would.
    while (size > 0) {
        size_t take = chunks.next();
        if (take > size) take = size;
        channel.feed(data, static_cast<int32_t>(take));
        data += take;
        size -= take;
        check_invariants(channel);
    }
    // With one request per code the awaited response reaches its handler at most once, so a
    // structure written without a good result is the handler's fault.
    if (call_waiting && copies == 1 && !client->reply_ok && !target.untouched()) {
        fail("a get call's structure was written without a good reply");
    }
    if (!call_waiting && !target.untouched()) fail("a structure was written with no call waiting");
    client->awaited_code = kNoCall;
    client->reply_target = nullptr;
    return 0;
}

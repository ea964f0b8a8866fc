// Fuzz target: the whole receive path of a client. Requests of every code are pending and a
// get call is waiting; the input's bytes go through FrameChannel::feed in chunks of varying
// size, and each complete frame reaches its handler as it would in a real wait or poll.
//
// Four streams have callbacks; one of them re-registers itself and clears another stream from
// inside its callback, which the library allows.
//
// Input: byte 0 picks the code the waiting call claims (or none), byte 1 how many requests of
// each code are pending (1 to 4), byte 2 seeds the chunk sizes; the rest is the byte stream.
#include "fuzz_support.h"
#include "link/commands.h"
#include "link/frame_format.h"

#include <array>
#include <vector>

using namespace pelkqelta;
using pelkqelta::fuzz::fail;

namespace {

constexpr size_t kControlBytes = 3;

// Sends one request of `code` as its call would, with a small message where the command writes
// one and the on byte where it switches something on or off.
bool send_one(FrameChannel& channel, uint8_t code) {
    static const uint8_t message[] = {0x08, 0x01, 0x10, 0x02};
    static const uint8_t on = 1;
#define PELK_SEND_Read(code) channel.send_request(code, nullptr, 0)
#define PELK_SEND_Command(code) channel.send_request(code, nullptr, 0)
#define PELK_SEND_Write(code) channel.send_request(code, message, sizeof message)
#define PELK_SEND_Switch(code) channel.send_request(code, &on, 1)
#define PELK_SEND_ROW(name, row_code, text, reply, request, answer, kind, ...)                     \
    if (code == row_code) return PELK_SEND_##kind(row_code);
    PELKQELTA_REQUESTS(PELK_SEND_ROW)
#undef PELK_SEND_ROW
#undef PELK_SEND_Read
#undef PELK_SEND_Command
#undef PELK_SEND_Write
#undef PELK_SEND_Switch
    return false;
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

struct Streams {
    TavroClient* client = nullptr;
    uint32_t packets = 0;
};

struct Stream {
    int kind;
    int index;
    uint32_t bytes_per_sample;
};
constexpr std::array<Stream, 4> kStreams = {{{0, 0, 8}, {1, 0, 4}, {4, 3, 16}, {6, 3, 8}}};

// Reads every sample byte, so a count that reaches past the frame shows in the sanitizers.
uint8_t touch(const uint8_t* samples, uint32_t count, uint32_t bytes_per_sample) {
    uint8_t sum = 0;
    for (uint64_t i = 0; i < uint64_t{count} * bytes_per_sample; ++i)
        sum ^= samples[i];
    return sum;
}

template <size_t Stream>
void on_samples(void* user_data, const uint8_t* samples, uint32_t count) {
    auto& streams = *static_cast<Streams*>(user_data);
    constexpr uint32_t size = kStreams[Stream].bytes_per_sample;
    if (uint64_t{count} * size > kMaxPayloadSize - kRtpHeaderSize) {
        fail("more samples delivered than a frame can hold");
    }
    volatile uint8_t sink = touch(samples, count, size);
    (void)sink;
    ++streams.packets;
    if constexpr (Stream == 3) {
        // Replaces its own receiver while it runs, and drops and restores another stream.
        streams.client->set_sample_callback(kStreams[3].kind, kStreams[3].index, on_samples<3>,
                                            user_data);
        if (streams.packets % 2 == 0) {
            streams.client->clear_sample_callback(kStreams[0].kind, kStreams[0].index);
        } else {
            streams.client->set_sample_callback(kStreams[0].kind, kStreams[0].index, on_samples<0>,
                                                user_data);
        }
    }
}

// The channel after `copies` requests of every code went through their senders, for 1 to 4
// copies.
std::vector<FrameChannel> prepare_channels(TavroClient& client,
                                           pelkqelta::fuzz::PairedClient& pair) {
    std::vector<FrameChannel> channels;
    for (int copies = 1; copies <= 4; ++copies) {
        client.channel = FrameChannel(&client);
        for (int copy = 0; copy < copies; ++copy) {
            for (const uint8_t code : kRequestCodes) {
                if (!send_one(client.channel, code)) fail("a request could not be sent");
            }
            pair.drain();
        }
        for (const uint8_t code : kRequestCodes) {
            if (client.channel.pending_for(code) != copies) fail("a sender counted the wrong code");
        }
        channels.push_back(client.channel);
    }
    return channels;
}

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
    pelkqelta::fuzz::silence_standard_output();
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

    // One client for the whole run. Each input starts from the channel state the senders left
    // behind, taken once per number of copies: the same state as a fresh client that has just
    // sent them, without the system calls of sending.
    static pelkqelta::fuzz::PairedClient client;
    static const std::vector<FrameChannel> sent = prepare_channels(*client, client);
    client->channel = sent[static_cast<size_t>(copies - 1)];
    FrameChannel& channel = client->channel;

    Streams streams;
    streams.client = &*client;
    client->set_sample_callback(kStreams[0].kind, kStreams[0].index, on_samples<0>, &streams);
    client->set_sample_callback(kStreams[1].kind, kStreams[1].index, on_samples<1>, &streams);
    client->set_sample_callback(kStreams[2].kind, kStreams[2].index, on_samples<2>, &streams);
    client->set_sample_callback(kStreams[3].kind, kStreams[3].index, on_samples<3>, &streams);

    // The waiting call, as the request cycle sets it up.
    pelkqelta::fuzz::ReplyTarget target(awaited);
    if (call_waiting) {
        client->awaited_code = awaited;
        client->reply_target = target.address();
        client->reply_ok = false;
    }

    // A failing handler fails its feed but not the frames after it; the next chunk is fed all
    // the same, as the next poll would.
    while (size > 0) {
        size_t take = chunks.next();
        if (take > size) take = size;
        channel.feed(data, static_cast<int32_t>(take));
        data += take;
        size -= take;
    }
    check_invariants(channel);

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

// Sample frames fed straight to the frame channel in every chunking: a frame that lies whole in
// a chunk is dispatched where it lies, one cut by a chunk's end is completed in the frame buffer
// first, and both must come to the same deliveries, tracking state and output.
#include "stream_support.h"
#include "support/every_chunking.h"
#include "support/printed_by.h"

#include <string>
#include <vector>

using namespace pelkqelta::test;
using pelkqelta::NOTE_SAMPLES;

namespace {

struct Outcome {
    std::vector<std::pair<uint32_t, Bytes>> deliveries; // count and samples of each call
    std::string printed;
    bool fed = true;
    uint32_t next_sequence = 0;
    uint32_t next_timestamp = 0;
    int32_t pending = 0;

    bool operator==(const Outcome&) const = default;
};

struct Listener {
    std::vector<std::pair<uint32_t, Bytes>> deliveries;
};

void listen(void* data, const uint8_t* samples, uint32_t count) {
    static_cast<Listener*>(data)->deliveries.emplace_back(count,
                                                          Bytes(samples, samples + 8 * count));
}

// Stream (0, 0), SSRC 1, 8-byte samples, is registered; `pending` requests are sent first.
Outcome run(const Bytes& bytes, const std::vector<uint8_t>& pending,
            const std::vector<size_t>& cuts) {
    PairedClient paired;
    TavroClient& client = *paired.client;
    Listener listener;
    EXPECT_TRUE(qelta_set_sample_callback(&client, 0, 0, listen, &listener));
    for (const uint8_t code : pending)
        EXPECT_TRUE(client.channel.send_request(code, nullptr, 0));
    Outcome outcome;
    outcome.printed = printed_by([&] {
        for_each_piece(bytes.size(), cuts, [&](size_t at, size_t count) {
            outcome.fed =
                client.channel.feed(bytes.data() + at, static_cast<int32_t>(count)) && outcome.fed;
        });
    });
    outcome.deliveries = listener.deliveries;
    outcome.next_sequence = client.sources_by_ssrc.at(1)->next_sequence;
    outcome.next_timestamp = client.sources_by_ssrc.at(1)->next_timestamp;
    outcome.pending = client.channel.pending_total();
    return outcome;
}

TEST(SampleDispatch, SampleFramesInEveryChunking) {
    const Bytes first = samples_frame(1, counting_bytes(17), 7, 100);
    const Bytes last = samples_frame(1, counting_bytes(8, 50), 8, 102);
    const Bytes others = join({samples_frame(2, counting_bytes(8)),           // nobody's stream
                               samples_frame(0, counting_bytes(8)),           // below 1
                               samples_frame(29, counting_bytes(8)),          // above 28
                               samples_frame(0x01000001, counting_bytes(8)),  // SSRC 1 + 2^24
                               hub_frame(NOTE_SAMPLES, counting_bytes(11))}); // no RTP header
    const struct {
        const char* name;
        std::vector<uint8_t> pending;
        std::vector<std::pair<uint32_t, Bytes>> deliveries;
        std::string printed;
        uint32_t next_sequence;
        uint32_t next_timestamp;
    } cases[] = {
        {"every packet of the stream, and none of any other",
         {},
         {{2, counting_bytes(16)}, {1, counting_bytes(8, 50)}},
         "",
         9,
         103},
        // The code of sample frames is never requested; if it were, its frame is the response,
        // which has no handler, and not a packet.
        {"a pending request of the samples code takes the first frame as its response",
         {NOTE_SAMPLES},
         {{1, counting_bytes(8, 50)}},
         "Ignored unexpected response 15\n",
         9,
         103},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = join({first, others, last});
        const Outcome whole =
            expect_same_in_every_chunking(bytes.size(), [&](const std::vector<size_t>& cuts) {
                return run(bytes, c.pending, cuts);
            });
        EXPECT_TRUE(whole.fed);
        EXPECT_EQ(whole.deliveries, c.deliveries);
        EXPECT_EQ(whole.printed, c.printed);
        EXPECT_EQ(whole.next_sequence, c.next_sequence);
        EXPECT_EQ(whole.next_timestamp, c.next_timestamp);
        EXPECT_EQ(whole.pending, 0);
    }
}

} // namespace

// The routing state behind a handle: per-stream tracking, the refusal of values that name no
// stream or no callback, short packets, and the order in which a closing client releases its
// streams.
#include "stream_support.h"
#include "streaming/samples_note.h"

#include <climits>
#include <fcntl.h>
#include <memory>
#include <string>

using namespace pelkqelta::test;
using pelkqelta::handle_samples_note;
using pelkqelta::NOTE_SAMPLES;
using pelkqelta::route_sample_packet;
using pelkqelta::RtpSampleReceiver;
using pelkqelta::RtpSourceReceiver;

namespace {

// Keeps what the last delivery handed over.
class LastDelivery final : public RtpSampleReceiver {
  public:
    // Stores the pointer, not the bytes, so that tests can compare where the samples lie; it is
    // valid as long as the packet buffer.
    void deliver_samples(const uint8_t* samples, uint32_t count) override {
        ++calls;
        last_samples = samples;
        last_count = count;
    }
    int calls = 0;
    const uint8_t* last_samples = nullptr;
    uint32_t last_count = 0;
};

TEST(RtpSourceReceiver, TracksSequenceAndTimestampOfEachPacket) {
    const struct {
        uint16_t sequence;
        uint32_t timestamp;
        uint32_t length;
        uint32_t sample_size;
        uint32_t count;
        // Wider than the 16-bit field in the packet and not wrapped with it: 65535 is followed by
        // 65536.
        uint32_t next_sequence;
        // Timestamp plus sample count, modulo 2^32: 0xFFFFFFFF + 2 gives 1. With 25 bytes, 13 / 4
        // = 3 samples move 1000 to 1003; with 12 bytes there are none and it stays at 10.
        uint32_t next_timestamp;
    } cases[] = {
        {65535, 10, 12, 8, 0, 65536, 10}, {0, 0xFFFFFFFF, 12 + 8, 4, 2, 1, 1},
        {7, 1000, 25, 4, 3, 8, 1003},     {300, 0xFFFFFFF0, 12 + 64, 4, 16, 301, 0},
        {1, 5, 12 + 31, 16, 1, 2, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("sequence " + std::to_string(c.sequence) + ", length " +
                     std::to_string(c.length));
        LastDelivery receiver;
        RtpSourceReceiver source(&receiver, c.sample_size);
        const Bytes packet = rtp_packet(c.sequence, c.timestamp, 3, counting_bytes(c.length - 12));
        source.handle_packet(packet.data(), c.length);
        EXPECT_EQ(source.next_sequence, c.next_sequence);
        EXPECT_EQ(source.next_timestamp, c.next_timestamp);
        EXPECT_EQ(receiver.calls, 1);
        EXPECT_EQ(receiver.last_count, c.count);
        EXPECT_EQ(receiver.last_samples, packet.data() + 12);
    }
}

TEST(SampleRouting, SamplesNotePassesAPointerIntoTheFrame) {
    PairedClient paired;
    Recorder recorder;
    ASSERT_TRUE(qelta_set_sample_callback(paired.client, 2, 3, record_samples, &recorder));
    const Bytes frame = samples_frame(12, counting_bytes(88));
    ASSERT_EQ(frame.size(), 107U);
    // Called directly, without the socket, so that the frame's address is known and the delivered
    // pointer can be checked against it: 7 frame bytes plus 12 header bytes put the samples at 19.
    EXPECT_TRUE(handle_samples_note(paired.client->channel, *paired.client, frame.data(), 107));
    // SSRC 13 is stream (3, 0), which has no callback; its packet is dropped, yet the handler
    // still returns true.
    const Bytes unknown = samples_frame(13, counting_bytes(88));
    EXPECT_TRUE(handle_samples_note(paired.client->channel, *paired.client, unknown.data(), 107));
    ASSERT_EQ(recorder.deliveries.size(), 1U);
    EXPECT_EQ(recorder.deliveries[0].samples, frame.data() + 19);
    EXPECT_EQ(recorder.deliveries[0].count, 11U);
}

TEST(SampleRouting, PacketShorterThanItsHeaderIsNeitherReadNorDelivered) {
    PairedClient paired;
    TavroClient& client = *paired.client;
    Recorder recorder;
    ASSERT_TRUE(qelta_set_sample_callback(&client, 0, 0, record_samples, &recorder));
    // A packet of stream (0, 0) lies behind every short length, so reading past the length
    // finds a stream and a huge sample count; the exact copies make such a read an overflow.
    const Bytes frame = samples_frame(1, counting_bytes(64), 4, 4);
    const uint8_t* packet = frame.data() + 7;
    LastDelivery receiver;
    RtpSourceReceiver source(&receiver, 8);
    // Start values that the packet, with sequence 4, would not leave behind, so a tracking update
    // shows.
    source.next_sequence = 77;
    source.next_timestamp = 78;
    for (uint32_t length = 0; length < 12; ++length) {
        SCOPED_TRACE("packet of " + std::to_string(length) + " bytes");
        const auto exact = std::make_unique<uint8_t[]>(length);
        std::copy(packet, packet + length, exact.get());
        for (const uint8_t* bytes : {packet, static_cast<const uint8_t*>(exact.get())}) {
            source.handle_packet(bytes, length);
            route_sample_packet(client.sources_by_ssrc, bytes, length);
        }
        // The 7 bytes before the packet count towards the length the handler gets, so 7 to 18
        // leaves 0 to 11 bytes of packet.
        const auto frame_length = static_cast<int32_t>(7 + length);
        EXPECT_TRUE(handle_samples_note(client.channel, client, frame.data(), frame_length));
    }
    EXPECT_EQ(receiver.calls, 0);
    EXPECT_EQ(source.next_sequence, 77U);
    EXPECT_EQ(source.next_timestamp, 78U);
    EXPECT_TRUE(recorder.deliveries.empty());
    EXPECT_EQ(client.sources_by_ssrc.at(1)->next_sequence, 0U);
}

// Passed with the registrations that are to be refused, so a delivery through one of them fails
// the test.
void never_called(void*, const uint8_t*, uint32_t) {
    ADD_FAILURE() << "callback called";
}

TEST(SampleCallbacks, ValuesThatNameNoStreamChangeNothing) {
    const struct {
        int kind;
        int index;
        const char* text;
    } cases[] = {
        {7, 0, "stream kind 7 is outside 0..6"},
        {-1, 0, "stream kind -1 is outside 0..6"},
        {INT_MAX, INT_MAX, "stream kind 2147483647 is outside 0..6"},
        {INT_MIN, 0, "stream kind -2147483648 is outside 0..6"},
        {0, 4, "stream index 4 is outside 0..3"},   // slot 4 belongs to (1, 0)
        {6, 4, "stream index 4 is outside 0..3"},   // slot 28 lies past the table
        {1, -1, "stream index -1 is outside 0..3"}, // slot 3 belongs to (0, 3)
        {0, INT_MIN, "stream index -2147483648 is outside 0..3"},
    };
    PairedClient paired;
    TavroClient& client = *paired.client;
    Recorder neighbours[4];
    // Fills slots 4, 3, 27 and 0, which the bad pairs would reach or border, so a stray change
    // shows in the snapshot.
    ASSERT_TRUE(qelta_set_sample_callback(&client, 1, 0, record_samples, &neighbours[0]));
    ASSERT_TRUE(qelta_set_sample_callback(&client, 0, 3, record_samples, &neighbours[1]));
    ASSERT_TRUE(qelta_set_sample_callback(&client, 6, 3, record_samples, &neighbours[2]));
    ASSERT_TRUE(qelta_set_sample_callback(&client, 0, 0, record_samples, &neighbours[3]));
    const RoutingState before(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(qelta_set_sample_callback(&client, c.kind, c.index, never_called, nullptr));
        EXPECT_STREQ(qelta_getlasterror(), c.text);
        EXPECT_TRUE(RoutingState(client) == before);
        // Unlike setting, clearing a stream that does not exist succeeds and does nothing.
        EXPECT_TRUE(qelta_clear_sample_callback(&client, c.kind, c.index));
        EXPECT_TRUE(RoutingState(client) == before);
    }
    EXPECT_TRUE(routing_is_consistent(client));
}

TEST(SampleCallbacks, NullCallbackIsRefusedAndTheStreamKeepsItsCallback) {
    PairedClient paired;
    TavroClient& client = *paired.client;
    Recorder recorder;
    ASSERT_TRUE(qelta_set_sample_callback(&client, 4, 2, record_samples, &recorder));
    // Brings next_sequence to 42, so that a refused call which restarted tracking would be
    // noticed.
    ASSERT_TRUE(paired.deliver(samples_frame(19, counting_bytes(16), 41)));
    const RoutingState before(client);

    EXPECT_FALSE(qelta_set_sample_callback(&client, 4, 2, nullptr, &recorder));
    EXPECT_STREQ(
        qelta_getlasterror(),
        "sample callback is NULL; qelta_clear_sample_callback removes a stream's callback");
    EXPECT_TRUE(RoutingState(client) == before);
    // Stream (5, 0) has no callback yet; the refusal must not leave a half-made registration
    // there.
    EXPECT_FALSE(qelta_set_sample_callback(&client, 5, 0, nullptr, nullptr));
    EXPECT_TRUE(RoutingState(client) == before);

    ASSERT_TRUE(paired.deliver(samples_frame(19, counting_bytes(32), 42)));
    EXPECT_EQ(recorder.deliveries.size(), 2U);
    EXPECT_EQ(client.sources_by_ssrc.at(19)->next_sequence, 43U);
}

// Destructors of test receivers and sources note who went and whether the client's socket was
// still open at the time.
struct Release {
    std::string what;
    bool socket_open;
};
// Destructors take no arguments, so the log is global; entries stand in order of release.
std::vector<Release> releases;
int watched_descriptor = -1;

// fcntl with F_GETFD fails for a closed descriptor. It asks about the number, so no other
// descriptor may be opened between the close and the question.
bool watched_is_open() {
    return ::fcntl(watched_descriptor, F_GETFD) != -1;
}

class NotedReceiver final : public RtpSampleReceiver {
  public:
    explicit NotedReceiver(int slot_number) : slot(slot_number) {}
    // Runs when the last shared_ptr goes, which is the client's slot once the test has moved its
    // own pointer there.
    ~NotedReceiver() override {
        releases.push_back({"slot " + std::to_string(slot), watched_is_open()});
    }
    void deliver_samples(const uint8_t*, uint32_t) override {
        ADD_FAILURE() << "delivery during teardown";
    }
    int slot;
};

TEST(ClientTeardown, ReleasesSlotsFromLastToFirstThenTheSourcesThenTheSocket) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // PairedClient would not do here: its destructor calls qelta_close, and this test has to make
    // that call itself and look at the result.
    auto* client = new TavroClient(ends[0]);
    watched_descriptor = ends[0];
    for (int slot = 0; slot < pelkqelta::kStreamSlots; ++slot) {
        auto receiver = std::make_shared<NotedReceiver>(slot);
        const auto ssrc = static_cast<uint32_t>(slot + 1);
        // The custom deleter logs the release before it deletes the source. receiver.get() has to
        // be read here, before the shared pointer is moved into the slot and left null.
        client->sources_by_ssrc[ssrc] = std::shared_ptr<RtpSourceReceiver>(
            new RtpSourceReceiver(receiver.get(), 8), [](RtpSourceReceiver* source) {
                releases.push_back({"source", watched_is_open()});
                delete source;
            });
        client->receiver_slots[static_cast<size_t>(slot)] = std::move(receiver);
    }
    ASSERT_TRUE(routing_is_consistent(*client));
    qelta_close(client);

    ASSERT_EQ(releases.size(), 56U);
    for (size_t i = 0; i < releases.size(); ++i) {
        SCOPED_TRACE("release " + std::to_string(i));
        // Entries 0 to 27 are slots 27 down to 0, entries 28 to 55 the sources, whose own order is
        // left open. Each saw the socket open, so closing it comes last.
        EXPECT_EQ(releases[i].what, i < 28 ? "slot " + std::to_string(27 - i) : "source");
        EXPECT_TRUE(releases[i].socket_open);
    }
    EXPECT_FALSE(watched_is_open());
    ::close(ends[1]);
}

} // namespace

// What a Hub records for reconnect() (streaming, channel selection) when the call that made the
// request fails after sending it: the request is recorded before anything is thrown, so that
// the record follows what the hub was asked for, not how the answer fared.
#include "support/hub_process.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <pelkqelta.hpp>
#include <string>
#include <thread>
#include <vector>

using namespace pelkqelta;
using namespace std::chrono_literals;
using pelkqelta::test::HubProcess;

namespace {

using Clock = std::chrono::steady_clock;

struct CallableFault {};

ChannelSelection selection_of(StreamId stream) {
    ChannelSelection selection{};
    selection.entries_count = 1;
    selection.entries[0] = {static_cast<uint8_t>(stream.slot()), true, 0};
    return selection;
}

// Packets of 0:0 a hub delivers to `hub` within `limit`.
int packets_within(Hub& hub, std::chrono::milliseconds limit) {
    int packets = 0;
    hub.on_samples(StreamId(0, 0), [&packets](const SampleBlock&) { ++packets; });
    const auto deadline = Clock::now() + limit;
    while (packets == 0 && Clock::now() < deadline)
        hub.poll(20ms);
    hub.clear_samples(StreamId(0, 0));
    return packets;
}

struct RequestCase {
    const char* name;
    bool streaming_before;
    std::function<void(Hub&)> request;
    bool streaming_after;
    bool selected_after; // channel_selection() holds selection_of(StreamId(0, 0))
};

void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

const RequestCase kRequests[] = {
    {"Start", false, [](Hub& hub) { hub.start_streaming(); }, true, false},
    {"Stop", true, [](Hub& hub) { hub.stop_streaming(); }, false, false},
    {"Select", true, [](Hub& hub) { hub.select_channels(selection_of(StreamId(0, 0))); }, true,
     true},
};

class RequestWhileACallableThrows : public ::testing::TestWithParam<RequestCase> {};

// The hub streams 0:0 a packet a millisecond and answers 20 ms late, so packets arrive during
// every request's wait: those of a start as soon as it is sent, those of a stop or select from
// the socket, where they piled up meanwhile. The callable throws on the first; the request is
// acknowledged all the same, and the call rethrows the callable's exception.
TEST_P(RequestWhileACallableThrows, RecordsTheRequestThenRethrows) {
    const RequestCase& c = GetParam();
    HubProcess simulator({"-s", "0:0", "-r", "20000", "-p", "20", "--delay", "20"}, "127.133");
    Hub hub(simulator.host());
    if (c.streaming_before) {
        hub.start_streaming();
        std::this_thread::sleep_for(50ms); // packets pile up unread
    }
    hub.on_samples(StreamId(0, 0), [](const SampleBlock&) { throw CallableFault{}; });
    EXPECT_THROW(c.request(hub), CallableFault);
    EXPECT_EQ(hub.streaming(), c.streaming_after);
    ASSERT_EQ(hub.channel_selection().has_value(), c.selected_after);
    if (c.selected_after) {
        EXPECT_EQ(hub.channel_selection()->entries[0].f1, 0);
    }

    // A new connection gets what was asked for: streaming only when it is on.
    hub.clear_samples(StreamId(0, 0));
    hub.reconnect();
    EXPECT_EQ(packets_within(hub, c.streaming_after ? 5s : 200ms) > 0, c.streaming_after);
}

INSTANTIATE_TEST_SUITE_P(Hub, RequestWhileACallableThrows, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& param_info) {
                             return param_info.param.name;
                         });

// A malformed notification before each answer makes every request fail although the hub acted
// on it: it streams after the failed start and stops after the failed stop, and the record says
// so.
TEST(HubRecord, ARequestFailingOnAMalformedNotificationIsRecordedAsTheHubActedOnIt) {
    HubProcess simulator(
        {"-s", "0:0", "-r", "20000", "-p", "20", "--malformed-note", "sensor-entry"}, "127.133");
    Hub hub(simulator.host());
    for (const bool start : {true, false}) {
        SCOPED_TRACE(start ? "start" : "stop");
        try {
            start ? hub.start_streaming() : hub.stop_streaming();
            ADD_FAILURE() << "no exception";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), Error::Kind::failure) << error.what();
        }
        EXPECT_EQ(hub.streaming(), start);
        EXPECT_EQ(packets_within(hub, start ? 5s : 200ms) > 0, start);
    }
    EXPECT_THROW(hub.select_channels(selection_of(StreamId(0, 0))), Error);
    ASSERT_TRUE(hub.channel_selection().has_value());
    EXPECT_EQ(hub.channel_selection()->entries[0].f1, StreamId(0, 0).slot());
}

// A request refused before anything is sent records nothing: a selection of more entries than
// the library sends, and any request without a connection.
TEST(HubRecord, ARequestThatWasNeverSentRecordsNothing) {
    HubProcess simulator({}, "127.133");
    Hub hub(simulator.host());
    ChannelSelection too_many = selection_of(StreamId(0, 0));
    too_many.entries_count = 5;
    EXPECT_THROW(hub.select_channels(too_many), Error);
    EXPECT_FALSE(hub.channel_selection().has_value());

    hub.close();
    EXPECT_THROW(hub.start_streaming(), Error);
    EXPECT_THROW(hub.select_channels(selection_of(StreamId(0, 0))), Error);
    EXPECT_FALSE(hub.streaming());
    EXPECT_FALSE(hub.channel_selection().has_value());
}

} // namespace

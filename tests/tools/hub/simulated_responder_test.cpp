// The simulated hub answers every request of the command list, each with a response of its own
// code, and nothing else; acknowledged commands with a message store it.
#include "hub_state.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "simulated_responder.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace pelkqelta;
using namespace pelkqelta::hub;

namespace {

// Records what the responder does, split by kind so that a test can also show that something did
// not happen, such as a stream start after a refusal. Sequence numbers and event texts are
// dropped, so these tests say nothing about them.
struct Outlet final : ResponseOutlet {
    struct Response {
        uint8_t code;
        std::vector<uint8_t> payload;
    };
    std::vector<Response> responses;
    std::vector<bool> streams;
    std::vector<std::string> refused;

    void respond(uint8_t code, uint8_t, const uint8_t* payload, size_t length) override {
        // The payload is copied, so the record does not depend on the responder's buffer after the
        // call.
        responses.push_back({code, std::vector<uint8_t>(payload, payload + length)});
    }
    void stream(bool start) override { streams.push_back(start); }
    void bad_request(BadKind, const std::string& line) override { refused.push_back(line); }
    void event(const std::string&) override {}
};

std::vector<uint8_t> request(uint8_t code, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> frame(kHeaderSize);
    uint8_t sequence = 9;
    build_request_header(frame.data(), sequence, code, payload.data(), payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<Outlet::Response> answer(SimulatedResponder& responder,
                                     const std::vector<uint8_t>& frame, Outlet& out) {
    responder.answer(protocol::RequestFrame{frame.data(), frame.size(), true}, out);
    return out.responses;
}

} // namespace

TEST(SimulatedResponder, EveryListedRequestGetsOneResponseOfItsCode) {
    HubOptions options;
    HubState state(options);
    SimulatedResponder responder(options, state);
    // The outlet is new for each row but the hub state is shared, so a row runs on whatever the
    // requests before it left behind. Rows that are not requests are passed over.
    for (const CommandInfo& row : kCommands) {
        if (!row.request) continue;
        SCOPED_TRACE(row.name);
        Outlet out;
        // An empty message decodes (every member zero); the stream command needs its flag.
        const std::vector<uint8_t> payload =
            row.code == CMD_START_STOP_STREAM ? std::vector<uint8_t>{1} : std::vector<uint8_t>{};
        const auto responses = answer(responder, request(row.code, payload), out);
        ASSERT_EQ(responses.size(), 1U);
        EXPECT_EQ(responses[0].code, row.code);
        EXPECT_TRUE(out.refused.empty());
        // Reply kinds other than these three are checked only for their number and code.
        if (row.reply == ReplyKind::Ack) {
            EXPECT_EQ(responses[0].payload, std::vector<uint8_t>{kAcknowledged});
        } else if (row.reply == ReplyKind::Empty) {
            EXPECT_TRUE(responses[0].payload.empty());
        } else if (row.reply == ReplyKind::Record) {
            EXPECT_EQ(responses[0].payload.size(), kDeviceInfoSize);
        }
    }
}

TEST(SimulatedResponder, CodesOutsideTheListAndUndecodablePayloadsAreRefused) {
    HubOptions options;
    HubState state(options);
    SimulatedResponder responder(options, state);
    // An unknown code gets no response at all, only a refusal line. The undecodable payload
    // further down differs: its command is known, so it is answered, with 0x15 in place of
    // kAcknowledged.
    for (const uint8_t code : {uint8_t{0x00}, uint8_t{0x15}, uint8_t{0x42}, uint8_t{0xFF}}) {
        Outlet out;
        EXPECT_TRUE(answer(responder, request(code), out).empty()) << int{code};
        ASSERT_EQ(out.refused.size(), 1U);
        EXPECT_NE(out.refused[0].find("unknown command"), std::string::npos);
    }
    // A set whose payload is a field key without its value: refused, and nothing stored.
    Outlet out;
    const auto responses = answer(responder, request(CMD_SET_CONFIG, {0x08}), out);
    ASSERT_EQ(responses.size(), 1U);
    EXPECT_EQ(responses[0].payload, std::vector<uint8_t>{0x15});
    uint8_t config[kMaxMessageEncoding];
    size_t length = 0;
    ASSERT_TRUE(state.encode_reply(CMD_GET_CONFIG, config, length));
    // The encoded length stands in for the stored values: a non-empty reply shows that the failed
    // set did not leave an empty configuration behind.
    EXPECT_NE(length, 0U) << "the configuration kept its values";
}

TEST(SimulatedResponder, StreamCommandStartsAndStopsAndRefusalChangesNothing) {
    HubOptions options;
    HubState state(options);
    SimulatedResponder responder(options, state);
    Outlet out;
    answer(responder, request(CMD_START_STOP_STREAM, {1}), out);
    answer(responder, request(CMD_START_STOP_STREAM, {0}), out);
    EXPECT_EQ(out.streams, (std::vector<bool>{true, false}));

    // The flag is changed after the responder was built and is expected to take effect, so the
    // responder has to work on this very object and not on a copy. The options must therefore
    // outlive it.
    options.refuse = true;
    Outlet refused;
    const auto responses = answer(responder, request(CMD_START_STOP_STREAM, {1}), refused);
    ASSERT_EQ(responses.size(), 1U);
    EXPECT_EQ(responses[0].payload, std::vector<uint8_t>{0x15});
    // The refusal has to be decided before the stream is touched; a start followed by a 0x15
    // answer would fail here.
    EXPECT_TRUE(refused.streams.empty());
}

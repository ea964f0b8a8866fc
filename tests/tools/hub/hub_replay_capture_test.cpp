// qelta-hub --replay on captures as the field leaves them: each flaw is left out with one
// warning that says what and where, and the rest is served; --strict refuses the same files;
// --connection picks one connection of several; options of the simulated state are refused.
#include "capture_fixtures.h"
#include "link/commands.h"
#include "replay_fixtures.h"
#include "support/child_process.h"
#include "support/hub_process.h"
#include "support/raw_client.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

using namespace pelkqelta::test::replay;
using pelkqelta::test::hub_frame;
using pelkqelta::test::HubProcess;
using pelkqelta::test::join;
using pelkqelta::test::Outcome;
using pelkqelta::test::RawClient;
using pelkqelta::test::rtp_packet;
using pelkqelta::test::run_hub_to_exit;

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

const Bytes kHeartbeatAnswer = hub_frame(pelkqelta::CMD_HEARTBEAT);
const Bytes kSamples =
    hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(0, 0, 1, samples_for(1, 0, 40)));

// A heartbeat asked and answered at `time`.
void heartbeat(Events& events, uint64_t time) {
    exchange(events, time, request(pelkqelta::CMD_HEARTBEAT), kHeartbeatAnswer);
}

// Reads the file whole. One that cannot be opened gives an empty vector, not an error.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The replay answers a heartbeat with the recorded answer.
void expect_serves_a_heartbeat(const HubProcess& hub) {
    RawClient client(hub.host());
    client.send_request(pelkqelta::CMD_HEARTBEAT);
    const auto answer = client.next_frame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, kHeartbeatAnswer);
}

} // namespace

// Each case is written as a capture and given to two hubs in turn: a tolerant one, which must warn
// once and still answer a heartbeat, and a strict one, which must exit with the problem named.
// That is why each case also records an intact heartbeat next to its flaw.
TEST(HubReplayCapture, EachFlawIsLeftOutWithOneWarningOrRefusedWhenStrict) {
    // Connections are numbered from 1 in file order, and the client port follows the number: 40001
    // here, 40002 for the second connection in the HTTP case.
    const std::string where = "connection 1 (from 127.150.1.1:40001): ";
    struct Case {
        const char* name;
        std::vector<Events> connections;
        std::string warning; // after "qelta-hub: replay: FILE: "
        std::string strict;  // the refusal with --strict; empty: served all the same
        size_t cut = 0;      // bytes cut off the end of the file
    };
    std::vector<Case> cases;
    {
        // The heartbeat answer fills offsets 0 to 6, so the broken frame starts at 7. Just 30 of
        // its 59 bytes follow, and the recording ends there.
        Events e;
        heartbeat(e, kStart);
        e.push_back({Direction::from_hub, kStart + 2 * kMs,
                     Bytes(kSamples.begin(), kSamples.begin() + 30)});
        cases.push_back({"a recording stopped inside a frame",
                         {e},
                         where + "the hub's bytes end inside a frame that starts at offset 7 (30 "
                                 "of its 59 bytes); left out",
                         "the hub's bytes end inside a frame that starts at offset 7"});
    }
    {
        // The last 25 bytes of a 59-byte frame start at its byte 34, past the framing and RTP
        // header, so no frame can begin at offset 0. The range in the warning excludes its end: 0
        // to 25 is 25 bytes, and the heartbeat answer starts at 25.
        Events e{{Direction::from_hub, kStart, Bytes(kSamples.end() - 25, kSamples.end())}};
        heartbeat(e, kStart + kMs);
        cases.push_back({"a capture started while the hub streamed",
                         {e},
                         where + "the hub's bytes 0 to 25 are no hub frame; skipped",
                         "the hub's bytes at offset 0 start no hub frame"});
    }
    {
        // Intact frames stand on both sides of the stray bytes, so the reader has to find its
        // place again: 7 bytes of answer, then 5 stray ones at offsets 7 to 11, then the next
        // answer at 12.
        Events e;
        heartbeat(e, kStart);
        e.push_back({Direction::from_hub, kStart + kMs, {1, 2, 3, 4, 5}});
        heartbeat(e, kStart + 2 * kMs);
        cases.push_back({"five stray bytes from the hub",
                         {e},
                         where + "the hub's bytes 7 to 12 are no hub frame; skipped",
                         "the hub's bytes at offset 7 start no hub frame"});
    }
    {
        // The HTTP exchange is a connection of its own, so it is dropped as a whole and the good
        // one is served. The request is 18 bytes with its two line ends and the answer 12, as the
        // warning counts them.
        Events good, http;
        heartbeat(good, kStart);
        const std::string asked = "GET / HTTP/1.1\r\n\r\n", answer = "HTTP/1.1 400";
        http.push_back({Direction::to_hub, kStart + 5 * kMs, Bytes(asked.begin(), asked.end())});
        http.push_back(
            {Direction::from_hub, kStart + 6 * kMs, Bytes(answer.begin(), answer.end())});
        cases.push_back({"an HTTP exchange on the port",
                         {good, http},
                         "connection 2 (from 127.150.1.1:40002): 18 bytes from the client and 12 "
                         "from the hub hold no frame of this protocol; connection skipped",
                         "connection 2 (from 127.150.1.1:40002): the client's bytes at offset 0 "
                         "are no request frame"});
    }
    {
        // The empty connection comes first and so takes number 1. Having no bytes, it holds
        // nothing damaged, and strict mode accepts the file.
        Events good;
        heartbeat(good, kStart);
        cases.push_back({"a port scan's probe",
                         {{}, good},
                         where + "no bytes in either direction; connection skipped",
                         ""});
    }
    {
        // Both messages stay empty here because they quote byte positions that are known only once
        // the file is written; the loop below fills them in.
        Events good;
        heartbeat(good, kStart);
        cases.push_back({"a file cut one byte short", {good}, "", "", 1});
    }
    int address = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temporary_path(".pcapng");
        write_connections(path, c.connections);
        std::string warning = c.warning, strict = c.strict;
        if (c.cut != 0) {
            // The length must be read before the cut, which removes part of it. Its two low bytes
            // are enough for a block shorter than 65536 bytes. If a file of 1000 bytes ends in a
            // block of 100, that block starts at byte 900, and after the cut 99 bytes of it
            // remain.
            Bytes whole = file_bytes(path);
            // The last block of the pcapng file ends with its own length.
            const size_t last_block =
                whole.size() - (whole[whole.size() - 4] | size_t{whole[whole.size() - 3]} << 8);
            whole.resize(whole.size() - c.cut);
            warning = "file cut short: the last " + std::to_string(whole.size() - last_block) +
                      " bytes, from byte " + std::to_string(last_block) +
                      ", are an incomplete block; left out";
            strict = "truncated block at byte " + std::to_string(last_block);
            // The stream is a temporary, so the shortened file is flushed and closed at the end of
            // this statement, before a hub opens it.
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(whole.data()),
                       static_cast<std::streamsize>(whole.size()));
        }
        {
            HubProcess hub("127.150.2." + std::to_string(address++), {"--replay", path});
            const std::string log = hub.log();
            EXPECT_NE(log.find("qelta-hub: replay: " + path + ": " + warning), std::string::npos)
                << log;
            // Counts the bare prefix, without file name or text, so a second warning of any other
            // kind fails the case too.
            EXPECT_EQ(count_of(log, "qelta-hub: replay: "), 1U) << log;
            expect_serves_a_heartbeat(hub);
        }
        const std::string strict_address = "127.150.3." + std::to_string(address);
        // An empty refusal means that strict mode has nothing to object to: the hub must start,
        // log no replay warning at all and serve as before.
        if (strict.empty()) {
            HubProcess hub(strict_address, {"--replay", path, "--strict"});
            EXPECT_EQ(hub.log().find("qelta-hub: replay: "), std::string::npos) << hub.log();
            expect_serves_a_heartbeat(hub);
        } else {
            const Outcome refused = run_hub_to_exit({strict_address, "--replay", path, "--strict"});
            // A file that cannot be replayed gives status 1; wrong options give 2, as the usage
            // test below expects.
            EXPECT_EQ(refused.status, 1);
            EXPECT_NE(refused.err.find("qelta-hub: cannot replay " + path + ": "),
                      std::string::npos)
                << refused.err;
            EXPECT_NE(refused.err.find(strict), std::string::npos) << refused.err;
        }
        std::remove(path.c_str());
    }
}

TEST(HubReplayCapture, ConnectionOptionReplaysOneConnectionOfSeveral) {
    std::vector<Events> connections(2);
    for (uint32_t n = 0; n < 2; ++n) {
        exchange(connections[n], kStart + n * 10 * kMs, request(pelkqelta::CMD_GET_CONFIG),
                 hub_frame(pelkqelta::CMD_GET_CONFIG,
                           encoded_config(n + 1, n == 0 ? "first" : "second")));
    }
    const std::string path = temporary_path(".pcapng");
    write_connections(path, connections);

    const auto first_answer = [](const HubProcess& hub) {
        RawClient client(hub.host());
        client.send_request(pelkqelta::CMD_GET_CONFIG);
        return client.next_frame().value_or(Bytes{});
    };
    {
        HubProcess all("127.150.4.1", {"--replay", path});
        EXPECT_EQ(first_answer(all),
                  hub_frame(pelkqelta::CMD_GET_CONFIG, encoded_config(1, "first")));
    }
    {
        HubProcess second("127.150.4.2", {"--replay", path, "--connection", "2"});
        EXPECT_EQ(first_answer(second),
                  hub_frame(pelkqelta::CMD_GET_CONFIG, encoded_config(2, "second")));
    }
    const Outcome none = run_hub_to_exit({"127.150.4.3", "--replay", path, "--connection", "3"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find(path + ": there is no connection 3: the file holds 2"),
              std::string::npos)
        << none.err;
    std::remove(path.c_str());
}

// Sample packets of several connections are joined into one stream, which the client cannot
// tell from one session; the hub says so once, naming them and --connection.
TEST(HubReplayCapture, JoiningTheSamplesOfSeveralConnectionsIsWarnedOnce) {
    const auto name = [](int number) {
        return "connection " + std::to_string(number) + " (from 127.150.1.1:4000" +
               std::to_string(number) + ")";
    };
    struct Case {
        std::vector<bool> streams; // per connection: whether it recorded sample packets
        std::vector<std::string> options;
        std::string warning; // "" for none
    };
    const Case cases[] = {
        {{true, false, true},
         {},
         name(1) + " and " + name(3) +
             " recorded sample packets; they are replayed one after the other as one stream; "
             "give --connection N to replay one connection alone"},
        {{true, true, true}, {}, name(1) + ", " + name(2) + " and " + name(3) + " recorded"},
        {{true, false, true}, {"--connection", "3"}, ""},
        {{false, true}, {}, ""},
    };
    int address = 1;
    for (const Case& c : cases) {
        std::vector<Events> connections(c.streams.size());
        for (size_t n = 0; n < c.streams.size(); ++n) {
            const uint64_t at = kStart + n * 100 * kMs;
            heartbeat(connections[n], at);
            if (c.streams[n]) connections[n].push_back({Direction::from_hub, at + kMs, kSamples});
        }
        const std::string path = temporary_path(".pcapng");
        write_connections(path, connections);
        std::vector<std::string> options = {"--replay", path};
        options.insert(options.end(), c.options.begin(), c.options.end());
        HubProcess hub("127.175.5." + std::to_string(address++), options);
        expect_serves_a_heartbeat(hub);
        const std::string log = hub.log();
        if (c.warning.empty()) {
            EXPECT_EQ(count_of(log, "recorded sample packets"), 0U) << log;
        } else {
            EXPECT_EQ(count_of(log, "qelta-hub: replay: " + path + ": " + c.warning), 1U) << log;
            EXPECT_EQ(count_of(log, "recorded sample packets"), 1U) << log;
        }
        std::remove(path.c_str());
    }
}

TEST(HubReplayCapture, OptionsThatDoNotApplyAreUsageErrors) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const std::string path = temporary_path(".pcapng"); // never read: the options are refused
    const Case cases[] = {
        {{"--replay", path, "-s", "4:0", "--refuse"}, "does not apply to --replay"},
        {{"--replay", path, "--rate", "100"}, "--rate: does not apply to --replay"},
        {{"--replay", path, "--samples", "10"}, "--samples: does not apply to --replay"},
        {{"--replay", path, "--first-sequence", "4"}, "does not apply to --replay"},
        {{"--strict"}, "--strict: needs --replay FILE"},
        {{"--connection", "2"}, "--connection: needs --replay FILE"},
        {{"--replay", path, "--connection", "0"}, "--connection"},
        {{"--replay", path, "--clock-ppm", "100"}, "--clock-ppm: does not apply to --replay"},
        {{"--replay", path, "--drop-every", "3"}, "--drop-every: does not apply to --replay"},
        // The sample clock's own checks.
        {{"--burst-hold", "50"}, "--burst-hold: needs --burst-every MS"},
        {{"--burst-every", "100", "--burst-hold", "100"}, "must be shorter than --burst-every"},
        {{"--clock-ppm", "nan"}, "is not a number"},
        {{"--clock-ppm", "20000"}, "--clock-ppm"},
        {{"--restart-after", "0"}, "--restart-after"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"127.150.5.1"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(c.options.back());
        const Outcome result = run_hub_to_exit(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("listening"), std::string::npos);
    }
}

TEST(HubReplayCapture, AnIpv6CaptureReplays) {
    // One session over IPv6 and, beside it, a connection that sent only text.
    pelkqelta::test::capture::SessionBuilder session, foreign(2000, 6000, 40002);
    session.handshake(kStart);
    session.data(Direction::to_hub, request(pelkqelta::CMD_HEARTBEAT), kStart + kMs);
    session.data(Direction::from_hub, kHeartbeatAnswer, kStart + 2 * kMs);
    foreign.handshake(kStart + 3 * kMs);
    foreign.data(Direction::to_hub, {'h', 'e', 'l', 'l', 'o'}, kStart + 4 * kMs);
    std::vector<pelkqelta::test::capture::Packet> packets = session.packets;
    packets.insert(packets.end(), foreign.packets.begin(), foreign.packets.end());
    for (pelkqelta::test::capture::Packet& p : packets)
        p.ip = pelkqelta::test::capture::as_ipv6(p.ip);
    const std::string path = temporary_path(".pcap");
    pelkqelta::test::capture::write_file(
        path, pelkqelta::test::capture::pcap_file(packets, pelkqelta::test::capture::Link::ethernet,
                                                  false, true));

    HubProcess hub("127.150.6.1", {"--replay", path});
    EXPECT_NE(hub.log().find("connection 2 (from [fd00::1]:40002): 5 bytes from the client and 0 "
                             "from the hub hold no frame of this protocol; connection skipped"),
              std::string::npos)
        << hub.log();
    expect_serves_a_heartbeat(hub);
    std::remove(path.c_str());
}

// A recorded stream of headers six bytes apart, each claiming the longest frame with a wrong
// check value: every one is judged and skipped. Loading costs time in proportion to the file,
// not to the lengths claimed (a megabyte of this once took twenty seconds), and the recording's
// real frames are still served.
TEST(HubReplayCapture, HeadersEveryFewBytesClaimingLongFramesLoadInLinearTime) {
    const Bytes header = {0x55, 0x10, 0x00, 0x02, 0xFF, 0xFF};
    Bytes hostile;
    while (hostile.size() < (1U << 20))
        hostile.insert(hostile.end(), header.begin(), header.end());
    Events events;
    heartbeat(events, kStart);
    events.push_back({Direction::from_hub, kStart + 5 * kMs, hostile});
    const std::string path = temporary_path(".pcapng");
    write_capture(path, events);

    const auto began = Clock::now();
    {
        HubProcess hub("127.174.9.1", {"--replay", path});
        EXPECT_LT(Clock::now() - began, 5s);
        expect_serves_a_heartbeat(hub);
    }
    std::remove(path.c_str());
}

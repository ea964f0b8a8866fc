// qelta-hub --replay: a recorded session, written with the capture writer, replayed to the
// library gives back the recorded responses and sample bytes, at the recorded pace (scaled, and
// looped when asked); a code never recorded goes unanswered with a log line; a damaged or
// foreign file is refused before anything is served.
#include "capture_file.h"
#include "hub_messages.pb.h"
#include "link/commands.h"
#include "link/frame_format.h"
#include "open_handle.h"
#include "pelkqelta.h"
#include "replay_fixtures.h"
#include "support/child_process.h"
#include "support/hub_frames.h"
#include "support/hub_process.h"
#include "support/raw_client.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <pb_encode.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::test;
using namespace pelkqelta::test::replay;
using pelkqelta::test::hub::Handle;

namespace {

std::string last_error() {
    return qelta_getlasterror();
}

} // namespace

TEST(HubReplay, RecordedResponsesAndSampleBytesComeBack) {
    const Bytes config = encoded_config(7, "recorded");
    // The pattern steps by 3 and wraps at 256 (index 84 gives 253, index 85 gives 0). No value
    // repeats within 92 bytes, so a shifted or swapped byte shows in the comparison.
    Bytes record(92);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 3 + 1);
    std::vector<Event> events;
    exchange(events, kStart + 1 * kMs, request(pelkqelta::CMD_GET_CONFIG),
             hub_frame(pelkqelta::CMD_GET_CONFIG, config));
    exchange(events, kStart + 2 * kMs, request(pelkqelta::CMD_GET_DEVICE_INFO),
             hub_frame(pelkqelta::CMD_GET_DEVICE_INFO, record));
    // The first set accepted, the second refused: the refusal is then repeated.
    exchange(events, kStart + 3 * kMs, request(pelkqelta::CMD_SET_CONFIG, config),
             hub_frame(pelkqelta::CMD_SET_CONFIG, {0x06}));
    exchange(events, kStart + 4 * kMs, request(pelkqelta::CMD_SET_CONFIG, config),
             hub_frame(pelkqelta::CMD_SET_CONFIG, {0x15}));
    exchange(events, kStart + 5 * kMs, request(pelkqelta::CMD_HEARTBEAT),
             hub_frame(pelkqelta::CMD_HEARTBEAT));
    exchange(events, kStart + 10 * kMs, request(pelkqelta::CMD_START_STOP_STREAM, {0x01}),
             hub_frame(pelkqelta::CMD_START_STOP_STREAM, {0x06}));
    // Streams 0:0 (SSRC 1, 8-byte samples) and 4:1 (SSRC 18, 16-byte samples), with a sensor
    // entry between them that is not replayed.
    Bytes expected_00, expected_41;
    // Packets at 12, 17, ... 57 ms, between the start at 10 and the stop at 70. Each brings three
    // samples (24 bytes) for 0:0 and two (32 bytes) for 4:1, and the second argument of rtp_packet
    // advances by those sample counts.
    for (int k = 0; k < 10; ++k) {
        const uint64_t at = kStart + (12 + 5 * static_cast<uint64_t>(k)) * kMs;
        const Bytes a = samples_for(1, k, 8 * 3);
        const Bytes b = samples_for(18, k, 16 * 2);
        expected_00.insert(expected_00.end(), a.begin(), a.end());
        expected_41.insert(expected_41.end(), b.begin(), b.end());
        // The three frames form one event, so the replay must pick the sample frames out of the
        // middle of a recorded piece and drop the sensor entry.
        events.push_back({Direction::from_hub, at,
                          join({hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(k, 3 * k, 1, a)),
                                hub_frame(pelkqelta::NOTE_SENSOR_ENTRY, {0x08, 0x01}),
                                hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(k, 2 * k, 18, b))})});
    }
    exchange(events, kStart + 70 * kMs, request(pelkqelta::CMD_START_STOP_STREAM, {0x00}),
             hub_frame(pelkqelta::CMD_START_STOP_STREAM, {0x06}));
    const std::string path = temporary_path(".pcapng");
    write_capture(path, events);

    HubProcess hub("127.71.1.1", {"--replay", path});
    // The clients come one after the other, since the Handle ends with each pass. The second
    // expects the first recorded set response again, so the place in the recorded responses must
    // not carry over between connections.
    for (int client = 0; client < 2; ++client) {
        SCOPED_TRACE(client == 0 ? "first client" : "second client, from the start again");
        Handle handle(hub.host());
        Config got{};
        ASSERT_TRUE(qelta_get_config(handle.client, &got)) << last_error();
        EXPECT_EQ(got.f1, 7U);
        EXPECT_STREQ(got.f6, "recorded");
        DeviceInfo info{};
        ASSERT_TRUE(qelta_get_device_info(handle.client, &info)) << last_error();
        EXPECT_EQ(std::memcmp(&info, record.data(), sizeof info), 0);
        // Sets the configuration just read, unchanged, so the second client still finds the
        // recorded values. The three calls meet two recorded responses: accepted, refused, then
        // the refusal once more.
        EXPECT_TRUE(qelta_set_config(handle.client, &got)) << last_error();
        EXPECT_FALSE(qelta_set_config(handle.client, &got));
        EXPECT_FALSE(qelta_set_config(handle.client, &got)) << "the last response repeats";
        EXPECT_TRUE(qelta_send_heartbeat(handle.client));

        Collected s00, s41;
        // Must be set before packets arrive: the callback is told a number of samples, and this
        // turns it into bytes. For s00 the default fits its 8-byte samples.
        s41.sample_size = 16;
        ASSERT_TRUE(qelta_set_sample_callback(handle.client, 0, 0, &Collected::receive, &s00));
        ASSERT_TRUE(qelta_set_sample_callback(handle.client, 4, 1, &Collected::receive, &s41));
        ASSERT_TRUE(qelta_start_stop_stream(handle.client, 1)) << last_error();
        EXPECT_TRUE(poll_until(handle.client, [&] { return s00.packets + s41.packets >= 20; }))
            << last_error();
        EXPECT_TRUE(qelta_start_stop_stream(handle.client, 0)) << last_error();
        // Gives surplus packets time to arrive, so that the exact counts below also show that
        // nothing was sent twice.
        ASSERT_TRUE(qelta_poll(handle.client, 100)) << last_error();
        EXPECT_EQ(s00.packets, 10);
        EXPECT_EQ(s41.packets, 10);
        EXPECT_EQ(s00.bytes, expected_00);
        EXPECT_EQ(s41.bytes, expected_41);
    }

    // A code never recorded is not answered, and says so in the log; the next request is.
    RawClient raw(hub.host());
    // Both requests are sent before a reply is read. The first frame to come back then shows
    // whether the unrecorded command was passed over or blocked the one behind it.
    raw.send_request(pelkqelta::CMD_GET_LOSS_STATS);
    raw.send_request(pelkqelta::CMD_HEARTBEAT);
    const auto answer = raw.next_frame();
    ASSERT_TRUE(answer.has_value());
    // Byte 3 of a frame holds its command code.
    EXPECT_EQ((*answer)[3], pelkqelta::CMD_HEARTBEAT);
    // Waits for the line, as the hub is a process of its own and its log need not be complete when
    // the reply arrives.
    EXPECT_TRUE(hub.wait_for_log("command FE was never answered in the recording")) << hub.log();
    std::remove(path.c_str());
}

TEST(HubReplay, PacketsFollowTheRecordedPaceScaledAndLooped) {
    // Eleven packets of stream 0:0, 100 ms apart: one second from the first to the last.
    std::vector<Event> events;
    exchange(events, kStart, request(pelkqelta::CMD_START_STOP_STREAM, {0x01}),
             hub_frame(pelkqelta::CMD_START_STOP_STREAM, {0x06}));
    Bytes recorded;
    for (int k = 0; k <= 10; ++k) {
        const Bytes samples = samples_for(1, k, 8);
        recorded.insert(recorded.end(), samples.begin(), samples.end());
        // The first packet is due 100 ms after the start command and the last 1100 ms after it.
        events.push_back({Direction::from_hub, kStart + 100 * kMs * static_cast<uint64_t>(k + 1),
                          hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(k, k, 1, samples))});
    }
    const std::string path = temporary_path(".pcapng");
    write_capture(path, events);

    // The lower limits catch a replay that runs ahead of its pace, the upper ones a replay that
    // ignores the speed. At speed 20 one pass takes 1100 / 20 = 55 ms, so three take about 165 ms
    // against a limit of 150 ms.
    struct Case {
        std::vector<std::string> options;
        int packets;                     // to wait for
        std::chrono::milliseconds least; // from the start to the last of them
        std::chrono::milliseconds most;
    };
    const Case cases[] = {
        {{}, 11, 1000ms, 3000ms},
        {{"--replay-speed", "10"}, 11, 100ms, 700ms},
        {{"--replay-speed", "20", "--replay-loop"}, 33, 150ms, 2000ms},
    };
    int address = 10;
    for (const Case& c : cases) {
        std::vector<std::string> options = {"--replay", path};
        options.insert(options.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(options.back());
        HubProcess hub("127.71.1." + std::to_string(address++), options);
        Handle handle(hub.host());
        Collected got;
        ASSERT_TRUE(qelta_set_sample_callback(handle.client, 0, 0, &Collected::receive, &got));
        // Taken before the start command is sent, so the measured time includes its round trip and
        // cannot come out shorter than the replay itself.
        const auto start = Clock::now();
        ASSERT_TRUE(qelta_start_stop_stream(handle.client, 1)) << last_error();
        EXPECT_TRUE(poll_until(handle.client, [&] { return got.packets >= c.packets; }));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.least - 20ms);
        EXPECT_LE(took, c.most);
        Bytes expected;
        // One round for 11 packets, three for 33. A loop that lost, repeated or reordered packets
        // at the seam between passes would differ from the recording put end to end.
        for (int round = 0; round < c.packets / 11; ++round)
            expected.insert(expected.end(), recorded.begin(), recorded.end());
        // With a loop more may have come in the same poll.
        ASSERT_GE(got.bytes.size(), expected.size());
        // Only shortens, as the check above ensures at least this many bytes; it would otherwise
        // fill up with zeros.
        got.bytes.resize(expected.size());
        EXPECT_EQ(got.bytes, expected);
        // Without a loop nothing follows the last packet.
        if (c.packets == 11) {
            ASSERT_TRUE(qelta_poll(handle.client, 300));
            EXPECT_EQ(got.packets, 11);
        }
    }
    std::remove(path.c_str());
}

// A packet recorded months after the start and replayed slowed down stays that far away: its due
// time is not to overflow into the past and go out at once. The packet recorded with the start
// command shows that the replay runs.
TEST(HubReplay, PacketFarLaterAndSlowedDownIsNotSentEarly) {
    // At speed 0.001 the 200 days become 200,000 days. In nanoseconds that is about 1.7e19, more
    // than the 9.2e18 a signed 64-bit number can hold.
    constexpr uint64_t kDay = 86400ULL * 1000 * kMs;
    std::vector<Event> events;
    exchange(events, kStart, request(pelkqelta::CMD_START_STOP_STREAM, {0x01}),
             hub_frame(pelkqelta::CMD_START_STOP_STREAM, {0x06}));
    for (int k = 0; k < 2; ++k) {
        // Packet 0 carries the time of the start command, so its delay is zero at whatever speed;
        // packet 1 lies 200 days behind it.
        events.push_back(
            {Direction::from_hub, kStart + (k == 0 ? 0 : 200 * kDay),
             hub_frame(pelkqelta::NOTE_SAMPLES, rtp_packet(k, k, 1, samples_for(1, k, 8)))});
    }
    const std::string path = temporary_path(".pcapng");
    write_capture(path, events);
    HubProcess hub("127.74.1.1", {"--replay", path, "--replay-speed", "0.001"});
    Handle handle(hub.host());
    Collected got;
    ASSERT_TRUE(qelta_set_sample_callback(handle.client, 0, 0, &Collected::receive, &got));
    ASSERT_TRUE(qelta_start_stop_stream(handle.client, 1)) << last_error();
    ASSERT_TRUE(qelta_poll(handle.client, 300)) << last_error();
    // None would mean that the replay did not run, two that the far packet was sent early.
    EXPECT_EQ(got.packets, 1);
    std::remove(path.c_str());
}

// In strict mode each of these refuses the file; without it only the last two do (the others are
// left out with a warning, see hub_replay_capture_test).
TEST(HubReplay, StrictModeRefusesDamagedOrForeignFilesWithTheirProblem) {
    std::vector<Event> good;
    exchange(good, kStart, request(pelkqelta::CMD_HEARTBEAT), hub_frame(pelkqelta::CMD_HEARTBEAT));
    const std::string good_path = temporary_path("-good.pcapng");
    write_capture(good_path, good);
    std::ifstream in(good_path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    // The bytes of a valid capture. The first case below cuts ten of them off, so that the file
    // breaks off inside its last block while its beginning remains a proper pcapng.
    const std::string whole = contents.str();

    // An empty `raw` means that `events` is written as a capture, so a case that is to write plain
    // bytes needs at least one.
    struct Case {
        const char* name;
        std::vector<Event> events; // written as a capture, unless `raw` is given
        std::string raw;
        std::string message;
    };
    // Goes into the hub's direction behind a valid request, so that the complaint must concern the
    // hub's bytes and not the client's.
    const Bytes http = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'};
    const Case cases[] = {
        {"truncated file", {}, whole.substr(0, whole.size() - 10), "truncated block at byte"},
        {"not a capture", {}, "hello, this is text\n", "not a pcapng or pcap file"},
        {"hub bytes of another protocol",
         {{Direction::to_hub, kStart, request(pelkqelta::CMD_HEARTBEAT)},
          {Direction::from_hub, kStart + kMs, http}},
         "",
         "the hub's bytes at offset 0 start no hub frame"},
        {"hub frame cut short",
         {{Direction::to_hub, kStart, request(pelkqelta::CMD_HEARTBEAT)},
          {Direction::from_hub, kStart + kMs, {0x55, 0x10, 0x00, 0xCA, 0x00, 0x09, 0x00}}},
         "",
         "the hub's bytes end inside a frame that starts at offset 0"},
        {"client bytes of another protocol",
         {{Direction::to_hub, kStart, Bytes{'G', 'E', 'T', ' ', '/'}},
          {Direction::from_hub, kStart + kMs, hub_frame(pelkqelta::CMD_HEARTBEAT)}},
         "",
         "the client's bytes at offset 0 are no request frame"},
        {"nothing from the hub",
         {{Direction::to_hub, kStart, request(pelkqelta::CMD_HEARTBEAT)}},
         "",
         "no hub frame recorded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temporary_path(".pcapng");
        if (!c.raw.empty()) {
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before the hub opens it.
            std::ofstream(path, std::ios::binary) << c.raw;
        } else {
            write_capture(path, c.events);
        }
        // Returns when the hub has exited, which is why the cases can share one address.
        const Outcome result = run_hub_to_exit({"127.71.2.1", "--replay", path, "--strict"});
        EXPECT_EQ(result.status, 1);
        // The opening with the path and the reason are looked for separately, so the text between
        // them may vary.
        EXPECT_NE(result.err.find("qelta-hub: cannot replay " + path), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("listening"), std::string::npos) << "nothing is served";
        std::remove(path.c_str());
    }
    std::remove(good_path.c_str());
}

// A file that cannot hold a capture is refused by name before much of it is read: a directory,
// an endless device, a file larger than the most a capture may have (sparse here, so it takes
// no room), whether by a lot or by one byte.
TEST(HubReplay, FilesThatCannotBeACaptureAreRefusedNamingTheFile) {
    const std::string folder = temporary_path(".folder");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    // Makes a file of the given size without writing data: ftruncate extends the empty file, and
    // the extension reads as zeros. Hands the path back so that the calls below can name the file
    // in one step.
    const auto sparse = [](const std::string& path, off_t size) {
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(0, ::ftruncate(descriptor, size)) << std::strerror(errno);
        ::close(descriptor);
        return path;
    };
    // The shift is done in off_t because 8 << 30 does not fit an int. It gives 8589934592 bytes,
    // the number expected in the message below.
    const std::string huge = sparse(temporary_path(".huge"), off_t{8} << 30);
    // 1073741825 bytes, one above the limit, so a comparison that is off by one would let this
    // file through.
    const std::string over = sparse(temporary_path(".over"), (off_t{1} << 30) + 1);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {folder, "is a directory, not a capture"},
        {"/dev/zero", "is neither a regular file nor a pipe, so not a capture"},
        {huge, "its 8589934592 bytes are more than the 1073741824 bytes (1 GiB) a capture may "
               "have"},
        {over, "its 1073741825 bytes are more than the 1073741824 bytes (1 GiB) a capture may "
               "have"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Run without --strict: these files are refused in the default mode as well.
        const Outcome result = run_hub_to_exit({"127.173.2.1", "--replay", c.path});
        EXPECT_EQ(1, result.status);
        // Compares the whole of standard error, so a further warning or a second line would fail
        // the test too.
        EXPECT_EQ("qelta-hub: cannot replay " + c.path + ": " + c.message + "\n", result.err);
    }
    ::rmdir(folder.c_str());
    std::remove(huge.c_str());
    std::remove(over.c_str());
}

namespace {

// Everything a library session got from a hub, for comparing two sessions.
struct SessionResult {
    // Turns false at the first failed call and stays so. The byte fields are then still filled as
    // far as the session got.
    bool calls_ok = true;
    Bytes replies; // every get's structure, in call order
    Bytes samples_00, samples_41;
};

// Adds the object's bytes as they lie in memory, padding included. It therefore suits plain
// structures that were zeroed before the library filled them; otherwise two equal sessions could
// differ in unused bytes.
template <class T>
void append(Bytes& to, const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    to.insert(to.end(), bytes, bytes + sizeof value);
}

// Makes the same calls in the same order whichever hub it is given, so that two results can be
// compared byte by byte. After a failure `ok &&` skips the remaining calls, while the appends
// still run and keep the layout of `replies` the same.
SessionResult run_session(const char* host) {
    SessionResult result;
    Handle handle(host);
    TavroClient* client = handle.client;
    bool& ok = result.calls_ok;
    Config config{};
    ok = ok && qelta_get_config(client, &config);
    append(result.replies, config);
    Config changed = config;
    // A value changed in mid-session: the second read below should bring it back, so `replies`
    // holds the configuration before and after the set.
    changed.f1 = 42;
    ok = ok && qelta_set_config(client, &changed);
    ok = ok && qelta_get_config(client, &config);
    append(result.replies, config);
    DspParameters dsp{};
    FilterblockSettings filters{};
    SensorInfo sensors{};
    DeviceInfo info{};
    LossStats losses{};
    ok = ok && qelta_get_dsp_parameters(client, &dsp) &&
         qelta_get_filterblock_settings(client, &filters) &&
         qelta_get_sensor_info(client, &sensors) && qelta_get_device_info(client, &info) &&
         qelta_get_loss_stats(client, &losses);
    append(result.replies, dsp);
    append(result.replies, filters);
    append(result.replies, sensors);
    append(result.replies, info);
    append(result.replies, losses);

    Collected s00, s41;
    s41.sample_size = 16;
    ok = ok && qelta_set_sample_callback(client, 0, 0, &Collected::receive, &s00) &&
         qelta_set_sample_callback(client, 4, 1, &Collected::receive, &s41) &&
         qelta_start_stop_stream(client, 1);
    // Waits for the full 300 samples of both streams, 2400 bytes of 8-byte and 4800 bytes of
    // 16-byte samples.
    ok = ok && poll_until(client, [&] {
             return s00.bytes.size() >= 300 * 8 && s41.bytes.size() >= 300 * 16;
         });
    ok = ok && qelta_start_stop_stream(client, 0) && qelta_send_heartbeat(client);
    // Collects what may still come after the stop, so that surplus samples show up in the sizes
    // the test checks.
    ok = ok && qelta_poll(client, 50);
    // Not fatal, so the result is still returned. As no call follows a failed one, the error text
    // belongs to the call that failed.
    if (!ok) ADD_FAILURE() << host << ": " << last_error();
    result.samples_00 = s00.bytes;
    result.samples_41 = s41.bytes;
    return result;
}

// qelta-proxy between the library and a hub, recording to `path`.
class Recorder {
  public:
    // Returns when the proxy has announced that it listens, so a session may connect right away;
    // throws if it printed something else or ended first.
    Recorder(const std::string& listen, const std::string& hub, const std::string& path) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid = start_program({QELTA_PROXY_PATH, "--listen", listen, "--hub", hub, "-o", path}, null,
                            out[1], null);
        ::close(null);
        ::close(out[1]);
        std::string line;
        char c = 0;
        // Reads byte by byte up to the first line break; the end of the pipe stops it as well and
        // leaves the line incomplete.
        while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1)
            line += c;
        ::close(out[0]);
        if (line.find("listening on") == std::string::npos) {
            throw std::runtime_error("qelta-proxy did not start: " + line);
        }
    }
    ~Recorder() { stop(); }
    // Ends the proxy with SIGTERM and returns its exit status. Further calls return -1, which lets
    // the destructor follow an explicit stop.
    int stop() {
        if (pid <= 0) return -1;
        ::kill(pid, SIGTERM);
        const int status = wait_for_exit(pid, 10s);
        pid = -1;
        return status;
    }

  private:
    pid_t pid = -1;
};

} // namespace

TEST(HubReplay, SessionRecordedThroughTheProxyReplaysIdentically) {
    // 300 samples at 30 per packet make ten packets for each stream, after which the stream is
    // used up; run_session waits for exactly that amount.
    HubProcess simulated(
        "127.72.1.1", {"-s", "0:0", "-s", "4:1", "--samples", "300", "--rate", "3000", "-p", "30"});
    const std::string path = temporary_path(".pcapng");
    SessionResult original;
    {
        // The session goes to the proxy's address, not to the hub's. The proxy is stopped before
        // the file is replayed, so the recording is finished by then.
        Recorder recorder("127.72.1.2", simulated.host(), path);
        original = run_session("127.72.1.2");
        EXPECT_EQ(recorder.stop(), 0);
    }
    // Checked against fixed sizes first, since two sessions that both came back empty would also
    // be equal.
    EXPECT_EQ(original.samples_00.size(), 300U * 8);
    EXPECT_EQ(original.samples_41.size(), 300U * 16);

    HubProcess replay("127.72.1.3", {"--replay", path});
    // The same calls now go to a hub that has nothing but the recording, so the replies and
    // samples compared below must come from it.
    const SessionResult replayed = run_session(replay.host());
    EXPECT_EQ(replayed.replies, original.replies);
    EXPECT_EQ(replayed.samples_00, original.samples_00);
    EXPECT_EQ(replayed.samples_41, original.samples_41);
    std::remove(path.c_str());
}

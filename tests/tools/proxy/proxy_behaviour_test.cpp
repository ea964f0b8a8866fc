// qelta-proxy as a program: bytes passed on unchanged, connections that end on their own, a stop
// signal that leaves the file complete, the summary line, and its command line.
#include "capture_check.h"
#include "link/frame_format.h"
#include "pelkqelta.h"
#include "recorded_hubs.h"
#include "support/log_stamps.h"
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace pelkqelta::test::proxy {
namespace {

using pelkqelta::capture::Direction;
using pelkqelta::capture::read_capture;

using pelkqelta::test::RawClient;
using pelkqelta::test::request_frame;

// Everything the hub sends until `count` frames have come.
Bytes receive_frames(RawClient& client, size_t count) {
    // Stops early when no further frame comes, so the result may hold fewer than `count` frames;
    // the caller's comparisons have to notice.
    Bytes all;
    for (size_t i = 0; i < count; ++i) {
        const auto frame = client.next_frame();
        if (!frame) break;
        all.insert(all.end(), frame->begin(), frame->end());
    }
    return all;
}

// A damaged request between two good ones: the proxy has to forward and record it as it is, and
// only the reports may remark on it.
TEST(ProxyBehaviour, BytesPassUnchangedBadCheckValueFlaggedAndSummarised) {
    RecordedHubs hubs;
    Bytes bad = request_frame(pelkqelta::CMD_GET_DEVICE_INFO, {}, 1);
    // A request without payload is 7 bytes long, so this flips one bit in its last byte. The
    // command code stays readable, and the frame is still counted as a device information request.
    bad[6] ^= 0x01;
    const Bytes sent = [&] {
        Bytes all = request_frame(pelkqelta::CMD_GET_CONFIG, {}, 0);
        all.insert(all.end(), bad.begin(), bad.end());
        const Bytes heartbeat = request_frame(pelkqelta::CMD_HEARTBEAT, {}, 2);
        all.insert(all.end(), heartbeat.begin(), heartbeat.end());
        return all;
    }();
    Bytes received;
    {
        // The client lives only in this block; its end closes the connection, which makes the
        // proxy print the summary line.
        RawClient client(hubs.proxied());
        client.send_bytes(sent);
        // The configuration's answer and the heartbeat's; the hub drops the frame with the bad
        // check value.
        received = receive_frames(client, 2);
        EXPECT_TRUE(hubs.hub().wait_for_log("check value"));
    }
    // Waiting for the line before the stop shows that the connection's own end produced it, not
    // the proxy's shutdown.
    ASSERT_TRUE(hubs.proxy().wait_for_out(" -> "));
    const Outcome proxy = hubs.stop_proxy();

    const auto connections = read_capture(hubs.capture);
    ASSERT_EQ(connections.size(), 1U);
    EXPECT_EQ(stream_of(connections[0], Direction::to_hub), sent);
    EXPECT_EQ(stream_of(connections[0], Direction::from_hub), received);

    const auto frames = expect_tshark_shows_the_capture(hubs.capture);
    // Three requests and two answers, as the damaged request gets none. It is expected at index 1,
    // right behind the first request.
    ASSERT_EQ(frames.size(), 5U);
    EXPECT_EQ(frames[1].code, 0xD7U);
    EXPECT_EQ(frames[1].crc_status, 0U);
    ASSERT_EQ(frames[1].experts.size(), 1U);
    // `rfind` with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(frames[1].experts[0].rfind("Bad CRC-5 check value", 0), 0U);

    const std::string client = connections[0].client_address == 0x7F000001
                                   ? "127.0.0.1"
                                   : "client address"; // the kernel's choice of source
    // The damaged frame counts both under its kind and as a bad check value. Kinds are expected in
    // ascending order of code (0x01, 0xCA, 0xD7), not in the order sent. The three requests make 3
    // × 7 = 21 bytes; the answers' size is taken from what the client received.
    const std::string line =
        client + ":" + std::to_string(connections[0].client_port) + " -> " + hubs.hub_address() +
        ":3000 | to hub: 3 frames, 21 bytes: get configuration 1, heartbeat "
        "1, get device information 1; 1 with a bad check value | from hub: "
        "2 frames, " +
        std::to_string(received.size()) + " bytes: get configuration 1, heartbeat 1\n";
    EXPECT_EQ(proxy.out, "listening on " + std::string(hubs.proxied()) + ":3000\n" + line);
}

// Two clients share one proxy. First one of them resets its connection, then the hub is killed;
// after each step the test checks what survives.
TEST(ProxyBehaviour, AVanishingSideEndsOnlyItsOwnConnection) {
    RecordedHubs hubs;
    TavroClient* staying = qelta_open(hubs.proxied());
    ASSERT_NE(staying, nullptr) << qelta_getlasterror();
    Config config;
    ASSERT_TRUE(qelta_get_config(staying, &config)) << qelta_getlasterror();
    {
        RawClient leaving(hubs.proxied());
        leaving.send_request(pelkqelta::CMD_GET_CONFIG);
        // A completed exchange proves that this connection reaches the hub before it is torn down.
        ASSERT_TRUE(leaving.next_frame());
        leaving.send_request(pelkqelta::CMD_GET_CONFIG);
        leaving.close_abruptly(); // a reset, with the answer left unread
    }
    // Without this wait the next call could succeed merely because the proxy had not yet handled
    // the reset.
    ASSERT_TRUE(hubs.proxy().wait_for_err("the application went away: "));
    EXPECT_TRUE(qelta_get_config(staying, &config)) << qelta_getlasterror();

    // The hub goes away: the application's connection ends, the proxy stays.
    hubs.hub().stop(SIGKILL);
    EXPECT_FALSE(qelta_get_config(staying, &config));
    qelta_close(staying);
    {
        // The proxy is still listening, so this client does connect; its connection ends when the
        // proxy's own attempt to reach the dead hub fails.
        RawClient refused(hubs.proxied());
        EXPECT_TRUE(refused.wait_for_end());
    }
    ASSERT_TRUE(hubs.proxy().wait_for_err("cannot connect to the hub " + hubs.hub_address() +
                                          ":3000: Connection refused"));
    EXPECT_TRUE(hubs.proxy().running());
    // The proxy has to be stopped before the capture is read, so that the file is finished.
    hubs.stop_proxy();
    // Three connections reached the hub; each is complete in the file.
    EXPECT_EQ(read_capture(hubs.capture).size(), 2U);
    expect_tshark_shows_the_capture(hubs.capture);
}

// A hub that resets reaches the application as a reset, one that closes as an orderly close.
TEST(ProxyBehaviour, ResetAndCloseArePassedOnAsTheyCame) {
    for (const char* option : {"--reset-after", "--close-after"}) {
        SCOPED_TRACE(option);
        RecordedHubs hubs({option, "1"});
        RawClient client(hubs.proxied());
        client.send_request(pelkqelta::CMD_GET_CONFIG);
        // The character after the two dashes tells the options apart: 'r' in "--reset-after", 'c'
        // in "--close-after".
        const bool reset = option[2] == 'r';
        // Nothing is expected of the answer in the reset case, since a reset may discard data the
        // receiver has not read yet.
        if (!reset) { // the whole answer comes before the close
            EXPECT_TRUE(client.next_frame());
        }
        ASSERT_TRUE(client.wait_for_end());
        // An orderly close is the end of the stream without an error, hence 0.
        EXPECT_EQ(client.end_error(), reset ? ECONNRESET : 0);
        if (reset) { // the line names the connection
            ASSERT_TRUE(hubs.proxy().wait_for_err("the hub went away: Connection reset by peer"));
            const std::regex line("qelta-proxy: 127\\.[0-9.]+:[0-9]+ -> " +
                                  std::regex_replace(hubs.hub_address(), std::regex("\\."), "\\.") +
                                  ":3000: the hub went away: Connection reset by peer\n");
            EXPECT_TRUE(std::regex_search(hubs.proxy().err(), line)) << hubs.proxy().err();
        }
    }
}

// The parameter is the number of the signal that stops the proxy.
class ProxyStop : public ::testing::TestWithParam<int> {};

TEST_P(ProxyStop, StopSignalDuringStreamingLeavesACompleteFile) {
    RecordedHubs hubs({"-s", "0:0", "-r", "20000", "-p", "50"});
    TavroClient* client = qelta_open(hubs.proxied());
    ASSERT_NE(client, nullptr) << qelta_getlasterror();
    ASSERT_TRUE(qelta_start_stop_stream(client, 1)) << qelta_getlasterror();
    // Five successful polls first, so that the signal arrives while the stream is running.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(qelta_poll(client, 20)) << qelta_getlasterror();
    const Outcome proxy = hubs.stop_proxy(GetParam());
    // The application sees its connection end.
    bool ended = false;
    // Samples that had already arrived can still make polls succeed, so the end may take several
    // polls to show; 100 bounds the wait.
    for (int i = 0; i < 100 && !ended; ++i)
        ended = !qelta_poll(client, 20);
    EXPECT_TRUE(ended);
    qelta_close(client);

    // The summary line is due even though neither side closed the connection before the signal
    // came.
    EXPECT_NE(proxy.out.find("| streams 0:0 "), std::string::npos) << proxy.out;
    const auto connections = read_capture(hubs.capture);
    ASSERT_EQ(connections.size(), 1U);
    // Far more than the answer to the start request, so samples were recorded too.
    EXPECT_GT(stream_of(connections[0], Direction::from_hub).size(), 1000U);
    // tshark finds whole frames only: the last segment recorded is complete.
    expect_tshark_shows_the_capture(hubs.capture);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProxyStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& test) { return test.param == SIGINT ? "INT" : "TERM"; });

TEST(ProxyCommandLine, RefusalsAndHelp) {
    const std::string file = temporary_path(".pcapng");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--listen", "no..such.host", "--hub", "127.121.0.1", "-o", file},
         2,
         "not a dotted IPv4 address: no..such.host"},
        {{"--listen", "127.120.0.1", "--hub", "300.1.2.3", "-o", file},
         2,
         "not a dotted IPv4 address: 300.1.2.3"},
        {{"--listen", "127.120.0.1", "-o", file}, 2, "--hub is required"},
        {{"--listen", "127.120.0.1", "--hub", "127.121.0.1"}, 2, "--output is required"},
        {{"--listen", "127.152.0.1", "--hub", "127.153.0.1", "-o", "/nonexistent-directory/x"},
         1,
         "qelta-proxy: /nonexistent-directory/x: cannot create: No such file or directory\n"},
        // A hub address the proxy listens on would have it connect to itself without end.
        {{"--listen", "127.152.0.2", "--hub", "127.152.0.2", "-o", file},
         2,
         "qelta-proxy: --hub 127.152.0.2: the proxy listens on that address itself"},
        {{"--listen", "0.0.0.0", "--hub", "127.152.0.3", "-o", file},
         2,
         "qelta-proxy: --hub 127.152.0.3: the proxy listens on that address itself"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {kProxyProgram};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const Outcome exit = pelkqelta::test::run_program(argv);
        EXPECT_EQ(exit.status, c.status) << c.message;
        EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
    }
    const Outcome help = pelkqelta::test::run_program({kProxyProgram, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--listen ADDRESS", "--hub ADDRESS", "host names are not looked up",
                               "-o,--output FILE", "--summary"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(ProxyCommandLine, TakenAddressIsRefused) {
    RecordedHubs hubs;
    const Outcome second =
        pelkqelta::test::run_program({kProxyProgram, "--listen", hubs.proxied(), "--hub",
                                      hubs.hub_address(), "-o", temporary_path(".second.pcapng")});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "qelta-proxy: cannot listen on " + std::string(hubs.proxied()) +
                              ":3000: Address already in use\n");
}

} // namespace
// Every line of the log starts with the time of its event, in the form --log-time asks for.
// Nothing listens at the hub's address, so an application's connection makes two lines.
TEST(ProxyLog, EveryLineStartsWithTheTimeOfItsEvent) {
    const std::string capture = temporary_path(".pcapng");
    int address = 1;
    for (const pelkqelta::test::LogTimeCase& c : pelkqelta::test::kLogTimeCases) {
        const std::string listen = "127.175.8." + std::to_string(address++);
        std::vector<std::string> argv = {kProxyProgram, "--listen", listen, "--hub",
                                         "127.175.9.1", "-o",       capture};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const pelkqelta::test::LogClocks before = pelkqelta::test::LogClocks::now();
        ToolProcess proxy(argv);
        ASSERT_TRUE(proxy.wait_for_out("listening on")) << proxy.err();
        // The proxy accepts, then finds the hub gone and ends the connection.
        if (TavroClient* client = qelta_open(listen.c_str())) qelta_close(client);
        ASSERT_TRUE(proxy.wait_for_err("cannot be reached")) << proxy.err();
        const Outcome stopped = proxy.stop(SIGTERM);
        const pelkqelta::test::LogClocks after = pelkqelta::test::LogClocks::now();
        EXPECT_NE(stopped.err.find("cannot connect to the hub 127.175.9.1:3000"), std::string::npos)
            << stopped.err;
        EXPECT_EQ(pelkqelta::test::log_stamp_problem(stopped.err, c.log_time, "qelta-proxy", before,
                                                     after),
                  "")
            << c.log_time << ":\n"
            << stopped.err;
    }
    std::remove(capture.c_str());
}

} // namespace pelkqelta::test::proxy

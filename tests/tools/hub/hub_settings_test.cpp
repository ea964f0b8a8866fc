// The simulator as a hub: its state shared across connections, the answers to every command,
// and its life as a process (readiness, a taken address, stop signals).
#include "open_handle.h"
#include "pelkqelta.h"
#include "support/hub_process.h"
#include "support/raw_client.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::test;
using pelkqelta::test::hub::Handle;

namespace {

// The comparison covers the whole object, padding included, and floats are compared by their bits.
// A message passed here therefore needs its unused bytes zeroed, or two equal values can count as
// different.
template <class Message>
bool same_bytes(const Message& a, const Message& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Reads a message on `reader`, writes `changed` on `writer` and reads it back on `reader`: the
// value read back must be the one written, and differ from the one before.
template <class Message, class Get, class Set>
void expect_round_trip(TavroClient* writer, TavroClient* reader, Get get, Set set,
                       const Message& changed) {
    // An ASSERT that fails in this helper leaves only the helper; the calling test goes on with
    // its next round trip.
    Message before{};
    ASSERT_TRUE(get(reader, &before)) << qelta_getlasterror();
    // If the hub already held `changed`, a set that did nothing would still pass the checks below,
    // so the starting value has to differ.
    EXPECT_FALSE(same_bytes(before, changed));
    ASSERT_TRUE(set(writer, &changed)) << qelta_getlasterror();
    Message after{};
    // Filling the target with 0xA5 exposes bytes that the get leaves untouched. With a zeroed
    // target, an unwritten zero field would look correct.
    std::memset(&after, 0xA5, sizeof after);
    ASSERT_TRUE(get(reader, &after)) << qelta_getlasterror();
    EXPECT_TRUE(same_bytes(after, changed));
    // The connection that wrote the value must read the same one back, so reader and writer cannot
    // be looking at separate copies.
    Message again{};
    ASSERT_TRUE(get(writer, &again)) << qelta_getlasterror();
    EXPECT_TRUE(same_bytes(again, changed));
}

// A field that fills its capacity has no terminating zero, so strnlen bounds the length. The
// caller must keep offset + capacity inside info.bytes.
std::string text_at(const DeviceInfo& info, size_t offset, size_t capacity) {
    const char* start = reinterpret_cast<const char*>(info.bytes + offset);
    return std::string(start, strnlen(start, capacity));
}

// Bytes are widened before the shift because a top byte of 128 or more shifted by 24 would not fit
// a signed int. The bytes C4 09 00 00 give 196 + 9 * 256 = 2500.
uint32_t le32(const uint8_t* at) {
    return at[0] | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

} // namespace

TEST(HubState, EverySetChangesWhatTheNextGetReturnsOnEveryConnection) {
    HubProcess hub;
    // The handles are declared after the hub and so are destroyed before it, which closes both
    // connections while the hub object still exists.
    Handle writer(hub.host());
    Handle reader(hub.host());
    ASSERT_NE(writer.client, nullptr);
    ASSERT_NE(reader.client, nullptr);

    Config config{};
    config.f1 = 200;
    config.f2 = false;
    config.f3 = 2.5F;
    config.f4 = -1.0F;
    config.f5 = 1e-3F;
    // With its terminating zero the text takes 32 bytes, so f6 must have at least that much room.
    std::strcpy(config.f6, "0123456789012345678901234567890"); // 31 characters
    expect_round_trip(writer.client, reader.client, qelta_get_config, qelta_set_config, config);

    DspParameters dsp{};
    dsp.entries_count = 4;
    // Members one by one: assigning a whole temporary may copy its unset padding bytes, and the
    // round trip compares whole structures.
    for (uint8_t i = 0; i < 4; ++i) {
        DspEntry& entry = dsp.entries[i];
        // The values run from 250 to 253, the upper end of a byte. Together with f4, which reaches
        // 210000 and so needs more than 16 bits, they would show a field cut short on the way.
        entry.f1 = static_cast<uint8_t>(250 + i);
        entry.f2 = 0.5F * i;
        entry.f3 = -2.0F;
        entry.f4 = 70000U * i;
    }
    expect_round_trip(writer.client, reader.client, qelta_get_dsp_parameters,
                      qelta_set_dsp_parameters, dsp);

    FilterblockSettings filters{};
    filters.entries_count = 12;
    // Fields built from i make the twelve entries differ from one another, so swapped or repeated
    // entries fail the comparison. The largest f2 is 11 * 7 = 77, which fits its byte.
    for (uint8_t i = 0; i < 12; ++i) {
        FilterBlock& block = filters.entries[i];
        block.f1 = i;
        block.f2 = static_cast<uint8_t>(i * 7);
        block.f3 = 1.0F + i;
        block.f4 = 2.0F;
        block.f5 = 3.0F;
        block.f6 = i;
        block.f7 = 100U;
    }
    expect_round_trip(writer.client, reader.client, qelta_get_filterblock_settings,
                      qelta_set_filterblock_settings, filters);

    // Empty messages are values too: an all-zero DSP parameter set replaces the entries.
    const DspParameters none{};
    // The hub still holds the four entries set earlier in this test, so the zero set differs from
    // the value before it, as the helper demands.
    expect_round_trip(writer.client, reader.client, qelta_get_dsp_parameters,
                      qelta_set_dsp_parameters, none);
}

TEST(HubState, GetCommandsAnswerWithPlausibleDefaults) {
    // Both numbers come back in the answers below: the rate in the device info, in each sensor
    // entry and in config.f3, the packet size in byte 76 of the device info.
    HubProcess hub({"--rate", "2500", "--packet-samples", "25"});
    Handle handle(hub.host());
    ASSERT_NE(handle.client, nullptr);
    TavroClient* client = handle.client;

    DeviceInfo info{};
    ASSERT_TRUE(qelta_get_device_info(client, &info)) << qelta_getlasterror();
    EXPECT_EQ(text_at(info, 24, 32), "Simulated sensor hub");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; text without the prefix gives npos.
    EXPECT_EQ(text_at(info, 8, 16).rfind("SIM-", 0), 0U);
    EXPECT_EQ(le32(info.bytes + 72), 2500U);
    EXPECT_EQ(info.bytes[76], 25);

    SensorInfo sensors{};
    ASSERT_TRUE(qelta_get_sensor_info(client, &sensors)) << qelta_getlasterror();
    // This has to stop the test on failure, because entries[0] is read after the loop whatever the
    // count is.
    ASSERT_EQ(sensors.entries_count, 3);
    for (uint16_t i = 0; i < sensors.entries_count; ++i) {
        const SensorEntry& entry = sensors.entries[i];
        EXPECT_EQ(entry.f1, i + 1U);
        EXPECT_TRUE(entry.has_f3 && entry.has_f4 && entry.has_f5);
        EXPECT_EQ(entry.f3.f1, 2500U);
        // which_choice tells which member of the union is set, and only with 1 is choice.f1 the
        // one to read.
        EXPECT_EQ(entry.f4.which_choice, 1);
        EXPECT_GT(std::strlen(entry.f4.choice.f1.f1), 0U);
    }
    EXPECT_STREQ(sensors.entries[0].f4.choice.f1.f1, "accelerometer");

    Config config{};
    ASSERT_TRUE(qelta_get_config(client, &config)) << qelta_getlasterror();
    EXPECT_STREQ(config.f6, "simulated hub");
    EXPECT_EQ(config.f3, 2500.0F);
    DspParameters dsp{};
    ASSERT_TRUE(qelta_get_dsp_parameters(client, &dsp)) << qelta_getlasterror();
    EXPECT_GT(dsp.entries_count, 0);
    FilterblockSettings filters{};
    ASSERT_TRUE(qelta_get_filterblock_settings(client, &filters)) << qelta_getlasterror();
    EXPECT_GT(filters.entries_count, 0);
}

TEST(HubState, AcknowledgedCommandsAndHeartbeatAreAnswered) {
    HubProcess hub;
    Handle handle(hub.host());
    ASSERT_NE(handle.client, nullptr);
    TavroClient* client = handle.client;

    ChannelSelection selection{};
    selection.entries_count = 1;
    selection.entries[0] = {3, true, 0};
    EXPECT_TRUE(qelta_select_channels(client, &selection)) << qelta_getlasterror();
    SensorControl control{};
    control.f1 = 200;
    // The selector and the union member belong together: 2 goes with choice.f2, and setting one
    // without the other would describe a different message.
    control.which_choice = 2;
    control.choice.f2 = -1;
    EXPECT_TRUE(qelta_sensor_control(client, &control)) << qelta_getlasterror();
    EXPECT_TRUE(qelta_start_stop_stream(client, 1)) << qelta_getlasterror();
    EXPECT_TRUE(qelta_start_stop_stream(client, 0)) << qelta_getlasterror();
    // The same client is used again below, so the hub must acknowledge this command and still keep
    // the connection open.
    EXPECT_TRUE(qelta_jump_to_bootloader(client)) << qelta_getlasterror();

    // A heartbeat is answered with its code; the answer is taken in by the next wait, so a
    // heartbeat left unanswered would make the next call time out.
    ASSERT_TRUE(qelta_send_heartbeat(client)) << qelta_getlasterror();
    ASSERT_TRUE(qelta_send_heartbeat(client)) << qelta_getlasterror();
    DeviceInfo info{};
    EXPECT_TRUE(qelta_get_device_info(client, &info)) << qelta_getlasterror();

    // A raw connection shows the answer frame itself, which the library calls above do not hand to
    // the test.
    RawClient raw(hub.host());
    raw.send_request(0xCA);
    const auto answer = raw.next_frame();
    ASSERT_TRUE(answer.has_value());
    // Byte 6 is copied from the answer, so it always matches. What the comparison fixes is the
    // length of seven bytes and the values of the first six.
    EXPECT_EQ(*answer, (Bytes{0x55, 0x10, 0x00, 0xCA, 0x00, 0x07, (*answer)[6]}));
}

TEST(HubState, LossStatisticsCountConnectionsAndSentPackets) {
    HubProcess hub(
        {"--stream", "0:0", "--samples", "100", "--packet-samples", "10", "--rate", "10000"});
    Handle first(hub.host());
    Handle second(hub.host());
    ASSERT_NE(second.client, nullptr);
    LossStats before{};
    ASSERT_TRUE(qelta_get_loss_stats(second.client, &before)) << qelta_getlasterror();
    // Both open handles are counted, and no packet has been sent because no stream has been
    // started yet.
    EXPECT_EQ(before.f3, 2U);
    EXPECT_EQ(before.f1, 0U);

    ASSERT_TRUE(qelta_start_stop_stream(first.client, 1)) << qelta_getlasterror();
    // At 10000 samples a second the 100 samples last 10 ms, so after 200 ms of polling the count
    // should have settled. It is then read on the other connection, which makes it a total for the
    // hub.
    ASSERT_TRUE(qelta_poll(first.client, 200)) << qelta_getlasterror();
    LossStats after{};
    ASSERT_TRUE(qelta_get_loss_stats(second.client, &after)) << qelta_getlasterror();
    EXPECT_EQ(after.f1, 10U); // 100 samples in packets of 10
    EXPECT_EQ(after.f2, 0U);
}

TEST(HubProcess, ReadyFileHoldsTheListeningLine) {
    // The process id keeps test programs running at the same time from using one another's file.
    const std::string path = "/tmp/qelta-hub-ready-" + std::to_string(::getpid());
    {
        HubProcess hub({"--ready-file", path});
        // The file is opened without waiting, so the line must be in place once the HubProcess
        // constructor has returned.
        std::ifstream in(path);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line, std::string("listening on ") + hub.host() + ":3000");
    }
    std::remove(path.c_str());
}

// Links planted where the ready file goes, at its old fixed temporary name and at its own name,
// must not make the hub write to the files they point to; the ready file replaces the link at
// its name, and no temporary file is left behind.
TEST(HubProcess, ReadyFileIsNeverWrittenThroughAPlantedLink) {
    char folder_template[] = "/tmp/qelta-hub-ready-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder_template));
    const std::string folder = folder_template;
    const std::string path = folder + "/ready";
    const auto write = [](const std::string& file, const std::string& text) {
        std::ofstream(file) << text;
    };
    const auto text_of = [](const std::string& file) {
        std::string text;
        if (std::FILE* in = std::fopen(file.c_str(), "rb")) {
            char chunk[256];
            std::size_t got;
            while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
                text.append(chunk, got);
            std::fclose(in);
        }
        return text;
    };
    write(folder + "/victim", "precious\n");
    write(folder + "/other victim", "precious too\n");
    ASSERT_EQ(0, ::symlink((folder + "/victim").c_str(), (path + ".tmp").c_str()));
    ASSERT_EQ(0, ::symlink((folder + "/other victim").c_str(), path.c_str()));
    {
        HubProcess hub({"--ready-file", path}, "127.173");
        EXPECT_EQ(std::string("listening on ") + hub.host() + ":3000\n", text_of(path));
    }
    EXPECT_EQ("precious\n", text_of(folder + "/victim"));
    EXPECT_EQ("precious too\n", text_of(folder + "/other victim"));
    struct stat status {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"other victim", "ready", "ready.tmp", "victim"}), names);
    std::filesystem::remove_all(folder);
}

TEST(HubProcess, TakenAddressGivesOneClearLineAndFailure) {
    HubProcess first;
    // `first` stays alive during this call and holds the address, which is what makes the second
    // hub fail.
    const Outcome second = run_hub_to_exit({first.host()});
    EXPECT_NE(second.status, 0);
    // The whole error output is compared, so an extra line fails the test too. The reason text
    // comes from strerror and follows the system's own wording.
    EXPECT_EQ(second.err, std::string("qelta-hub: cannot listen on ") + first.host() +
                              ":3000: " + std::strerror(EADDRINUSE) + "\n");
    // The failed second start must not disturb the hub that already owns the address.
    Handle still(first.host());
    DeviceInfo info{};
    EXPECT_TRUE(qelta_get_device_info(still.client, &info)) << qelta_getlasterror();
}

// A repeatable option takes one value, so the address may follow it. The address is taken by
// a first hub, so the second one names the address it read as such.
TEST(HubProcess, AnAddressAfterARepeatableOptionIsTheAddress) {
    const std::string address = "127.175.4.1";
    HubProcess first(address, {});
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--no-answer", "01"}, {"--stream", "0:0"}, {"-s", "1:0"}}) {
        std::vector<std::string> arguments = options;
        arguments.push_back(address);
        const Outcome second = run_hub_to_exit(arguments);
        EXPECT_EQ(second.status, 1) << options.front();
        EXPECT_EQ(second.err, "qelta-hub: cannot listen on " + address +
                                  ":3000: " + std::strerror(EADDRINUSE) + "\n");
    }
}

TEST(HubProcess, BadCommandLinesAreRefusedBeforeListening) {
    struct Case {
        std::vector<std::string> arguments;
        std::string says;
    };
    const Case cases[] = {
        {{"no..such.host"}, "not a dotted IPv4 address: no..such.host"},
        {{"127.77.0.9", "--stream", "7:0"}, "KIND:INDEX"},
        {{"127.77.0.9", "--no-answer", "zz"}, "hexadecimal"},
        {{"127.77.0.9", "--malformed-note", "config"}, "config"},
        {{"127.77.0.9", "--close-after", "1", "--reset-after", "1"}, "--reset-after"},
        {{"127.77.0.9", "--replay", "/nonexistent.pcapng", "--replay-speed", "nan"},
         "--replay-speed"},
        {{"127.183.0.9", "--max-connections", "0"},
         "--max-connections: not a whole number of at least 1: 0"},
        {{"127.183.0.9", "--close-after", "-3"},
         "--close-after: not a whole number of at least 1: -3"},
        {{"127.183.0.9", "--chunk", "1e3"}, "--chunk: not a whole number of at least 1: 1e3"},
    };
    for (const Case& c : cases) {
        const Outcome result = run_hub_to_exit(c.arguments);
        EXPECT_EQ(result.status, 2) << c.arguments.back();
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

TEST(HubProcess, StopSignalsEndItCleanlyWhileClientsStream) {
    // Each signal gets a hub of its own, since the first one has ended by the time the second
    // signal is tried.
    for (const int signal : {SIGTERM, SIGINT}) {
        HubProcess hub({"--stream", "4:0", "--rate", "20000"});
        Handle streaming(hub.host());
        Handle idle(hub.host());
        ASSERT_NE(idle.client, nullptr);
        ASSERT_TRUE(qelta_start_stop_stream(streaming.client, 1)) << qelta_getlasterror();
        ASSERT_TRUE(qelta_poll(streaming.client, 50));
        // The streaming client stops reading here, so the hub may be blocked sending to it.
        const Outcome result = hub.stop(signal);
        EXPECT_EQ(result.status, 0) << result.err;
        // With the hub gone, polling a connection that was only idle must report failure instead
        // of waiting quietly.
        EXPECT_FALSE(qelta_poll(idle.client, 1000));
    }
}

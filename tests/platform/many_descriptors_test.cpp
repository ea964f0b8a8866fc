// A client opened while the process holds more than 1024 descriptors gets a socket number that
// an fd_set cannot hold; it must still wait for and take in what the hub sends.
#include "api/tavro_client.h"
#include "link/commands.h"
#include "pelkqelta.h"
#include "support/scripted_hub.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace pelkqelta::test;
using pelkqelta::CMD_GET_DEVICE_INFO;
using pelkqelta::CMD_HEARTBEAT;

namespace {

// Holds enough duplicates of standard error that every new descriptor is numbered above 1024.
class ManyDescriptors {
  public:
    ManyDescriptors() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
            limit.rlim_cur = 4096;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (size_t open = open_descriptor_count(); open <= 1100; ++open) {
            const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) break;
            held.push_back(fd);
        }
    }
    ~ManyDescriptors() {
        for (const int fd : held)
            ::close(fd);
    }
    ManyDescriptors(const ManyDescriptors&) = delete;
    ManyDescriptors& operator=(const ManyDescriptors&) = delete;

  private:
    std::vector<int> held;
};

} // namespace

TEST(ManyDescriptors, ClientAboveDescriptor1024WaitsForAndReceivesFrames) {
    const ManyDescriptors crowd;
    ASSERT_GT(open_descriptor_count(), 1024U) << "could not open enough descriptors";

    ScriptedHub hub;
    // The answers come late, so that the client really waits for them.
    hub.reply_always(CMD_HEARTBEAT,
                     Reply{hub_frame(CMD_HEARTBEAT), 0, std::chrono::milliseconds(30)});
    Bytes record(92);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 7 + 1);
    hub.reply_to(CMD_GET_DEVICE_INFO,
                 Reply{hub_frame(CMD_GET_DEVICE_INFO, record), 0, std::chrono::milliseconds(30)});

    TavroClient* client = qelta_open(hub.host());
    ASSERT_NE(client, nullptr) << qelta_getlasterror();
    EXPECT_GT(client->socket.descriptor(), 1024);

    // A poll takes in the heartbeat's response.
    ASSERT_TRUE(qelta_send_heartbeat(client));
    EXPECT_EQ(client->channel.pending_total(), 1);
    for (int i = 0; i < 250 && client->channel.pending_total() != 0; ++i)
        ASSERT_TRUE(qelta_poll(client, 20)) << qelta_getlasterror();
    EXPECT_EQ(client->channel.pending_total(), 0);

    // A get call waits for its response.
    DeviceInfo info{};
    ASSERT_TRUE(qelta_get_device_info(client, &info)) << qelta_getlasterror();
    EXPECT_TRUE(std::equal(record.begin(), record.end(), info.bytes));

    // The hub going away ends the next poll at once, with a failure.
    hub.close_connection();
    EXPECT_FALSE(qelta_poll(client, 20000));
    qelta_close(client);
}

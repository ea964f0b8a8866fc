// A scripted hub with a handle opened on it, for tests that drive the exports against scripted
// answers, and a look at what the handle has not read yet or still waits for.
#pragma once

#include "api/tavro_client.h"
#include "pelkqelta.h"
#include "support/scripted_hub.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>

namespace pelkqelta::test {

inline std::string last_error() {
    return qelta_getlasterror();
}

class ClientOnScriptedHub : public testing::Test {
  protected:
    void SetUp() override {
        client = qelta_open(hub.host());
        ASSERT_NE(client, nullptr) << last_error();
        // The hub sends only on connections it has accepted.
        ASSERT_TRUE(hub.wait_for_connections(1));
    }
    void TearDown() override { qelta_close(client); }

    // Whether bytes from the hub wait unread on the handle's socket, within `limit`.
    bool bytes_arrive(std::chrono::milliseconds limit = std::chrono::seconds(2)) const {
        pollfd entry{client->socket.descriptor(), POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
    }

    int32_t pending_total() const { return client->channel.pending_total(); }
    int32_t pending_for(uint8_t code) const { return client->channel.pending_for(code); }

    ScriptedHub hub;
    TavroClient* client = nullptr;
};

} // namespace pelkqelta::test

// A client connected to its own scripted hub, for the message tests.
#pragma once

#include "api/tavro_client.h"
#include "pelkqelta.h"
#include "support/scripted_hub.h"

#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace pelktest {

class HubSession : public ::testing::Test {
  protected:
    void SetUp() override {
        client = qelta_open(hub.host());
        ASSERT_NE(client, nullptr) << qelta_getlasterror();
        // The hub sends only on connections it has accepted.
        ASSERT_TRUE(hub.wait_for_connections(1));
    }
    void TearDown() override { qelta_close(client); }

    static std::string last_error() { return qelta_getlasterror(); }

    ScriptedHub hub;
    TavroClient* client = nullptr;
};

// A float member given by its bit pattern, so the bytes on the wire are known exactly.
inline float float_bits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

} // namespace pelktest

// A client handle opened on a test hub for the length of a scope; a failed open is a test
// failure with the library's error text.
#pragma once

#include "pelkqelta.h"

#include <gtest/gtest.h>

namespace pelkqelta::test::hub {

struct Handle {
    explicit Handle(const char* host) : client(qelta_open(host)) {
        if (client == nullptr) ADD_FAILURE() << "open: " << qelta_getlasterror();
    }
    ~Handle() { qelta_close(client); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    TavroClient* client;
};

} // namespace pelkqelta::test::hub

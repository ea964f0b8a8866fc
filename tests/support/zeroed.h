// A message structure with all its bytes zero, padding included, as a decoded structure is
// before its members are set: tests that compare structures byte for byte start from it.
#pragma once

#include <cstring>

namespace pelkqelta::test {

template <class Message>
Message zeroed() {
    Message message;
    std::memset(&message, 0, sizeof message);
    return message;
}

} // namespace pelkqelta::test

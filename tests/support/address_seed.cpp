#include "support/address_seed.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace pelkqelta::test {

uint32_t address_seed() {
    std::string name = "hub";
    // Null while no test is running; the name then stays "hub".
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name();
    }
    return static_cast<uint32_t>(std::hash<std::string>{}(name) ^
                                 (static_cast<uint64_t>(::getpid()) * 2654435761U));
}

} // namespace pelkqelta::test

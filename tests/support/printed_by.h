// What an action prints on standard output, for tests of the library's log lines.
#pragma once

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace pelkqelta::test {

inline std::string printed_by(const std::function<void()>& action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace pelkqelta::test

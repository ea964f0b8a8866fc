// Which sample blocks the bridge may hand to the broker connection while others await the
// broker's acknowledgement: a window bounded in size and in the span of its blocks' times.
#include "in_flight_window.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pelkqelta::bridge {
namespace {

// One step: hand over a block at `time` (mid = its number among the steps), or acknowledge
// message `ack`; `admitted` is what admits() must say before a hand-over.
struct Step {
    int ack = 0; // 0: a hand-over
    int64_t time = 0;
    bool admitted = true;
};

struct WindowCase {
    std::string name;
    std::vector<Step> steps;
    std::size_t left; // blocks in flight at the end
};

class WindowCases : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowCases, BlocksGoWhileTheWindowHasRoomAndAcknowledgementsMakeIt) {
    InFlightWindow window(3, 100, 1000);
    int mid = 0;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        if (step.ack != 0) {
            window.acknowledge(step.ack);
            continue;
        }
        ASSERT_EQ(window.admits(step.time), step.admitted) << "step " << i;
        if (step.admitted) window.add(++mid, step.time);
    }
    EXPECT_EQ(window.size(), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    BridgeInFlight, WindowCases,
    ::testing::Values(
        WindowCase{"AcknowledgedInOrder", {{0, 0}, {0, 10}, {1}, {2}, {0, 20}}, 1},
        // The span from the oldest block not acknowledged closes the window; its
        // acknowledgement opens it again.
        WindowCase{"SpanFromTheOldest", {{0, 0}, {0, 50}, {0, 100, false}, {1}, {0, 100}}, 2},
        WindowCase{"SizeLimit", {{0, 0}, {0, 1}, {0, 2}, {0, 3, false}, {1}, {0, 3}}, 3},
        // An acknowledgement out of order frees nothing until those before it come.
        WindowCase{"OutOfOrder", {{0, 0}, {0, 1}, {0, 2}, {2}, {0, 3, false}, {1}, {0, 3}}, 2},
        // Acknowledgements of other messages, or twice, change nothing.
        WindowCase{"OtherMessages", {{0, 0}, {7}, {0, 1}, {9}, {0, 100, false}}, 2},
        // A block never acknowledged stops holding the window once it is old enough.
        WindowCase{"ForgottenWhenOld", {{0, 0}, {0, 500, false}, {0, 1001}}, 1}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace pelkqelta::bridge

// Fleet: many simulators driven as one, each on its own address.
#include "session_support.h"
#include "support/hub_process.h"

#include <array>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <pelkqelta.hpp>
#include <string>
#include <vector>

using namespace pelkqelta;
using namespace std::chrono_literals;
using pelkqelta::test::HubProcess;
using pelkqelta::test::cpp::EventLog;
using pelkqelta::test::cpp::wait_until;

namespace {

const std::string kNetwork = "127.176";
constexpr size_t kHubs = 6;

struct Hubs {
    Hubs() {
        for (size_t i = 0; i < kHubs; ++i) {
            processes.push_back(std::make_unique<HubProcess>(
                std::vector<std::string>{"-s", "0:0", "-r", "2000", "-p", "20"}, kNetwork));
            hosts.emplace_back(processes.back()->host());
        }
    }
    std::vector<std::unique_ptr<HubProcess>> processes;
    std::vector<std::string> hosts;
};

// Every hub streams into its own slot; one hub killed shows as a loss of that hub alone, in the
// one event stream (labelled by host), in each()'s failures and in the figures.
TEST(Fleet, StreamsFromEveryHubAndKeepsEachHubsTroubleItsOwn) {
    Hubs hubs;
    EventLog events;
    ReconnectPolicy policy;
    policy.enabled = false;
    std::array<std::atomic<uint64_t>, kHubs> samples{};
    Fleet fleet(hubs.hosts, policy, events.callback());
    ASSERT_EQ(fleet.size(), kHubs);
    fleet.on_samples(StreamId(0, 0),
                     [&](size_t hub, const SampleBlock& block) { samples[hub] += block.count(); });
    for (const std::exception_ptr& failure : fleet.each([](Session& s) { s.start_streaming(); }))
        EXPECT_FALSE(failure);
    ASSERT_TRUE(wait_until([&] {
        for (const auto& count : samples) {
            if (count < 200) return false;
        }
        return true;
    }));

    const size_t victim = 2;
    hubs.processes[victim]->kill();
    ASSERT_TRUE(wait_until([&] { return !fleet[victim].running(); }));
    const std::vector<std::exception_ptr> failures =
        fleet.each([](Session& s) { (void)s.loss_stats(); });
    for (size_t hub = 0; hub < kHubs; ++hub) {
        if (hub != victim) {
            EXPECT_FALSE(failures[hub]) << hub;
            continue;
        }
        try {
            std::rethrow_exception(failures[hub]);
        } catch (const Error& error) {
            EXPECT_EQ(error.host(), hubs.hosts[victim]);
        }
    }

    const FleetFigures figures = fleet.figures();
    ASSERT_EQ(figures.hubs.size(), kHubs);
    uint64_t total = 0;
    for (size_t hub = 0; hub < kHubs; ++hub) {
        const HubFigures& one = figures.hubs[hub];
        EXPECT_EQ(one.host, hubs.hosts[hub]);
        EXPECT_EQ(one.connected, hub != victim);
        EXPECT_EQ(one.losses, hub == victim ? 1U : 0U);
        EXPECT_GE(one.samples, 200U);
        EXPECT_GT(one.samples_per_second, 0);
        total += one.samples;
    }
    EXPECT_EQ(figures.samples, total);
    EXPECT_EQ(figures.connected, kHubs - 1);
    EXPECT_EQ(figures.losses, 1U);
    EXPECT_EQ(&fleet.at(hubs.hosts[4]), &fleet[4]);
    EXPECT_THROW((void)fleet.at("127.176.0.1"), std::out_of_range);

    EXPECT_EQ(fleet.stop().size(), kHubs);
    // Each hub told its own story: connected first, stopped last, and only the victim lost.
    for (size_t hub = 0; hub < kHubs; ++hub) {
        std::string states;
        for (const ConnectionEvent& event : events.all()) {
            if (event.host != hubs.hosts[hub]) continue;
            states += (states.empty() ? "" : " ") + std::to_string(static_cast<int>(event.state));
        }
        EXPECT_EQ(states, hub == victim ? "0 1 4" : "0 4") << hubs.hosts[hub];
    }
}

// A hub that leaves out packets shows their gaps in its own figures and in the totals, as its
// stream's timeline counts them, with no loss; the hubs that send every packet show none.
TEST(Fleet, FiguresCountEachHubsSampleGapsApartFromLosses) {
    const std::string network = "127.185";
    HubProcess clean({"-s", "0:0", "-r", "2000", "-p", "20"}, network);
    HubProcess dropping({"-s", "0:0", "-r", "2000", "-p", "20", "--drop-every", "5"}, network);
    const StreamId stream(0, 0);
    Fleet fleet({clean.host(), dropping.host()});
    fleet.on_samples(stream, [](size_t, const SampleBlock&) {});
    for (const std::exception_ptr& failure : fleet.each([](Session& s) { s.start_streaming(); }))
        EXPECT_FALSE(failure);
    ASSERT_TRUE(wait_until([&] { return fleet.figures().hubs[1].gaps >= 20; }));
    for (const std::exception_ptr& failure : fleet.each([](Session& s) { s.stop_streaming(); }))
        EXPECT_FALSE(failure);
    // Once the last packets are in, the figures are the timeline's own counts.
    FleetFigures figures;
    const auto agree = [&] {
        figures = fleet.figures();
        const std::optional<StreamTiming> timing = fleet[1].timing(stream);
        return timing && figures.hubs[1].gaps == timing->gaps &&
               figures.hubs[1].gap_samples == timing->gap_samples &&
               figures.hubs[1].lost_packets == timing->lost_packets;
    };
    ASSERT_TRUE(wait_until(agree));
    const HubFigures& gappy = figures.hubs[1];
    EXPECT_EQ(gappy.gap_samples, 20 * gappy.gaps); // one packet of 20 samples each time
    EXPECT_EQ(gappy.lost_packets, gappy.gaps);
    EXPECT_EQ(gappy.losses, 0U);
    EXPECT_EQ(figures.hubs[0].gaps, 0U);
    EXPECT_EQ(figures.hubs[0].gap_samples, 0U);
    EXPECT_GT(figures.hubs[0].samples, 0U);
    EXPECT_EQ(figures.gaps, gappy.gaps);
    EXPECT_EQ(figures.gap_samples, gappy.gap_samples);
    EXPECT_EQ(figures.lost_packets, gappy.lost_packets);
    EXPECT_EQ(figures.losses, 0U);
}

// A hub that cannot be opened makes the constructor throw its OpenError (after closing the
// others) unless the fleet waits for its hubs; hosts are checked first.
TEST(Fleet, RefusesBadHostsAndNamesTheHubThatCouldNotBeOpened) {
    Hubs hubs;
    std::vector<std::string> hosts = hubs.hosts;
    hosts.insert(hosts.begin() + 3, "127.176.0.5"); // x.y.0.z: nothing listens there
    try {
        Fleet fleet(hosts);
        FAIL() << "no exception";
    } catch (const OpenError& error) {
        EXPECT_EQ(error.host(), "127.176.0.5");
    }
    ReconnectPolicy waiting;
    waiting.wait_for_hub = true;
    Fleet fleet(hosts, waiting);
    EXPECT_FALSE(fleet[3].connected());
    EXPECT_TRUE(fleet[3].running());
    EXPECT_TRUE(fleet[0].connected());

    EXPECT_THROW(Fleet({hubs.hosts[0], hubs.hosts[0]}), std::invalid_argument);
    EXPECT_THROW(Fleet({hubs.hosts[0], ""}), std::invalid_argument);
}

} // namespace

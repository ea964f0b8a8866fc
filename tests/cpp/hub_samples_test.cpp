// Sample callables on a Hub: decoding against the simulator's signal, ownership, changes made
// from inside a callable, and exceptions thrown by a callable.
#include "sample_signal.h"
#include "support/hub_process.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <pelkqelta.hpp>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pelkqelta;
using namespace std::chrono_literals;
using pelkqelta::test::HubProcess;

namespace {

using Clock = std::chrono::steady_clock;

// Polls until `done` holds or `limit` passes.
template <class Done>
void poll_until(Hub& hub, Done done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline)
        hub.poll(20ms);
}

TEST(HubSamples, BlocksOfSeveralKindsDecodeToTheSimulatorsSignal) {
    constexpr uint32_t kRate = 4000;
    constexpr uint64_t kSamples = 400;
    HubProcess simulator({"-s", "0:1", "-s", "1:0", "-s", "4:2", "-s", "6:3", "--samples",
                          std::to_string(kSamples), "-r", std::to_string(kRate), "-p", "25"});
    Hub hub(simulator.host());
    struct Track {
        uint64_t samples = 0;
        uint64_t mismatches = 0;
    };
    std::map<int, Track> tracks;
    for (const StreamId stream : {StreamId(kind::pair0, 1), StreamId(kind::single1, 0),
                                  StreamId(kind::quad4, 2), StreamId(kind::pair6, 3)}) {
        Track& track = tracks[stream.slot()];
        hub.on_samples(stream, [&track](const SampleBlock& block) {
            const StreamId id = block.stream();
            ASSERT_EQ(block.words_per_sample(), words_per_sample(id.kind()));
            for (uint32_t n = 0; n < block.count(); ++n, ++track.samples) {
                for (int word = 0; word < block.words_per_sample(); ++word) {
                    const float expected = pelkqelta::hub::signal_value(
                        id.kind(), id.index(), static_cast<uint32_t>(track.samples),
                        static_cast<uint32_t>(word), kRate);
                    if (block.f32(n, word) != expected) ++track.mismatches;
                }
            }
        });
    }
    hub.start_streaming();
    poll_until(hub, [&] {
        for (const auto& [slot, track] : tracks) {
            if (track.samples < kSamples) return false;
        }
        return true;
    });
    hub.poll(100ms); // more than expected would show here
    for (const auto& [slot, track] : tracks) {
        EXPECT_EQ(track.samples, kSamples) << "slot " << slot;
        EXPECT_EQ(track.mismatches, 0U) << "slot " << slot;
    }
}

struct Boom {
    int code;
};

// The callable of 0:0 throws on its third call. The exception comes out of poll as it was
// thrown, no callable of the hub runs after it during that poll, and the next poll delivers
// again.
TEST(HubSamples, ThrowingCallableSurfacesFromPollAndStopsDispatchUntilItReturns) {
    HubProcess simulator({"-s", "0:0", "-s", "1:0", "-r", "20000", "-p", "20"});
    Hub hub(simulator.host());
    hub.start_streaming();
    int thrower_calls = 0;
    int other_calls = 0;
    int other_calls_at_throw = -1;
    hub.on_samples(StreamId(1, 0), [&](const SampleBlock&) { ++other_calls; });
    hub.on_samples(StreamId(0, 0), [&](const SampleBlock&) {
        if (++thrower_calls == 3) {
            other_calls_at_throw = other_calls;
            throw Boom{42};
        }
    });
    try {
        hub.poll(5s);
        FAIL() << "no exception";
    } catch (const Boom& boom) {
        EXPECT_EQ(boom.code, 42);
    }
    EXPECT_EQ(thrower_calls, 3);
    EXPECT_EQ(other_calls, other_calls_at_throw);

    hub.poll(100ms);
    EXPECT_GT(thrower_calls, 3);
    EXPECT_GT(other_calls, other_calls_at_throw);
}

// A receiving call on the callable's own hub is refused with an Error of kind misuse, which
// the running call rethrows; calls on another hub are allowed.
TEST(HubSamples, CallableMayCallAnotherHubButNotReceiveOnItsOwn) {
    HubProcess simulator({"-s", "0:0", "-r", "2000", "-p", "20"});
    Hub hub(simulator.host());
    Hub other(simulator.host());
    hub.start_streaming();
    std::string other_name;
    hub.on_samples(StreamId(0, 0), [&](const SampleBlock&) {
        if (other_name.empty()) other_name = other.config().f6;
        static_cast<void>(hub.config());
    });
    try {
        poll_until(
            hub, [] { return false; }, 5s);
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), Error::Kind::misuse);
        EXPECT_EQ(error.operation(), "get configuration");
    }
    EXPECT_EQ(other_name, "simulated hub");
}

// Ownership: the hub holds the callable (and what it captures) until it is replaced, cleared
// or the hub is destroyed; a callable that replaces itself keeps its captures alive until the
// running call returns (the sanitizer build shows a use after free otherwise).
TEST(HubSamples, HubOwnsCallablesAndKeepsAReplacedOneAliveWhileItRuns) {
    HubProcess simulator({"-s", "1:0", "-r", "4000", "-p", "20"});
    auto token = std::make_shared<int>(0);
    int replacement_calls = 0;
    {
        Hub hub(simulator.host());
        hub.on_samples(StreamId(1, 0), [token](const SampleBlock&) { ++*token; });
        EXPECT_EQ(token.use_count(), 2);
        hub.clear_samples(StreamId(1, 0));
        EXPECT_EQ(token.use_count(), 1);

        hub.on_samples(StreamId(1, 0), [token, &hub, &replacement_calls](const SampleBlock&) {
            hub.on_samples(StreamId(1, 0),
                           [&replacement_calls](const SampleBlock&) { ++replacement_calls; });
            ++*token; // after its own replacement: must still be alive
        });
        hub.start_streaming();
        Hub moved = std::move(hub); // the callables move with the connection
        poll_until(moved, [&] { return replacement_calls >= 5; });
        EXPECT_EQ(*token, 1);
        EXPECT_EQ(token.use_count(), 1);
        EXPECT_GE(replacement_calls, 5);

        moved.on_samples(StreamId(1, 0), [token](const SampleBlock&) {});
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1); // destroyed with the hub
}

// A StreamId is trivially copyable, so its bytes can be overwritten; the hub checks the stream
// again where it indexes its callables and reaches the library, and refuses such a one instead
// of writing past its table (which the sanitizer build reports).
TEST(HubSamples, AStreamIdWithOverwrittenBytesIsRefusedNotUsedAsAnIndex) {
    HubProcess simulator({}, "127.133");
    Hub hub(simulator.host());
    struct Bytes {
        int kind, index;
    };
    for (const Bytes bytes : {Bytes{50, 0}, Bytes{0, 4}, Bytes{-1, 0}, Bytes{6, -7}}) {
        StreamId stream(0, 0);
        static_assert(sizeof stream == sizeof bytes);
        std::memcpy(static_cast<void*>(&stream), &bytes, sizeof stream);
        const std::string name = std::to_string(bytes.kind) + ":" + std::to_string(bytes.index);
        for (const bool clearing : {false, true}) {
            try {
                if (clearing) {
                    hub.clear_samples(stream);
                } else {
                    hub.on_samples(stream, [](const SampleBlock&) {});
                }
                ADD_FAILURE() << "accepted stream " << name;
            } catch (const Error& error) {
                EXPECT_EQ(error.kind(), Error::Kind::misuse) << error.what();
                EXPECT_EQ(error.library_text(),
                          "stream " + name + " is out of range (kind 0..6, index 0..3)");
            }
        }
    }
    EXPECT_NO_THROW(static_cast<void>(hub.config())); // the hub is unharmed
}

// The library frees a handle closed from its own callback as the running call returns; the hub
// must forget it then, or its destructor closes it a second time (the sanitizer build reports
// that), whether or not the callable also threw.
TEST(HubSamples, AHandleClosedFromACallableIsForgottenByTheHub) {
    HubProcess simulator({"-s", "0:0", "-r", "2000", "-p", "20"}, "127.133");
    for (const bool also_throws : {false, true}) {
        SCOPED_TRACE(also_throws ? "and throws" : "and returns");
        Hub hub(simulator.host());
        hub.start_streaming();
        hub.on_samples(StreamId(0, 0), [&hub, also_throws](const SampleBlock&) {
            qelta_close(hub.handle());
            if (also_throws) throw std::runtime_error("after closing");
        });
        try {
            poll_until(
                hub, [] { return false; }, 5s);
            ADD_FAILURE() << "no exception";
        } catch (const Error& error) {
            EXPECT_FALSE(also_throws) << error.what();
            EXPECT_EQ(error.kind(), Error::Kind::closed) << error.what();
        } catch (const std::runtime_error& error) {
            EXPECT_TRUE(also_throws) << error.what();
        }
        EXPECT_FALSE(hub.connected());
        hub.clear_samples(StreamId(0, 0));
        hub.reconnect(); // a new connection works as before
        EXPECT_STREQ(hub.config().f6, "simulated hub");
    }
}

} // namespace

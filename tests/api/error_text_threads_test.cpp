// The error text under threads that fail at the same time with different texts: each thread must
// read its own failure's text, whole, right after its call, however often the others fail.
#include "paired_handle.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Nothing listens on port 3000 here, so an open is refused at once.
constexpr const char* kNobodyListens = "127.170.0.1";

struct FailingCall {
    const char* name;
    std::function<bool()> call; // fails each time it is called
};

// Calls `failing.call` until `stop`, comparing each text read right after the call with
// `expected`; returns how many texts differed and records the first one that did.
long count_foreign_texts(const FailingCall& failing, const std::string& expected,
                         const std::atomic<bool>& stop, std::string& first_foreign) {
    long foreign = 0;
    long calls = 0;
    while (!stop.load(std::memory_order_relaxed) || calls < 200) {
        ++calls;
        if (failing.call()) {
            ++foreign; // a call meant to fail succeeded: count it as wrong as well
            continue;
        }
        const std::string text = qelta_getlasterror();
        if (text == expected) continue;
        if (foreign++ == 0) first_foreign = text;
    }
    return foreign;
}

TEST(ErrorTextThreads, EachThreadReadsItsOwnFailureWhileOthersFail) {
    // A handle whose hub has gone: every poll fails with the plain text.
    const pelkqelta::test::PairedHandle gone;
    ::close(gone.peer);
    const std::vector<FailingCall> calls = {
        {"unresolvable open", [] { return qelta_open("no..such.host") != nullptr; }},
        {"refused open", [] { return qelta_open(kNobodyListens) != nullptr; }},
        {"poll of a closed connection", [&] { return qelta_poll(gone.handle, 0); }},
    };

    // The texts each call leaves when it fails alone; they differ, so a text from another
    // thread, or pieces of one, cannot pass for a thread's own.
    std::vector<std::string> expected;
    for (const FailingCall& failing : calls) {
        ASSERT_FALSE(failing.call()) << failing.name;
        expected.emplace_back(qelta_getlasterror());
    }
    ASSERT_EQ(expected[1], "connect: Connection refused");
    ASSERT_EQ(expected[2], "(unspecific)");
    ASSERT_NE(expected[0], expected[1]);

    std::atomic<bool> stop{false};
    std::vector<long> foreign(calls.size(), 0);
    std::vector<std::string> first_foreign(calls.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < calls.size(); ++i) {
        threads.emplace_back([&, i] {
            foreign[i] = count_foreign_texts(calls[i], expected[i], stop, first_foreign[i]);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();

    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(foreign[i], 0) << calls[i].name << ": first foreign text \"" << first_foreign[i]
                                 << "\"";
    }
}

// A thread's text is its own from the start: empty on a thread that has not failed, and kept
// there while another thread fails.
TEST(ErrorTextThreads, AThreadThatHasNotFailedSeesNoText) {
    ASSERT_EQ(qelta_open(kNobodyListens), nullptr);
    const std::string mine = qelta_getlasterror();
    std::string other_before;
    std::string other_after;
    std::thread other([&] {
        other_before = qelta_getlasterror();
        EXPECT_EQ(qelta_open("no..such.host"), nullptr);
        other_after = qelta_getlasterror();
    });
    other.join();
    EXPECT_EQ(other_before, "");
    EXPECT_NE(other_after, "");
    EXPECT_EQ(std::string(qelta_getlasterror()), mine);
}

} // namespace

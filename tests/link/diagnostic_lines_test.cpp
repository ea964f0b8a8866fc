// The bound on a connection's diagnostic lines, driven with explicit ticks: what prints in each
// second, what is counted, and when the summary comes.
#include "link/diagnostic_lines.h"
#include "support/printed_by.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using pelkqelta::DiagnosticLines;
using pelkqelta::Tick;

namespace {

enum class Line { byte, response, send, call_returns };

// `count` lines of one kind at `tick`, or `count` calls returning then.
struct Step {
    Tick tick;
    Line line;
    int count = 1;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string printed;
};

std::string times(int count, const std::string& line) {
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += line;
    return lines;
}

std::string run(const std::vector<Step>& steps) {
    DiagnosticLines lines;
    return pelkqelta::test::printed_by([&] {
        for (const Step& step : steps) {
            for (int i = 0; i < step.count; ++i) {
                switch (step.line) {
                case Line::byte:
                    lines.unexpected_byte(0x00, step.tick);
                    break;
                case Line::response:
                    lines.ignored_response(0xD7, step.tick);
                    break;
                case Line::send:
                    lines.send_failure("send: Broken pipe", step.tick);
                    break;
                case Line::call_returns:
                    lines.call_returned(step.tick);
                    break;
                }
            }
        }
    });
}

const std::string kByte = "Unexpected 00\n";
const std::string kResponse = "Ignored unexpected response D7\n";
const std::string kSend = "Error: send: Broken pipe\n";
constexpr Tick kLate = 0xFFFFFF00; // a second that runs across the tick's wrap

TEST(DiagnosticLines, EachSecondPrintsItsFirstLinesAndSummarisesTheRest) {
    // The budget is spent, then 150 calls each hold back one line and return within the
    // second: the first 100 summarise as they return, the other 50 lines wait for the second's
    // end, which the next line shows.
    std::vector<Step> tight_loop = {{0, Line::byte, 100}};
    for (Tick tick = 1; tick <= 150; ++tick) {
        tight_loop.push_back({tick, Line::byte});
        tight_loop.push_back({tick, Line::call_returns});
    }
    tight_loop.push_back({1000, Line::byte});
    const std::string tight_loop_printed =
        times(100, kByte) + times(100, "... 1 more line like Unexpected 00 not shown\n") +
        "... 50 more lines like Unexpected 00 not shown\n" + kByte;

    const std::vector<Case> cases = {
        {"a few lines of each kind print as they are; nothing to summarise",
         {{5, Line::byte, 2}, {6, Line::response}, {7, Line::send}, {8, Line::call_returns}},
         kByte + kByte + kResponse + kSend},
        {"exactly the budget: no summary",
         {{0, Line::byte, 100}, {999, Line::call_returns}},
         times(100, kByte)},
        {"one line over: summarised in the singular when the call returns",
         {{0, Line::byte, 101}, {1, Line::call_returns}},
         times(100, kByte) + "... 1 more line like Unexpected 00 not shown\n"},
        {"a flood of mixed lines: quoted by the first held back, counted all together",
         {{0, Line::byte, 100},
          {1, Line::response, 3},
          {2, Line::byte, 5000},
          {3, Line::call_returns}},
         times(100, kByte) + "... 5003 more lines like Ignored unexpected response D7 not shown\n"},
        {"the second ends at the next line: summary, then a new budget",
         {{10, Line::byte, 150}, {1009, Line::byte, 1}, {1010, Line::response, 2}},
         times(100, kByte) + "... 51 more lines like Unexpected 00 not shown\n" + kResponse +
             kResponse},
        {"a returning call's summary leaves the second's budget spent",
         {{0, Line::byte, 120},
          {0, Line::call_returns},
          {500, Line::send, 5},
          {600, Line::call_returns}},
         times(100, kByte) + "... 20 more lines like Unexpected 00 not shown\n" +
             "... 5 more lines like Error: send: Broken pipe not shown\n"},
        {"a second that runs across the wrap of the tick",
         {{kLate, Line::byte, 100}, {kLate + 999, Line::byte, 2}, {kLate + 1000, Line::byte, 1}},
         times(100, kByte) + "... 2 more lines like Unexpected 00 not shown\n" + kByte},
        {"calls returning in a tight loop during a flood: their summaries are bounded too",
         tight_loop, tight_loop_printed},
        {"a second with nothing held back ends without a summary",
         {{0, Line::byte, 3}, {2000, Line::byte, 1}, {2001, Line::call_returns}},
         times(4, kByte)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps), c.printed);
    }
}

TEST(DiagnosticLines, AFailureTextTooLongForALineIsCutAndStillEndsTheLine) {
    // A system's message of any length: the line keeps its newline, and a held-back one is
    // quoted by its beginning.
    const std::string text(600, 'x');
    DiagnosticLines lines;
    const std::string printed = pelkqelta::test::printed_by([&] {
        for (int i = 0; i < 101; ++i)
            lines.send_failure(text.c_str(), 0);
        lines.call_returned(1);
    });
    const std::string line = "Error: " + std::string(503, 'x') + "\n";
    EXPECT_EQ(printed, times(100, line) + "... 1 more line like Error: " + std::string(88, 'x') +
                           " not shown\n");
}

} // namespace

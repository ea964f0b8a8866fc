/*
 * Starts the tool against a given hub, and checks the rows it printed against a signal computed
 * here from a formula. Streamed text is split by lines_of, and expect_signal_rows then compares
 * each word with hub_signal, using kind * 4 + index as the slot. The functions keep no state
 * between calls. Output files are named by temp_path and read back by file_text.
 */
#include "qelta_runs.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace pelkqelta::test {

Outcome qelta(const std::string& host, std::vector<std::string> args, const std::string& input) {
    std::vector<std::string> argv{QELTA_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--host");
    argv.push_back(host);
    return run_program(argv, input);
}

std::string describe(const Outcome& outcome) {
    return "status " + std::to_string(outcome.status) + "\nstdout: " + outcome.out +
           "\nstderr: " + outcome.err;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string file_text(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, got);
        std::fclose(file);
    }
    return text;
}

std::string temp_path(const std::string& name) {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps apart runs of the same test at once (another build, another user),
    // which would otherwise write and remove each other's files.
    return testing::TempDir() + "qelta_" + std::to_string(::getpid()) + "_" + test->name() + "_" +
           name;
}

double hub_signal(int slot, uint64_t t, int c) {
    const double rate = 1000;
    // The remainder is taken in integers, so large timestamps lose no precision. Slot 4 at t = 50
    // gives 250 / 1000, a quarter turn, and word 0 is 1000.
    const double phase = static_cast<double>(((slot + 1) * t) % 1000) / rate;
    return 1000 * std::sin(2 * M_PI * phase + c * M_PI / 2);
}

// A failed assertion returns from this function only, and the calling test goes on.
void expect_signal_rows(const std::string& csv, const std::vector<std::pair<int, int>>& streams,
                        uint64_t samples) {
    const auto lines = lines_of(csv);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines[0].rfind("kind,index,n,w0", 0)) << lines[0];
    ASSERT_EQ(1 + streams.size() * samples, lines.size());
    std::vector<uint64_t> next(streams.size(), 0);
    for (size_t i = 1; i < lines.size(); ++i) {
        int kind = -1, index = -1;
        unsigned long long n = 0;
        double w[4] = {0, 0, 0, 0};
        const int fields = std::sscanf(lines[i].c_str(), "%d,%d,%llu,%lf,%lf,%lf,%lf", &kind,
                                       &index, &n, &w[0], &w[1], &w[2], &w[3]);
        // Rows of different streams may interleave freely; each stream counts its own samples in
        // next.
        size_t s = 0;
        while (s < streams.size() && streams[s] != std::pair{kind, index})
            ++s;
        ASSERT_LT(s, streams.size()) << lines[i];
        ASSERT_EQ(next[s], n) << "stream " << kind << ":" << index << " out of order at line " << i;
        ++next[s];
        // The number of words follows from the kind, and sscanf must have filled exactly that many
        // after the three leading columns.
        const int words = kind == 1 ? 1 : kind == 4 ? 4 : 2;
        ASSERT_EQ(3 + words, fields) << lines[i];
        for (int c = 0; c < words; ++c)
            ASSERT_NEAR(hub_signal(kind * 4 + index, n, c), w[c], 0.01) << lines[i];
    }
}

} // namespace pelkqelta::test

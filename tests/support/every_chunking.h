// The chunkings a stream parser must not notice: its input whole, byte by byte, and split in two
// at every offset. A parser test describes one run as "the outcome of feeding these bytes with
// cuts at these offsets" and gets every chunking checked against the whole feed.
#pragma once

#include <cstddef>
#include <gtest/gtest.h>
#include <vector>

namespace pelkqelta::test {

// Calls `take(offset, count)` for each piece of `size` bytes cut at `cuts` (ascending).
template <class Take>
void for_each_piece(size_t size, const std::vector<size_t>& cuts, Take take) {
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : size;
        take(start, end - start);
        start = end;
    }
}

// Runs `outcome(cuts)` on `size` bytes whole, byte by byte and (with `every_split`) split at
// every offset, expects every outcome to equal the whole one, and returns that. The outcome
// must be comparable with == and printable by GoogleTest.
template <class Outcome>
auto expect_same_in_every_chunking(size_t size, Outcome outcome, bool every_split = true) {
    const auto whole = outcome(std::vector<size_t>{});
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < size; ++i)
        every_byte.push_back(i);
    EXPECT_TRUE(outcome(every_byte) == whole) << "fed byte by byte";
    if (every_split) {
        for (size_t cut = 1; cut < size; ++cut) {
            const bool same = outcome(std::vector<size_t>{cut}) == whole;
            EXPECT_TRUE(same) << "split at " << cut;
            if (!same) break; // one offset is enough to show the fault
        }
    }
    return whole;
}

} // namespace pelkqelta::test

// Stream names, sample sizes and the decoding of sample blocks, without a hub.
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <pelkqelta.hpp>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

using namespace pelkqelta;

namespace {

TEST(StreamTypes, SampleSizesOfEveryKind) {
    // Kinds 0 to 6. Kind 4 alone has 16 bytes, so 16 / 4 = 4 words, and kind 1 alone has 4 bytes,
    // one word.
    const int expected_bytes[kStreamKinds] = {8, 4, 8, 8, 16, 8, 8};
    for (int kind = 0; kind < kStreamKinds; ++kind) {
        EXPECT_EQ(bytes_per_sample(kind), expected_bytes[kind]) << "kind " << kind;
        EXPECT_EQ(words_per_sample(kind), expected_bytes[kind] / 4) << "kind " << kind;
        for (int index = 0; index < kStreamIndexes; ++index)
            EXPECT_EQ(StreamId(kind, index).bytes_per_sample(), expected_bytes[kind]);
    }
    // Evaluated by the compiler, so bytes_per_sample must work in constant expressions as well as
    // throw at run time.
    static_assert(bytes_per_sample(kind::quad4) == 16 && bytes_per_sample(kind::single1) == 4);
    EXPECT_THROW(bytes_per_sample(-1), std::out_of_range);
    EXPECT_THROW(bytes_per_sample(7), std::out_of_range);
}

TEST(StreamTypes, StreamIdChecksItsRangeAndNamesSlotAndSsrc) {
    const StreamId stream(2, 3);
    // Slots number the streams kind by kind, four indexes each: 2 * 4 + 3 = 11. The ssrc is one
    // more, 12.
    EXPECT_EQ(stream.slot(), 11);
    EXPECT_EQ(stream.ssrc(), 12U);
    EXPECT_EQ(StreamId::from_slot(11), stream);
    EXPECT_NE(StreamId(3, 2), stream);
    struct Bad {
        int kind, index;
    };
    // Each pair has one value just outside its range, 0 to 6 for the kind or 0 to 3 for the index.
    // Slot 28 below is the first past 6 * 4 + 3 = 27.
    for (const Bad bad : {Bad{-1, 0}, Bad{7, 0}, Bad{0, -1}, Bad{0, 4}}) {
        EXPECT_THROW(StreamId(bad.kind, bad.index), std::out_of_range)
            << bad.kind << ":" << bad.index;
    }
    EXPECT_THROW(StreamId::from_slot(28), std::out_of_range);

    std::unordered_set<StreamId> all;
    for (int slot = 0; slot < kStreamSlots; ++slot)
        all.insert(StreamId::from_slot(slot));
    // Hash collisions alone would not shrink the set; a smaller size means that two slots gave
    // equal ids.
    EXPECT_EQ(all.size(), static_cast<size_t>(kStreamSlots));
}

// Whether `stream.kind` can be assigned, as it could while the members were public.
template <class T, class = void>
struct kind_is_assignable : std::false_type {};
// Chosen only when the assignment compiles for a non-const T; otherwise substitution fails without
// an error and the primary template's false remains.
template <class T>
struct kind_is_assignable<T, std::void_t<decltype(std::declval<T&>().kind = 50)>> : std::true_type {
};

TEST(StreamTypes, AStreamIdCannotBeChangedIntoAStreamThatDoesNotExist) {
    static_assert(!kind_is_assignable<StreamId>::value, "a StreamId's kind must not be writable");
    StreamId stream(6, 3);
    // The temporary's constructor throws before the assignment starts, so `stream` is not touched.
    EXPECT_THROW(stream = StreamId(7, 0), std::out_of_range);
    EXPECT_EQ(stream, StreamId(6, 3)) << "a failed construction leaves the target as it was";
    EXPECT_EQ(stream.kind(), 6);
    EXPECT_EQ(stream.index(), 3);
}

// Ordered by kind, then index; the same order and identity in ordered and hashed maps.
TEST(StreamTypes, StreamIdsOrderBySlotAndKeyBothKindsOfMap) {
    // Slots 0, 3, 4, 18 and 27. The step from 0:3 to 1:0 catches an order that compares the index
    // before the kind.
    const StreamId ascending[] = {StreamId(0, 0), StreamId(0, 3), StreamId(1, 0), StreamId(4, 2),
                                  StreamId(6, 3)};
    for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const StreamId a = ascending[i], b = ascending[i + 1];
        EXPECT_TRUE(a < b && b > a && a <= b && b >= a) << a.slot() << " before " << b.slot();
        EXPECT_FALSE(b < a || a > b || b <= a || a >= b) << a.slot() << " before " << b.slot();
        EXPECT_TRUE(a <= a && a >= a && !(a < a)) << a.slot();
    }

    std::map<StreamId, int> ordered;
    std::unordered_map<StreamId, int> hashed;
    // Inserted from last to first, so the ascending walk below comes from the key order and not
    // from the order of insertion.
    for (auto it = std::rbegin(ascending); it != std::rend(ascending); ++it) {
        ordered[*it] = it->slot();
        hashed[*it] = it->slot();
    }
    ordered[StreamId(4, 2)] += 100; // the same key, not a new entry
    hashed[StreamId(4, 2)] += 100;
    ASSERT_EQ(ordered.size(), std::size(ascending));
    ASSERT_EQ(hashed.size(), std::size(ascending));
    size_t i = 0;
    for (const auto& [stream, value] : ordered) {
        EXPECT_EQ(stream, ascending[i++]);
        EXPECT_EQ(hashed.at(stream), value);
    }
    // Slot 4 * 4 + 2 = 18, plus the 100 added above.
    EXPECT_EQ(ordered.at(StreamId(4, 2)), 118);
}

// Two 8-byte samples one byte into a buffer, so the view is unaligned: sample 0 holds the float
// 1.5 and the integer -2, sample 1 the words 0x04030201 and 0x80000000.
TEST(SampleBlockDecoding, ReadsLittleEndianWordsAsFloatsAndIntegers) {
    std::array<uint8_t, 17> buffer{};
    uint8_t* samples = buffer.data() + 1;
    const float one_and_a_half = 1.5F;
    uint32_t bits = 0;
    std::memcpy(&bits, &one_and_a_half, sizeof bits);
    const uint32_t words[4] = {bits, 0xFFFFFFFEU, 0x04030201U, 0x80000000U};
    // Shifts put the low byte first whatever the host's byte order: 0x04030201 is stored as 01 02
    // 03 04, starting at samples + 8.
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b)
            samples[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    }

    const SampleBlock block(StreamId(kind::pair2, 1), samples, 2);
    EXPECT_EQ(block.stream(), StreamId(2, 1));
    EXPECT_EQ(block.count(), 2U);
    EXPECT_EQ(block.words_per_sample(), 2);
    EXPECT_EQ(block.size_bytes(), 16U);
    EXPECT_EQ(block.end() - block.begin(), 16);
    EXPECT_EQ(block.f32(0, 0), 1.5F);
    EXPECT_EQ(block.i32(0, 1), -2);
    EXPECT_EQ(block.u32(1, 0), 0x04030201U);
    EXPECT_EQ(block.i32(1, 1), INT32_MIN);
    EXPECT_EQ(block.sample(1), samples + 8);

    EXPECT_THROW(block.u32(2, 0), std::out_of_range);
    // Word 2 of sample 0 would be the first word of sample 1, still inside the buffer, so the word
    // index needs a check of its own.
    EXPECT_THROW(block.u32(0, 2), std::out_of_range);
    EXPECT_THROW(block.f32(0, -1), std::out_of_range);
    // A quad sample has four words, a single one.
    EXPECT_NO_THROW(SampleBlock(StreamId(kind::quad4, 0), samples, 1).u32(0, 3));
    // The four samples cover 16 bytes, but each is one word long, so word 1 is refused although
    // the view holds those bytes.
    EXPECT_THROW(SampleBlock(StreamId(kind::single1, 0), samples, 4).u32(0, 1), std::out_of_range);
}

} // namespace

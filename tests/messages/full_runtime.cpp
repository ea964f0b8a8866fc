// The full Protocol Buffers runtime's side of the cross-check: it encodes public structures and
// compares what it decodes with them, field by field (floats bitwise). Kept apart from nanopb,
// whose C++ support claims the name that the schema's option extension also takes.
#include "full_runtime.h"

#include "full/hub_messages.pb.h"

#include <bit>
#include <gtest/gtest.h>

namespace {

// Comparing bit patterns tells 0.0 from negative zero and lets a NaN match itself, neither of
// which == on floats would do.
uint32_t bits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// These two are declared ahead because the entry templates below call them for SensorInfo.
// Argument-dependent lookup does not reach into an unnamed namespace, so a template finds only
// overloads declared before it; the other entry types are defined early enough already.
void put(const SensorEntry& in, pelkwire::SensorEntry& out);
void expect_same(const pelkwire::SensorEntry& full, const SensorEntry& ours);

// ---- public structure -> full runtime message ----

void put(const DspEntry& in, pelkwire::DspEntry& out) {
    out.set_f1(in.f1);
    out.set_f2(in.f2);
    out.set_f3(in.f3);
    out.set_f4(in.f4);
}
void put(const FilterBlock& in, pelkwire::FilterBlock& out) {
    out.set_f1(in.f1);
    out.set_f2(in.f2);
    out.set_f3(in.f3);
    out.set_f4(in.f4);
    out.set_f5(in.f5);
    out.set_f6(in.f6);
    out.set_f7(in.f7);
}
void put(const ChannelEntry& in, pelkwire::ChannelEntry& out) {
    out.set_f1(in.f1);
    out.set_f2(in.f2);
    out.set_f3(in.f3);
}
// f6 is handed over as a C string and read up to its terminator, so a Config whose 32 characters
// are all used must not be passed here.
void put(const Config& in, pelkwire::Config& out) {
    out.set_f1(in.f1);
    out.set_f2(in.f2);
    out.set_f3(in.f3);
    out.set_f4(in.f4);
    out.set_f5(in.f5);
    out.set_f6(in.f6);
}
// Appends to out, which must therefore start empty, and trusts entries_count to be within the
// array. The element overload of put is chosen by the entry type.
template <class Message, class Full>
void put_entries(const Message& in, Full& out) {
    for (size_t i = 0; i < in.entries_count; ++i)
        put(in.entries[i], *out.add_entries());
}
void put(const DspParameters& in, pelkwire::DspParameters& out) {
    put_entries(in, out);
}
void put(const FilterblockSettings& in, pelkwire::FilterblockSettings& out) {
    put_entries(in, out);
}
void put(const ChannelSelection& in, pelkwire::ChannelSelection& out) {
    put_entries(in, out);
}
// The case labels are the schema's field numbers, and calling a setter of the choice is what
// selects it, even for a zero value. Any other which_choice leaves the choice unset, so only f1
// can reach the wire.
void put(const SensorControl& in, pelkwire::SensorControl& out) {
    out.set_f1(in.f1);
    switch (in.which_choice) {
    case 2:
        out.set_f2(in.choice.f2);
        break;
    case 3:
        out.set_f3(in.choice.f3);
        break;
    case 4: {
        // mutable_f4() already selects f4, so the choice survives even if all four members are
        // zero.
        pelkwire::SensorControlF4& f4 = *out.mutable_f4();
        f4.set_f1(in.choice.f4.f1);
        f4.set_f2(in.choice.f4.f2);
        f4.set_f3(in.choice.f4.f3);
        f4.set_f4(in.choice.f4.f4);
        break;
    }
    case 5:
        // The array has a fixed length of two, so the body runs for a zero pair too, and that both
        // selects f5 and records two elements.
        for (const uint8_t value : in.choice.f5.f1)
            out.mutable_f5()->add_f1(value);
        break;
    default:
        break;
    }
}
void put(const LossStats& in, pelkwire::LossStats& out) {
    out.set_f1(in.f1);
    out.set_f2(in.f2);
    out.set_f3(in.f3);
}
void put(const SensorEntryF4F1F3& in, pelkwire::SensorEntryF4F1F3& out) {
    out.set_f1(in.f1);
    out.set_f2(in.f2);
    out.set_f3(in.f3);
}
// Both arrays have a fixed length and no count, so all three elements of each are added, zeros
// included; expect_fixed later requires that same number.
void put(const SensorEntryF4F1F8& in, pelkwire::SensorEntryF4F1F8& out) {
    for (const uint16_t value : in.f8)
        out.add_f8(value);
    for (const uint16_t value : in.f10)
        out.add_f10(value);
}
// Optional parts are guarded by their has_ flags because merely calling mutable_f3() marks the
// part as present. What the structure holds behind a cleared flag is ignored. f1 and f2 are
// character arrays read up to their terminator.
void put(const SensorEntryF4F1& in, pelkwire::SensorEntryF4F1& out) {
    out.set_f1(in.f1);
    out.set_f2(in.f2);
    if (in.has_f3) put(in.f3, *out.mutable_f3());
    if (in.has_f4) put(in.f4, *out.mutable_f4());
    for (const uint8_t value : in.f5)
        out.add_f5(value);
    out.set_f6(in.f6);
    out.set_f7(in.f7);
    if (in.has_f8) put(in.f8, *out.mutable_f8());
    if (in.has_f9) put(in.f9, *out.mutable_f9());
    out.set_f10(in.f10);
}
void put(const SensorEntry& in, pelkwire::SensorEntry& out) {
    out.set_f1(in.f1);
    out.set_f2(in.f2);
    if (in.has_f3) {
        out.mutable_f3()->set_f1(in.f3.f1);
        out.mutable_f3()->set_f2(in.f3.f2);
        out.mutable_f3()->set_f3(in.f3.f3);
    }
    // mutable_f4() is called before which_choice is looked at, so an f4 that is present without a
    // choice is kept as an empty submessage instead of vanishing.
    if (in.has_f4) {
        pelkwire::SensorEntryF4& f4 = *out.mutable_f4();
        if (in.f4.which_choice == 1) put(in.f4.choice.f1, *f4.mutable_f1());
    }
    // f5 has plain members besides its choice, so they are copied whatever which_choice says.
    // Values other than 4 and 5 leave the choice unset.
    if (in.has_f5) {
        pelkwire::SensorEntryF5& f5 = *out.mutable_f5();
        f5.set_f1(in.f5.f1);
        f5.set_f2(in.f5.f2);
        f5.set_f3(in.f5.f3);
        if (in.f5.which_choice == 4) {
            for (const uint8_t value : in.f5.choice.f4.f1)
                f5.mutable_f4()->add_f1(value);
        } else if (in.f5.which_choice == 5) {
            pelkwire::SensorEntryF5F5& inner = *f5.mutable_f5();
            inner.set_f1(in.f5.choice.f5.f1);
            inner.set_f2(in.f5.choice.f5.f2);
            inner.set_f3(in.f5.choice.f5.f3);
            inner.set_f4(in.f5.choice.f5.f4);
            inner.set_f5(in.f5.choice.f5.f5);
        }
    }
}
void put(const SensorInfo& in, pelkwire::SensorInfo& out) {
    put_entries(in, out);
}

// ---- field-by-field comparison of a full runtime message with a public structure ----

template <class Values, class Array>
void expect_fixed(const Values& full, const Array& ours, const char* name) {
    // Array is deduced as a real array type, so sizeof gives its full size: six bytes of uint16_t
    // make a count of 3. A pointer argument would yield a wrong count. The size assertion protects
    // Get from an index out of range; it leaves only this function, and the caller goes on with
    // its other members.
    const size_t count = sizeof ours / sizeof ours[0];
    ASSERT_EQ(static_cast<size_t>(full.size()), count) << name;
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(full.Get(static_cast<int>(i)), ours[i]) << name;
}

// In these overloads integer members are compared by value and float members through bits(), so a
// float that changed only its sign of zero is still reported.
void expect_same(const pelkwire::DspEntry& full, const DspEntry& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    EXPECT_EQ(bits(full.f2()), bits(ours.f2));
    EXPECT_EQ(bits(full.f3()), bits(ours.f3));
    EXPECT_EQ(full.f4(), ours.f4);
}
void expect_same(const pelkwire::FilterBlock& full, const FilterBlock& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    EXPECT_EQ(full.f2(), ours.f2);
    EXPECT_EQ(bits(full.f3()), bits(ours.f3));
    EXPECT_EQ(bits(full.f4()), bits(ours.f4));
    EXPECT_EQ(bits(full.f5()), bits(ours.f5));
    EXPECT_EQ(full.f6(), ours.f6);
    EXPECT_EQ(full.f7(), ours.f7);
}
void expect_same(const pelkwire::ChannelEntry& full, const ChannelEntry& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    EXPECT_EQ(full.f2(), ours.f2);
    EXPECT_EQ(full.f3(), ours.f3);
}
// f6 is compared as a C string: the decoded text must equal the characters before the terminator,
// and the bytes after it are not looked at.
void expect_same(const pelkwire::Config& full, const Config& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    EXPECT_EQ(full.f2(), ours.f2);
    EXPECT_EQ(bits(full.f3()), bits(ours.f3));
    EXPECT_EQ(bits(full.f4()), bits(ours.f4));
    EXPECT_EQ(bits(full.f5()), bits(ours.f5));
    EXPECT_EQ(full.f6(), ours.f6);
}
// The count is asserted first, since a longer decoded list would index past the entries that are
// filled in ours. The trace adds the index of the entry to a failure, which the member comparisons
// themselves do not show.
template <class Full, class Message>
void expect_same_entries(const Full& full, const Message& ours) {
    ASSERT_EQ(static_cast<size_t>(full.entries_size()), ours.entries_count);
    for (int i = 0; i < full.entries_size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(full.entries(i), ours.entries[i]);
    }
}
void expect_same(const pelkwire::DspParameters& full, const DspParameters& ours) {
    expect_same_entries(full, ours);
}
void expect_same(const pelkwire::FilterblockSettings& full, const FilterblockSettings& ours) {
    expect_same_entries(full, ours);
}
void expect_same(const pelkwire::ChannelSelection& full, const ChannelSelection& ours) {
    expect_same_entries(full, ours);
}
// choice_case() returns the field number of the selected member, or 0 for none, so it can be
// compared with which_choice directly. A mismatch returns before the switch would read a union
// member that was not decoded. A structure with an unknown choice such as 7 cannot pass, because
// the full runtime reports 0 for it.
void expect_same(const pelkwire::SensorControl& full, const SensorControl& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    ASSERT_EQ(static_cast<int>(full.choice_case()), ours.which_choice);
    switch (ours.which_choice) {
    case 2:
        EXPECT_EQ(full.f2(), ours.choice.f2);
        break;
    case 3:
        EXPECT_EQ(full.f3(), ours.choice.f3);
        break;
    case 4:
        EXPECT_EQ(full.f4().f1(), ours.choice.f4.f1);
        EXPECT_EQ(full.f4().f2(), ours.choice.f4.f2);
        EXPECT_EQ(full.f4().f3(), ours.choice.f4.f3);
        EXPECT_EQ(full.f4().f4(), ours.choice.f4.f4);
        break;
    case 5:
        expect_fixed(full.f5().f1(), ours.choice.f5.f1, "f5.f1");
        break;
    default:
        break;
    }
}
void expect_same(const pelkwire::LossStats& full, const LossStats& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    EXPECT_EQ(full.f2(), ours.f2);
    EXPECT_EQ(full.f3(), ours.f3);
}
void expect_same(const pelkwire::SensorEntryF4F1F3& full, const SensorEntryF4F1F3& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    EXPECT_EQ(full.f2(), ours.f2);
    EXPECT_EQ(full.f3(), ours.f3);
}
void expect_same(const pelkwire::SensorEntryF4F1F8& full, const SensorEntryF4F1F8& ours) {
    expect_fixed(full.f8(), ours.f8, "f8");
    expect_fixed(full.f10(), ours.f10, "f10");
}
// Presence is compared before content: if the flags differ the function returns, as accessors of
// an absent part would only give default values. When both flags are clear, the part of the
// structure behind them is not checked.
void expect_same(const pelkwire::SensorEntryF4F1& full, const SensorEntryF4F1& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    EXPECT_EQ(full.f2(), ours.f2);
    ASSERT_EQ(full.has_f3(), ours.has_f3);
    if (ours.has_f3) expect_same(full.f3(), ours.f3);
    ASSERT_EQ(full.has_f4(), ours.has_f4);
    if (ours.has_f4) expect_same(full.f4(), ours.f4);
    expect_fixed(full.f5(), ours.f5, "f5");
    EXPECT_EQ(full.f6(), ours.f6);
    EXPECT_EQ(full.f7(), ours.f7);
    ASSERT_EQ(full.has_f8(), ours.has_f8);
    if (ours.has_f8) expect_same(full.f8(), ours.f8);
    ASSERT_EQ(full.has_f9(), ours.has_f9);
    if (ours.has_f9) expect_same(full.f9(), ours.f9);
    EXPECT_EQ(full.f10(), ours.f10);
}
// Follows the same order at each level: the presence flag, then the choice number, then the
// members of the selected choice. A failed assertion skips the rest of this entry, but
// expect_same_entries still goes on to the next one.
void expect_same(const pelkwire::SensorEntry& full, const SensorEntry& ours) {
    EXPECT_EQ(full.f1(), ours.f1);
    EXPECT_EQ(full.f2(), ours.f2);
    ASSERT_EQ(full.has_f3(), ours.has_f3);
    if (ours.has_f3) {
        EXPECT_EQ(full.f3().f1(), ours.f3.f1);
        EXPECT_EQ(full.f3().f2(), ours.f3.f2);
        EXPECT_EQ(full.f3().f3(), ours.f3.f3);
    }
    ASSERT_EQ(full.has_f4(), ours.has_f4);
    // Only choice 1 has content to compare; if both sides report 0, f4 is present and empty, which
    // counts as a match.
    if (ours.has_f4) {
        ASSERT_EQ(static_cast<int>(full.f4().choice_case()), ours.f4.which_choice);
        if (ours.f4.which_choice == 1) expect_same(full.f4().f1(), ours.f4.choice.f1);
    }
    ASSERT_EQ(full.has_f5(), ours.has_f5);
    if (ours.has_f5) {
        const pelkwire::SensorEntryF5& f5 = full.f5();
        EXPECT_EQ(f5.f1(), ours.f5.f1);
        EXPECT_EQ(f5.f2(), ours.f5.f2);
        EXPECT_EQ(f5.f3(), ours.f5.f3);
        ASSERT_EQ(static_cast<int>(f5.choice_case()), ours.f5.which_choice);
        if (ours.f5.which_choice == 4) {
            expect_fixed(f5.f4().f1(), ours.f5.choice.f4.f1, "f5.f4.f1");
        } else if (ours.f5.which_choice == 5) {
            EXPECT_EQ(f5.f5().f1(), ours.f5.choice.f5.f1);
            EXPECT_EQ(f5.f5().f2(), ours.f5.choice.f5.f2);
            EXPECT_EQ(f5.f5().f3(), ours.f5.choice.f5.f3);
            EXPECT_EQ(f5.f5().f4(), ours.f5.choice.f5.f4);
            EXPECT_EQ(f5.f5().f5(), ours.f5.choice.f5.f5);
        }
    }
}
void expect_same(const pelkwire::SensorInfo& full, const SensorInfo& ours) {
    expect_same_entries(full, ours);
}

} // namespace

// Defines the two functions that the header declares for a type. They stand outside the unnamed
// namespace because other translation units link to them. Type names both the public structure and
// the pelkwire message, so the two must share a name. Each call starts from a new message, which
// the appending put overloads rely on, and bytes that do not parse end the check before any
// comparison.
#define PELK_FULL_RUNTIME(Type)                                                                    \
    std::string full_encode(const Type& message) {                                                 \
        pelkwire::Type full;                                                                       \
        put(message, full);                                                                        \
        return full.SerializeAsString();                                                           \
    }                                                                                              \
    void expect_full_reads(const std::string& bytes, const Type& ours) {                           \
        pelkwire::Type full;                                                                       \
        ASSERT_TRUE(full.ParseFromString(bytes));                                                  \
        expect_same(full, ours);                                                                   \
    }
// Declarations and definitions expand from the same list, so they cannot drift apart. A type added
// there also needs its own put and expect_same overloads, or this line stops compiling.
PELK_CROSS_CHECKED(PELK_FULL_RUNTIME)

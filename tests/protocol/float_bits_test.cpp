// Floats that JSON has no number for: written as their 32 bits, read back bit for bit.
#include "settings_json.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace pelkqelta::protocol;

namespace {

// Copies the bit pattern unconverted, so a NaN keeps its payload and sign.
float float_of_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

TEST(FloatBits, EveryFloatWithoutANumberSurvivesTheJsonTextBitForBit) {
    for (const uint32_t bits : {0x7fc00000u, 0x7f800001u, 0xffc12345u, 0x7f800000u, 0xff800000u}) {
        Config config;
        // Zeroes the whole structure, padding included, because the memcmp at the end compares
        // every byte of it.
        std::memset(&config, 0, sizeof config);
        config.f3 = float_of_bits(bits);
        const std::string text = message_json(config).dump();
        char hex[9];
        // Eight lower-case digits and the terminating NUL fill the nine bytes of hex exactly.
        std::snprintf(hex, sizeof hex, "%08x", bits);
        EXPECT_NE(std::string::npos, text.find(std::string(R"("f3":{"bits":")") + hex + "\"}"))
            << text;
        Config back;
        // Starts from a non-zero pattern, so a byte that reading fails to set shows up as a
        // difference.
        std::memset(&back, 0xA5, sizeof back);
        read_message(parse_json_text(text), back);
        EXPECT_EQ(0, std::memcmp(&config, &back, sizeof config)) << text;
    }
}

TEST(FloatBits, AnyFloatMayBeGivenByItsBitsAndANumberTooLargeIsRefusedAsInput) {
    Config config;
    // 3F800000 has sign 0, exponent field 127 and an empty mantissa, which is 1.0f. So the bits
    // form also works for a finite value, and with upper-case digits.
    read_message(parse_json_text(R"({"f4": {"bits": "3F800000"}})"), config);
    EXPECT_EQ(1.0f, config.f4);
    try {
        // 1e400 is beyond even a double, so the expected text is a JSON error without the path f3.
        read_message(parse_json_text(R"({"f3": 1e400})"), config);
        ADD_FAILURE() << "accepted";
    } catch (const InputError& error) {
        EXPECT_STREQ("invalid JSON: number overflow parsing '1e400'", error.what());
    }
}

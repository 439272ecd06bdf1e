// Hex text: lowercase out; either case in, with the place of the first bad pair.
#include "tamsel/base/hex.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsel/base/secret.hpp"

namespace tamsel::base {
namespace {

TEST(Hex, DecodesEitherCaseAndNamesTheFirstBadPair) {
    using K = HexError::Kind;
    // The expected position counts characters, not pairs, and names the start of the bad pair:
    // "0000g0" gives 4, and "0x" gives 0 although its second character is the bad one. For an odd
    // length it is the length of the text, 3 for "abc".
    const struct {
        std::string text;
        std::vector<std::uint8_t> bytes;
        std::optional<HexError> error;
    } cases[] = {
        {"", {}, std::nullopt},
        {"00ff0A", {0x00, 0xff, 0x0a}, std::nullopt},
        {"AbCd", {0xab, 0xcd}, std::nullopt},
        {"abc", {}, HexError{K::odd_length, 3}},
        {"zz00", {}, HexError{K::bad_digit, 0}},
        {"0000g0", {}, HexError{K::bad_digit, 4}},
        {"0x", {}, HexError{K::bad_digit, 0}},
        {"\xc3\xa9", {}, HexError{K::bad_digit, 0}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out;
        auto r = decode_hex_into(c.text, out);
        if (!c.error) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(out, c.bytes) << c.text;
            // Skips the failure checks, which read c.error and r.error() and so need both to hold
            // an error.
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.error->kind) << c.text;
        EXPECT_EQ(r.error().position, c.error->position) << c.text;
    }
}

TEST(Hex, EncodesLowercaseIntoStringsAndSecretBuffers) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(encode_hex(bytes), "000fa5ff");
    // The buffer starts with one character, to show that append_hex adds after existing content
    // instead of replacing it.
    SecretBuffer secret{'>'};
    append_hex(bytes, secret);
    EXPECT_EQ(std::string(secret.begin(), secret.end()), ">000fa5ff");
    SecretBytes back;
    // Mixed-case input must give back the same four bytes, here into a SecretBytes where the table
    // above uses a plain vector.
    ASSERT_TRUE(decode_hex_into("000FA5ff", back));
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()),
              std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
}

}  // namespace
}  // namespace tamsel::base

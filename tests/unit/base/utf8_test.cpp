// The one UTF-8 checker of the tool: descriptions of the first bad sequence, the
// lossy form, and trimming of Unicode white space.
#include "tamsel/base/utf8.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tamsel::base {
namespace {

// The descriptions are Rust's `std::str::from_utf8` errors word for word, and each case
// was checked against it.
TEST(CheckUtf8, DescribesTheFirstBadSequence) {
    // clang-format off
    const struct {
        std::string text;
        const char* described;  // nullptr: valid
    } cases[] = {
        {"", nullptr},
        {"plain \xE2\x9C\x85 ok", nullptr},
        {"\xED\x9F\xBF", nullptr},                      // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", nullptr},                      // U+E000, just above them
        {"\xF4\x8F\xBF\xBF", nullptr},                  // U+10FFFF, the last code point
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},             // lone continuation byte
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},              // truncated at the end
        {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 0"},     // broken after the lead
        {"x\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},   // broken in the middle
        {"\xF0\x90\x80\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogates, first
        {"\xED\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},    // and last
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong, two bytes
        {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},    // three bytes
        {"\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},  // four bytes
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto err = check_utf8(c.text);
        if (c.described == nullptr) {
            EXPECT_FALSE(err) << c.text;
        } else {
            ASSERT_TRUE(err) << c.text;
            EXPECT_EQ(err->describe(), c.described) << c.text;
        }
    }
}

// One U+FFFD per maximal ill-formed subsequence, as Python's decode("utf-8", "replace") does;
// each case was checked against it.
TEST(LossyUtf8, ReplacesEachMaximalIllFormedSequenceOnce) {
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain \u2713 caf\xC3\xA9", "plain \u2713 caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\U0001F600"},
        {"\xF4\x8F\xBF\xBF", "\U0010FFFF"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\x80", "\uFFFD"},
        {"ab\xC3", "ab\uFFFD"},                              // truncated at the end: one replacement
        {"\xE2\x82", "\uFFFD"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"a\xE2\x82" "b", "a\uFFFD" "b"},                    // truncated in the middle: one, not two
        {"x\xE2\x82\x28", "x\uFFFD("},                       // resume at the offender
        {"\xE2\x28\xA1", "\uFFFD(\uFFFD"},
        {"\xF0\x90\x80\x28", "\uFFFD("},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98", "\U0001F600\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},               // a surrogate: the lead allows only 80..9F next
        {"\xC0\xAF", "\uFFFD\uFFFD"},                        // overlong lead, then a lone continuation
        {"\xC0\x80", "\uFFFD\uFFFD"},
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},     // above U+10FFFF
    };
    // clang-format on
    for (const auto& [in, expected] : cases) EXPECT_EQ(lossy_utf8(in), expected) << in;
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
    // clang-format off
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\n\nab\n\n", "ab"},
        {"\xc2\xa0" "ab\xe3\x80\x80", "ab"},        // no-break space, ideographic space
        {"\xe2\x80\xa8" "a b\xc2\x85", "a b"},      // line separator, next line; inner blank kept
        {"\xef\xbb\xbf" "ab", "\xef\xbb\xbf" "ab"},  // a byte-order mark is not white space
        {"\xe2\x80\x8b" "ab", "\xe2\x80\x8b" "ab"},  // nor is a zero-width space
        {"\xff \xc2\xa0", "\xff"},                 // a bad byte counts as text
        {" a\xe2\x82", "a\xe2\x82"},              // and so does a sequence cut off at the end
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace tamsel::base

// The one UTF-8 checker of the tool: descriptions of the first bad sequence, the
// lossy form, and trimming of Unicode white space.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tamsel/base/utf8.hpp"

namespace tamsel::base {
namespace {

TEST(Utf8, DescribesTheFirstBadSequence) {
    struct Case {
        std::string text;
        const char* described;  // nullptr: valid
        const char* lossy;
    };
    const Case cases[] = {
        {"plain \xE2\x9C\x85 ok", nullptr, "plain \xE2\x9C\x85 ok"},
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD"},
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2", "ab\xEF\xBF\xBD"},
        {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1", "a\xEF\xBF\xBD"},
        {"\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"x\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1", "x\xEF\xBF\xBD("},
        {"\xF0\x90\x80\x28", "invalid utf-8 sequence of 3 bytes from index 0", "\xEF\xBF\xBD("},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const auto err = check_utf8(c.text);
        if (c.described == nullptr) {
            EXPECT_FALSE(err) << c.text;
        } else {
            ASSERT_TRUE(err) << c.text;
            EXPECT_EQ(err->describe(), c.described);
        }
        EXPECT_EQ(lossy_utf8(c.text), c.lossy);
    }
}

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSequence) {
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain \u2713 text", "plain \u2713 text"},
        {"a\xff" "b", "a\uFFFD" "b"},
        {"\xe2\x82", "\uFFFD"},                        // truncated at the end: one replacement
        {"\xe2\x82" "A", "\uFFFD" "A"},                // broken in the middle: resume at the offender
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},        // a surrogate is three bad bytes
        {"\xc0\xaf", "\uFFFD\uFFFD"},                  // overlong form
        {"\xf0\x9f\x98\x80\xf0\x9f\x98", "\U0001F600\uFFFD"},
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    // clang-format on
    for (const auto& [in, expected] : cases) EXPECT_EQ(lossy_utf8(in), expected) << in;
}

TEST(LossyUtf8, ReplacesEachBrokenSequenceOnce) {
    // clang-format off
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
        // An overlong lead byte and a lone continuation byte are one each.
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // A surrogate's encoding: the lead allows only 80..9F next, so three replacements.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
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

TEST(HasControlCharacter, C0AndDelAlwaysC1OnlyInUtf8) {
    // clang-format off
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"alpha-x86_64 \"q\" \\ \xc3\xa9", false},
        {std::string("a\0b", 3), true},
        {"a\nb", true},
        {"\t", true},
        {"\x1f", true},
        {"\x7f", true},
        {"\xc2\x80", true},                  // U+0080, the first of C1
        {"x\xc2\x85", true},                 // next line
        {"\xc2\x9f", true},                  // U+009F, the last
        {"\xc2\xa0\xe2\x80\xa8", false},     // no-break space and line separator: not controls
        {"\xc3\x85", false},                 // A with ring: its second byte is 0x85
        {"\x85", false},                     // not UTF-8: a byte, not a character
        {"\xc2\x85\xff", false},             // nor here
    };
    // clang-format on
    for (const auto& [text, expected] : cases) EXPECT_EQ(has_control_character(text), expected) << text;
}

}  // namespace
}  // namespace tamsel::base

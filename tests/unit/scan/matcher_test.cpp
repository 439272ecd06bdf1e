// The multi-pattern matcher against the plain substring search it stands in for.
#include "tamsel/scan/matcher.hpp"

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tamsel::scan {
namespace {

// The answer of one std::string_view::find per pattern.
PatternMask reference(const std::vector<std::string_view>& patterns, std::string_view text) {
    PatternMask mask = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (text.find(patterns[i]) != std::string_view::npos) mask |= PatternMask{1} << i;
    }
    return mask;
}

TEST(PatternSet, FindsWhatSubstringSearchFinds) {
    const std::vector<std::string_view> patterns{
        "he", "she", "his", "hers", "TcpListener::bind", ".bind(\"0.0.0.0", "b'{' =>", "[0xEC, 0x01]", "abcabd", "cab"};
    PatternSet set(patterns);
    // clang-format off
    const std::string_view texts[] = {
        "", "h", "ushers",                        // overlapping: she, he, hers
        "this",                                  // his after a false start
        "TcpListener::bin", "TcpListener::bind",  // one byte short, then whole
        "x.bind(\"0.0.0.0:80\")",                 // quotes and dots are ordinary bytes
        "match b { b'{' => 1 }",
        "abcabcabd",                             // the failure link must resume inside the text
        "abcab",                                 // cab found through a failure link; abcabd not
        "caB", "HE",                              // case matters
    };
    // clang-format on
    for (auto text : texts) EXPECT_EQ(set.find(text).patterns, reference(patterns, text)) << text;
}

TEST(PatternSet, DuplicatesEmptyPatternsAndBytesOutsideAscii) {
    const std::vector<std::string_view> patterns{"CORVEL_BIND_MODE", "", "CORVEL_BIND_MODE",
                                                 std::string_view("\0\xff", 2), "\xc3\xa9t\xc3\xa9"};
    PatternSet set(patterns);
    EXPECT_EQ(set.size(), 5u);
    EXPECT_EQ(set.find("").patterns, 0b00010u);  // the empty pattern occurs in every text
    EXPECT_EQ(set.find("if CORVEL_BIND_MODE").patterns, 0b00111u);
    EXPECT_EQ(set.find(std::string_view("a\0\xff", 3)).patterns, 0b01010u);
    EXPECT_EQ(set.find("l'\xc3\xa9t\xc3\xa9").patterns, 0b10010u);
}

TEST(PatternSet, TellsWhetherTheTextIsAscii) {
    const std::vector<std::string_view> patterns{"x"};
    PatternSet set(patterns);
    EXPECT_TRUE(set.find("").ascii);
    EXPECT_TRUE(set.find(std::string(100000, '\x7f')).ascii);
    EXPECT_FALSE(set.find("caf\xc3\xa9").ascii);
    // In each quarter and each tail of a text long enough to be split.
    for (std::size_t at : {0u, 9999u, 25000u, 50001u, 99999u}) {
        std::string text(100000, 'a');
        text[at] = '\x80';
        EXPECT_FALSE(set.find(text).ascii) << at;
    }
}

TEST(PatternSet, OccurrencesAcrossTheSplitOfLongTexts) {
    // A long text is searched in four quarters at once; an occurrence must be found wherever
    // it lies relative to the quarter boundaries, and at the very start and end.
    const std::vector<std::string_view> patterns{"TcpListener::bind", "ab", "q"};
    PatternSet set(patterns);
    for (std::size_t n : {4096u, 4099u, 10007u}) {
        const std::size_t part = n / 4;
        std::vector<std::size_t> places{0, n - 17};
        for (std::size_t b : {part, 2 * part, 3 * part}) {
            for (std::size_t back = 0; back <= 17; ++back) places.push_back(b - back);
        }
        for (std::size_t at : places) {
            std::string text(n, '.');
            text.replace(at, 17, "TcpListener::bind");
            EXPECT_EQ(set.find(text).patterns, 0b001u) << n << " at " << at;
        }
        std::string tail(n, '.');
        tail.back() = 'q';
        EXPECT_EQ(set.find(tail).patterns, 0b100u) << n;
    }
}

TEST(PatternSet, AgreesWithSubstringSearchOnRandomTexts) {
    // Few letters make many partial matches, so every failure link gets used.
    std::mt19937 rng(20240607);
    const auto random_text = [&](std::size_t n) {
        std::string s(n, 'a');
        for (auto& c : s) c = "abc:"[rng() % 4];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> owned;
        const std::size_t count = 1 + rng() % 64;
        for (std::size_t i = 0; i < count; ++i) owned.push_back(random_text(1 + rng() % 6));
        const std::vector<std::string_view> patterns(owned.begin(), owned.end());
        PatternSet set(patterns);
        for (std::size_t n : {0u, 5u, 64u, 5000u}) {
            const std::string text = random_text(n);
            ASSERT_EQ(set.find(text).patterns, reference(patterns, text)) << "round " << round << " length " << n;
        }
    }
}

TEST(PatternSet, RefusesMoreThanSixtyFourPatterns) {
    const std::vector<std::string_view> patterns(65, "x");
    EXPECT_THROW(PatternSet{patterns}, std::length_error);
}

}  // namespace
}  // namespace tamsel::scan

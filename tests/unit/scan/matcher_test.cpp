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

TEST(PatternSet, PrefilteredAgreesWithTheAutomatonOnPlantedPatterns) {
    // Patterns of 1 to 20 bytes (so windows of one, two and three bytes), prefixes and copies of
    // one another, with bytes above 0x7F and NUL; texts of every length around the 32- and
    // 64-byte steps of the vector loop, with patterns and near misses planted anywhere, the very
    // start and end too.
    std::mt19937 rng(20250102);
    const std::string_view alphabets[] = {"ab", "abc:", "TcpLister:bind_(\"0.)", std::string_view("a\0\xff\x80z#[", 7)};
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 400; ++round) {
        const std::string_view alphabet = alphabets[pick(std::size(alphabets))];
        const auto random_text = [&](std::size_t n) {
            std::string s(n, ' ');
            for (auto& c : s) c = alphabet[pick(alphabet.size())];
            return s;
        };
        std::vector<std::string> owned;
        const std::size_t count = 1 + pick(64);
        const std::size_t shortest = 1 + pick(4);
        for (std::size_t i = 0; i < count; ++i) {
            if (!owned.empty() && pick(8) == 0) {
                owned.push_back(owned[pick(owned.size())]);  // a copy
            } else if (!owned.empty() && pick(8) == 0 && owned.back().size() > shortest) {
                owned.push_back(owned.back().substr(0, owned.back().size() - 1));  // a prefix
            } else {
                owned.push_back(random_text(shortest + pick(17)));
            }
        }
        if (round % 10 == 0) owned[pick(owned.size())].clear();
        const std::vector<std::string_view> patterns(owned.begin(), owned.end());
        const PatternSet prefiltered(patterns, Search::prefiltered);
        const PatternSet automaton(patterns, Search::automaton);
        ASSERT_TRUE(prefiltered.prefiltered());
        ASSERT_FALSE(automaton.prefiltered());

        for (std::size_t n : {0u, 1u, 2u, 3u, 31u, 32u, 33u, 34u, 63u, 64u, 65u, 66u, 97u, 130u, 1000u, 5000u}) {
            std::string text = random_text(n);
            for (std::size_t k = pick(4); k > 0 && n > 0; --k) {
                std::string_view planted = patterns[pick(patterns.size())];
                if (pick(3) == 0 && !planted.empty()) planted.remove_suffix(1);  // a near miss
                if (planted.size() > n) continue;
                const std::size_t at =
                    pick(3) == 0 ? (pick(2) == 0 ? 0 : n - planted.size()) : pick(n - planted.size() + 1);
                text.replace(at, planted.size(), planted);
            }
            const auto got = prefiltered.find(text);
            const auto want = automaton.find(text);
            ASSERT_EQ(got.patterns, want.patterns) << "round " << round << " length " << n;
            ASSERT_EQ(got.patterns, reference(patterns, text)) << "round " << round << " length " << n;
            ASSERT_EQ(got.ascii, want.ascii) << "round " << round << " length " << n;
        }
    }
}

TEST(PatternSet, PrefilteredStillReadsTheRestForAsciiOnceEveryPatternIsFound) {
    const std::vector<std::string_view> patterns{"#[cfg(test)]", "std::os::unix"};
    const PatternSet set(patterns, Search::prefiltered);
    for (std::size_t at : {40u, 100u, 4999u}) {
        std::string text = "use std::os::unix;\n#[cfg(test)]\n" + std::string(5000, 'x');
        EXPECT_TRUE(set.find(text).ascii);
        text[at] = '\xc3';
        const auto found = set.find(text);
        EXPECT_EQ(found.patterns, 0b11u) << at;
        EXPECT_FALSE(found.ascii) << at;
    }
}

TEST(PatternSet, RefusesMoreThanSixtyFourPatterns) {
    const std::vector<std::string_view> patterns(65, "x");
    EXPECT_THROW(PatternSet{patterns}, std::length_error);
}

}  // namespace
}  // namespace tamsel::scan

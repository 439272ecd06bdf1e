// The text helpers of the command line.
#include "support/text.hpp"

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(SplitLines, SplitsAtLineFeeds) {
    const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\n", {"a\r"}},  // only one carriage return goes
        {"a\r", {"a\r"}},      // not before a line feed: kept
        {"\tx\n  y", {"\tx", "  y"}},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(split_lines(in), expected) << in;
}

// Figures from an independent implementation (rapidfuzz's OSA distance); a swap of neighbours is one edit.
TEST(EditDistance, MatchesAnIndependentImplementation) {
    // clang-format off
    const std::tuple<std::string_view, std::string_view, std::size_t> cases[] = {
        {"kitten", "sitting", 3},
        {"saturday", "sunday", 3},
        {"flaw", "lawn", 2},
        {"validat", "validate", 1},
        {"valdiate", "validate", 1},
        {"hlep", "help", 1},
        {"abcd", "badc", 2},
        {"ca", "abc", 3},  // a swapped pair is not edited again (unrestricted Damerau-Levenshtein says 2)
        {"create", "migrate", 4},
        {"same", "same", 0},
        {"", "abc", 3},
        {"", "", 0},
    };
    // clang-format on
    for (const auto& [a, b, expected] : cases) {
        EXPECT_EQ(edit_distance(a, b), expected) << a << " / " << b;
        EXPECT_EQ(edit_distance(b, a), expected) << b << " / " << a;
    }
}

}  // namespace
}  // namespace tamsel

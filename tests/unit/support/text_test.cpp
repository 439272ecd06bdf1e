// The text helpers of the command line.
#include "support/text.hpp"

#include <string_view>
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

}  // namespace
}  // namespace tamsel

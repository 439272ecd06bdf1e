/*
 * Checks how the parent of a path is derived from its text alone, with no directories created.
 */
#include "commands/validate/dir_scan.hpp"

#include <gtest/gtest.h>

namespace tamsel::commands::dirscan {
namespace {

// An empty parent means a relative path of one component; nullopt is kept for the root and the
// empty path. A final ".." counts as an ordinary name, so "a/.." gives "a".
TEST(DirScan, ParentIgnoresTrailingSeparatorsAndDots) {
    // clang-format off
    const struct {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"corvels", ""},          {"corvels/", ""},     {"a/b", "a"},       {"a/b/", "a"},
        {"a//b", "a"},            {"a/b/.", "a"},       {"/x", "/"},        {"//x", "/"},
        {"/", std::nullopt},      {"", std::nullopt},   {".", ""},          {"./x", "."},
        {"..", ""},               {"a/..", "a"},        {".hidden", ""},    {"/srv/dist/corvels", "/srv/dist"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(parent_of(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamsel::commands::dirscan

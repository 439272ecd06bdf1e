#include <gtest/gtest.h>

#include "commands/validate/dir_scan.hpp"

namespace tamsel::commands::dirscan {
namespace {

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

TEST(DirScan, TripleNamesNeedThreePiecesAndAMarker) {
    // clang-format off
    const struct {
        const char* name;
        bool depot, layout;
    } cases[] = {
        {"x86_64-unknown-linux-musl", true, true},
        {"aarch64-linux-android", true, true},
        {"x86_64-pc-windows-msvc", false, true},
        {"aarch64-apple-darwin", false, false},
        {"musl-static", false, false},
        {"linux-x", false, false},        // two pieces only
        {"--linux", true, true},          // empty pieces count
        {"a-Linux-b", false, false},      // exact match only
        {"a-linuxx-b", false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_triple(c.name, {"unknown", "linux"}), c.depot) << c.name;
        EXPECT_EQ(looks_like_triple(c.name, {"windows", "unknown", "linux"}), c.layout) << c.name;
    }
}

}  // namespace
}  // namespace tamsel::commands::dirscan

#include <gtest/gtest.h>

#include "commands/validate/dir_scan.hpp"
#include "support/text.hpp"

namespace tamsel::commands::dirscan {
namespace {

TEST(DirScan, LossyTextReplacesEachBrokenSequenceOnce) {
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
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(DirScan, ParentIgnoresTrailingSeparatorsAndDots) {
    const struct {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"corvels", ""},          {"corvels/", ""},     {"a/b", "a"},       {"a/b/", "a"},
        {"a//b", "a"},            {"a/b/.", "a"},       {"/x", "/"},        {"//x", "/"},
        {"/", std::nullopt},      {"", std::nullopt},   {".", ""},          {"./x", "."},
        {"..", ""},               {"a/..", "a"},        {".hidden", ""},    {"/srv/dist/corvels", "/srv/dist"},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_of(c.in), c.out) << c.in;
}

TEST(DirScan, TripleNamesNeedThreePiecesAndAMarker) {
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
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_triple(c.name, {"unknown", "linux"}), c.depot) << c.name;
        EXPECT_EQ(looks_like_triple(c.name, {"windows", "unknown", "linux"}), c.layout) << c.name;
    }
}

}  // namespace
}  // namespace tamsel::commands::dirscan

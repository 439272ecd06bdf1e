/*
 * Checks that render fills each @@name@@ marker from a map of values and leaves other text alone.
 * A table drives the first test: every row is rendered with the same three values and must match
 * either a whole output or an exact error message. The second test covers a value that itself
 * looks like a marker.
 */
#include "tamsel/scaffold/render.hpp"

#include <gtest/gtest.h>

namespace tamsel::scaffold {
namespace {

struct RenderCase {
    const char* text;
    const char* expected;  // nullptr: an error with this message follows
    const char* error;
};

// clang-format off
const RenderCase RENDER_CASES[] = {
    {"", "", nullptr},
    {"plain", "plain", nullptr},
    {"@@lower_name@@-core", "mycorvel-core", nullptr},
    {"a @@lower_name@@ b @@type_prefix@@", "a mycorvel b MyCorvel", nullptr},
    // A marker right before a version tag, and the texts templates hold that look close.
    {"uses: @@action@@@v2", "uses: dtolnay/x@v2", nullptr},
    {"group: ci-${{ github.ref }}", "group: ci-${{ github.ref }}", nullptr},
    {"format!(\"{{{}}}\", x); let y @ 1..=5 = z;", "format!(\"{{{}}}\", x); let y @ 1..=5 = z;", nullptr},
    {"a@b", "a@b", nullptr},
    {"@@nope@@", nullptr, "unknown placeholder @@nope@@ at byte 0"},
    {"x @@Lower_name@@", nullptr, "unclosed placeholder at byte 2"},
    {"x @@lower_name", nullptr, "unclosed placeholder at byte 2"},
    {"@@@@", nullptr, "unclosed placeholder at byte 0"},
    {"mail@@", nullptr, "unclosed placeholder at byte 4"},
};
// clang-format on

TEST(Render, FillsNamedPlaceholdersAndRefusesUnknownOrBrokenOnes) {
    const Values values = {{"lower_name", "mycorvel"}, {"type_prefix", "MyCorvel"}, {"action", "dtolnay/x"}};
    for (const RenderCase& c : RENDER_CASES) {
        // An ASSERT below ends the whole test at the first bad row, so the trace names that row's
        // text.
        SCOPED_TRACE(c.text);
        const auto r = render(c.text, values);
        if (c.expected != nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, c.expected);
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            // The offset is where the opening @@ starts, counted from 0: "mail" fills bytes 0 to
            // 3, so "mail@@" reports byte 4.
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Render, AValueIsNotReadAgainForPlaceholders) {
    // No value is given for b, so a second pass could not return this text.
    const auto r = render("@@a@@", {{"a", "@@b@@"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "@@b@@");
}

}  // namespace
}  // namespace tamsel::scaffold

/*
 * Checks where a module declaration is inserted into the text of a Rust crate root. Inner doc
 * comments, inner attributes, a shebang and a byte order mark must stay ahead of all items, so the
 * declaration goes after the last of them. One table covers whole lines, one covers tokens that
 * could hide a closing bracket, and one covers code that follows an attribute on the same line.
 * Each case compares the complete resulting text, so any other changed byte fails too.
 */
#include "commands/migrate/main_rs.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tamsel::commands::migrate {
namespace {

// One source text before and after the insertion; the label is printed when the case fails.
struct InsertCase {
    const char* what;
    const char* before;
    const char* after;
};

// clang-format off
const InsertCase INSERT_CASES[] = {
    {"plain file", "use std::io;\nfn main() {}\n", "mod transport_config;\nuse std::io;\nfn main() {}\n"},
    {"empty file", "", "mod transport_config;\n"},
    {"inner doc comments and attributes stay first",
     "//! The server.\n//!\n#![forbid(unsafe_code)]\n\nuse std::io;\n",
     "//! The server.\n//!\n#![forbid(unsafe_code)]\nmod transport_config;\n\nuse std::io;\n"},
    {"comments and blank lines among them",
     "// licence\n\n//! Doc.\n/* note */\n#![allow(\n    dead_code, // why ]\n    reason = \"a ] in a string\"\n)]\n// about main\nfn main() {}\n",
     "// licence\n\n//! Doc.\n/* note */\n#![allow(\n    dead_code, // why ]\n    reason = \"a ] in a string\"\n)]\nmod transport_config;\n// about main\nfn main() {}\n"},
    {"doc comment after a blank line and a comment", "\n// licence\n//! Doc.\nfn main() {}\n",
     "\n// licence\n//! Doc.\nmod transport_config;\nfn main() {}\n"},
    {"shebang", "#!/usr/bin/env run-cargo-script\nfn main() {}\n",
     "#!/usr/bin/env run-cargo-script\nmod transport_config;\nfn main() {}\n"},
    {"inner block doc comment, nested", "/*! Doc /* inner */ still doc */\nfn main() {}\n",
     "/*! Doc /* inner */ still doc */\nmod transport_config;\nfn main() {}\n"},
    {"outer doc comment is not skipped", "/// Entry point.\nfn main() {}\n",
     "mod transport_config;\n/// Entry point.\nfn main() {}\n"},
    {"CRLF", "//! Doc.\r\nfn main() {}\r\n", "//! Doc.\r\nmod transport_config;\r\nfn main() {}\r\n"},
    {"last line without a line end", "#![forbid(unsafe_code)]", "#![forbid(unsafe_code)]\nmod transport_config;\n"},
    {"byte order mark", "\xEF\xBB\xBF" "fn main() {}\n", "\xEF\xBB\xBF" "mod transport_config;\nfn main() {}\n"},
    {"inner attribute spelt with a blank", "#! [allow(unused)]\nfn main() {}\n",
     "#! [allow(unused)]\nmod transport_config;\nfn main() {}\n"},
    {"inner attribute across a line end", "#!\n[allow(x)]\nfn main() {}\n",
     "#!\n[allow(x)]\nmod transport_config;\nfn main() {}\n"},
    {"raw string in an attribute", "#![doc = r#\"]\"#]\nfn main() {}\n", "#![doc = r#\"]\"#]\nmod transport_config;\nfn main() {}\n"},
};
// clang-format on

TEST(InsertModuleLine, GoesAfterWhatMustComeFirstInACrateRoot) {
    // Plain comments are passed over only when something that must come first follows them;
    // otherwise the declaration goes above them. An outer doc comment is never passed, because it
    // would then document the inserted module instead of main. The new line takes the file's own
    // line ending, and a last line without one gets it first.
    for (const InsertCase& c : INSERT_CASES) {
        EXPECT_EQ(insert_module_line(c.before, "mod transport_config;"), c.after) << c.what;
    }
}

// Each token kind that can hold a bracket, inside an attribute with an item after it on the same
// line: the declaration goes in at the byte after the attribute's own `]`, so a bracket read from
// inside a token moves it.
// clang-format off
const std::string_view BRACKET_TOKENS[][2] = {
    {"string", R"rs("]")rs"},
    {"string with escapes", R"rs("\"]", "a\\", "]")rs"},
    {"raw string", R"rs(r"]")rs"},
    {"raw string with hashes", R"rs(r#"]"#, r##"]"# ]"##)rs"},
    {"byte string", R"rs(b"]", br"]", br#"]"#)rs"},
    {"C string", R"rs(c"]", cr"]", cr#"]"#)rs"},
    {"char literal", R"rs(']', '\'', '"', "]")rs"},
    {"byte literal", R"rs(b']', b'\'')rs"},
    {"lifetimes are not char literals", R"rs('a [ 'b ])rs"},
    {"raw identifier is not a raw string", R"rs(r#type, "]")rs"},
    {"nested block comment", R"rs(/* ] /* ] */ ] */)rs"},
    {"line comment", "// ]\n"},
};
// clang-format on

TEST(InsertModuleLine, SkipsEveryTokenThatCanHoldABracket) {
    // The lifetime case works the other way round: reading 'a [ ' as a char literal would lose the
    // opening bracket, and the next ] would then seem to end the attribute.
    for (const auto& [what, token] : BRACKET_TOKENS) {
        // The token sits inside two open parentheses and the attribute's own bracket. The line
        // comment token carries its own line end, or it would swallow the closing "))]".
        const std::string attribute = "#![cfg_attr(any(), x(" + std::string(token) + "))]";
        // The blank after the attribute is kept and now separates the declaration from fn main.
        EXPECT_EQ(insert_module_line(attribute + " fn main() {}\n", "mod transport_config;"),
                  attribute + "\nmod transport_config; fn main() {}\n")
            << what;
    }
}

// clang-format off
const InsertCase MID_LINE_CASES[] = {
    {"attribute and main on one line", "#![allow(unused)] fn main() {\n}\n",
     "#![allow(unused)]\nmod transport_config; fn main() {\n}\n"},
    {"inner block doc comment and main on one line", "/*! doc */ fn main() {\n}\n",
     "/*! doc */\nmod transport_config; fn main() {\n}\n"},
    {"char literal over lines; a plain comment after it keeps the line",
     "#![doc = concat!(\n    ']',\n    \"x\"\n)] /* a */ // b\nfn main() {}\n",
     "#![doc = concat!(\n    ']',\n    \"x\"\n)] /* a */ // b\nmod transport_config;\nfn main() {}\n"},
    {"CRLF", "#![allow(unused)] fn main() {}\r\n", "#![allow(unused)]\r\nmod transport_config; fn main() {}\r\n"},
    {"a comment over lines after it", "#![allow(unused)] /* a\nb */ fn main() {}\n",
     "#![allow(unused)]\nmod transport_config; /* a\nb */ fn main() {}\n"},
    {"the outer doc comment stays with main", "#![allow(unused)] /// Entry.\nfn main() {}\n",
     "#![allow(unused)]\nmod transport_config; /// Entry.\nfn main() {}\n"},
    {"comments around the bang", "# /* a */ ! // b\n [allow(unused)] fn main() {}\n",
     "# /* a */ ! // b\n [allow(unused)]\nmod transport_config; fn main() {}\n"},
    {"a plain comment after #! is no shebang", "#!/*a*/[allow(unused)] fn main() {}\n",
     "#!/*a*/[allow(unused)]\nmod transport_config; fn main() {}\n"},
    {"nor is Unicode white space", "#!\u2028[allow(unused)] fn main() {}\n",
     "#!\u2028[allow(unused)]\nmod transport_config; fn main() {}\n"},
};
// clang-format on

TEST(InsertModuleLine, GoesRightAfterTheLastInnerAttributeWhenAnItemFollowsOnItsLine) {
    // If an item, an outer doc comment or a comment running over several lines follows the last
    // inner attribute, the line is split right after the attribute. A plain comment that ends on
    // the same line stays there, and the declaration gets the next line. "#!" starts an attribute,
    // not a shebang, when only white space or comments stand between it and "[".
    for (const InsertCase& c : MID_LINE_CASES) {
        EXPECT_EQ(insert_module_line(c.before, "mod transport_config;"), c.after) << c.what;
    }
}

}  // namespace
}  // namespace tamsel::commands::migrate

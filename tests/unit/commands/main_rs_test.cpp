#include "commands/migrate/main_rs.hpp"

#include <gtest/gtest.h>

namespace tamsel::commands::migrate {
namespace {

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
    for (const InsertCase& c : INSERT_CASES) {
        EXPECT_EQ(insert_module_line(c.before, "mod transport_config;"), c.after) << c.what;
    }
}

}  // namespace
}  // namespace tamsel::commands::migrate

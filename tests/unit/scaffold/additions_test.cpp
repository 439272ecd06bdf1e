#include "tamsel/scaffold/additions.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tamsel::scaffold {
namespace {

struct DocWord {
    const char* word;
    bool code;  // what clippy 1.95's doc_markdown says of it (tests/cli/test_generated_rust.py asks it)
};

// clang-format off
const DocWord DOC_WORDS[] = {
    {"mycorvel", false}, {"myCorvel", false}, {"mYCorvel", false}, {"Mycorvel", false}, {"MYCORVEL", false},
    {"ABs", false},      {"my-corvel", false}, {"My-Corvel", false}, {"my_cor-vel", false}, {"GitHub", false},
    {"OpenSSL", false},  {"WebGL2", false}, {"CamelCase", false}, {"InfiniBand", false}, {"NixOS", false}, {"RoCE", false},
    {"MyCorvel", true},  {"MYcorvel", true},  {"MyCorvels", true},  {"AbCs", true},      {"My2Corvel", true},
    {"Ab1C", true},      {"my_corvel", true}, {"mY_x", true},       {"snake_case", true}, {"GitHubs", true},
};
// clang-format on

TEST(ReadsAsCodeInDocs, UnderscoresAndUpperCamelCaseOutsideTheKnownNames) {
    for (const DocWord& c : DOC_WORDS) {
        EXPECT_EQ(reads_as_code_in_docs(c.word), c.code) << c.word;
    }
}

TEST(NewCratePlan, LibRsIsTheFiveLinesUnlessANameReadsAsCode) {
    const auto lib_rs = [](const char* corvel, const char* crate) {
        auto plan = plan_new_crate("ws", corvel, crate);
        EXPECT_TRUE(plan.has_value());
        return plan ? plan->back().text : std::string();
    };
    EXPECT_EQ(lib_rs("myCorvel", "mycorvel-storage"),
              "//! # mycorvel-storage\n//!\n//! Part of the myCorvel corvel.\n\npub use mycorvel_core::CorvelError;\n");
    const std::string allowance =
        "// The crate's and the corvel's names stand in these docs as given, with\n"
        "// their separators, so they are not code-formatted.\n"
        "#![allow(\n    clippy::doc_markdown,\n    reason = \"the crate and corvel names stand in the docs as "
        "given\"\n)]\n\n";
    EXPECT_EQ(lib_rs("myCorvel", "my_cache"), "//! # my_cache\n//!\n//! Part of the myCorvel corvel.\n\n" + allowance +
                                                  "pub use mycorvel_core::CorvelError;\n");
    EXPECT_EQ(lib_rs("MyCorvel", "store"), "//! # store\n//!\n//! Part of the MyCorvel corvel.\n\n" + allowance +
                                               "pub use mycorvel_core::CorvelError;\n");
}

}  // namespace
}  // namespace tamsel::scaffold

/*
 * Checks the names derived from one typed crate name and the three checks that accept or refuse a
 * name. A table drives ScaffoldNames::of and compares its results as exact strings, including
 * input that is empty or not ASCII. The crate and binary checks run over the same good names, then
 * over names on which they differ. The library check also takes the crates already in the
 * workspace. Refusals are compared by their full message, so a change of wording there must be
 * made here too.
 */
#include "tamsel/scaffold/names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsel::scaffold {
namespace {

struct NamesCase {
    const char* name;
    const char* lower;
    const char* upper;
    // The '-' and '_' are dropped and the character after them is capitalised, while other letters
    // keep their case: "a-b_c9" gives "ABC9". Capitalising can lengthen the name, as "ßig" becomes
    // "SSig".
    const char* type_prefix;
    // The lower-case name with '-' turned into '_', then "_core". Nothing is trimmed, so "-x"
    // gives "_x_core".
    const char* core_module;
};

// clang-format off
const NamesCase NAMES_CASES[] = {
    {"myCorvel",  "mycorvel",  "MYCORVEL",  "MyCorvel", "mycorvel_core"},
    {"MyCorvel",  "mycorvel",  "MYCORVEL",  "MyCorvel", "mycorvel_core"},
    {"my-corvel", "my-corvel", "MY-CORVEL", "MyCorvel", "my_corvel_core"},
    {"my_corvel", "my_corvel", "MY_CORVEL", "MyCorvel", "my_corvel_core"},
    {"a-b_c9",    "a-b_c9",    "A-B_C9",    "ABC9",     "a_b_c9_core"},
    {"-x",        "-x",        "-X",        "X",        "_x_core"},
    {"",          "",          "",          "",         "_core"},
    // Full mappings: the final sigma in context, ß to SS, one character to several.
    {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3",
     "\u03BF\u03B4\u03BF\u03C2_core"},
    {"\u03A3\u0391", "\u03C3\u03B1", "\u03A3\u0391", "\u03A3\u0391", "\u03C3\u03B1_core"},
    {"stra\u00DFe", "stra\u00DFe", "STRASSE", "Stra\u00DFe", "stra\u00DFe_core"},
    {"\u00DFig", "\u00DFig", "SSIG", "SSig", "\u00DFig_core"},
    {"caf\u00E9", "caf\u00E9", "CAF\u00C9", "Caf\u00E9", "caf\u00E9_core"},
};
// clang-format on

TEST(ScaffoldNames, DerivesEveryNameByTheFullUnicodeMappings) {
    for (const NamesCase& c : NAMES_CASES) {
        SCOPED_TRACE(c.name);
        const ScaffoldNames n = ScaffoldNames::of(c.name);
        EXPECT_EQ(n.corvel_name, c.name);
        EXPECT_EQ(n.lower_name, c.lower);
        EXPECT_EQ(n.upper_name, c.upper);
        EXPECT_EQ(n.type_prefix, c.type_prefix);
        // Unlike the module name, the crate name keeps the separators as typed: "my_corvel" gives
        // "my_corvel-core". One operand must be a std::string, since two character pointers cannot
        // be added.
        EXPECT_EQ(n.core_crate_name, std::string(c.lower) + "-core");
        EXPECT_EQ(n.server_crate_name, std::string(c.lower) + "-server");
        EXPECT_EQ(n.core_module, c.core_module);
    }
}

TEST(ScaffoldNames, BytesThatAreNotUtf8CountAsReplacementCharacters) {
    const ScaffoldNames n = ScaffoldNames::of("a\xff");
    // The typed name keeps its raw byte; only the derived names hold U+FFFD in its place.
    EXPECT_EQ(n.corvel_name, "a\xff");
    EXPECT_EQ(n.lower_name, "a\uFFFD");
    EXPECT_EQ(n.type_prefix, "A\uFFFD");
}

TEST(CheckCrateName, AcceptsOnlyNamesThatGiveBuildableLintCleanCrates) {
    // The longest length accepted; the refused names below include one of 65.
    const std::string long_enough(64, 'a');
    // Names here must pass both checks. "buildx" shows that a reserved word counts only as a
    // whole, and "self" passes although check_library_name refuses it.
    for (const std::string& good : std::vector<std::string>{"myCorvel", "MyCorvel", "my-corvel", "my_corvel", "a", "Z9",
                                                            "a-b_c", "buildx", "self", long_enough}) {
        EXPECT_TRUE(check_crate_name(good).has_value()) << good;
        EXPECT_TRUE(check_binary_name(good).has_value()) << good;
    }
    const std::string rule =
        "a name must start with an ASCII letter, hold only ASCII letters, digits and single '-' or '_' between "
        "them, and be at most 64 characters long, so that its crates build, link and pass their lints";
    // Doubled or trailing separators give crate names such as "a__core" that rustc warns about.
    for (const std::string& bad : std::vector<std::string>{
             "", "1st", "-x", "_x", "a-", "a_", "my--corvel", "a_-b", "my corvel", "odd.v2", "../../x", "a/b",
             "caf\u00E9", "a\xff", "tab\there", "\u039F\u0394\u039F\u03A3", std::string(65, 'a')}) {
        const auto r = check_crate_name(bad);
        // ASSERT rather than EXPECT, because error() may be read only when there is no value.
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), rule) << bad;
    }
    // A crate name is used as typed: capitals would not be snake case.
    EXPECT_TRUE(check_crate_name("mycorvel-storage2", LetterCase::lower).has_value());
    // The default letter case accepts capitals, as "MyCorvel" above shows, so only the lower-case
    // rule refuses this name.
    const auto upper = check_crate_name("MyStorage", LetterCase::lower);
    ASSERT_FALSE(upper.has_value());
    EXPECT_EQ(upper.error(),
              "a name must start with a lower-case ASCII letter, hold only lower-case ASCII letters, digits and single "
              "'-' or '_' between them, and be at most 64 characters long, so that its crates build, link and pass "
              "their lints");
    // Valid as crate names but refused for the binary, whatever their case.
    for (const char* reserved : {"build", "Build", "deps", "examples", "INCREMENTAL"}) {
        EXPECT_TRUE(check_crate_name(reserved).has_value());
        const auto r = check_binary_name(reserved);
        ASSERT_FALSE(r.has_value()) << reserved;
        // The message quotes the lower-case form: "INCREMENTAL" is reported as 'incremental'.
        EXPECT_EQ(r.error(), "cargo reserves '" + ScaffoldNames::of(reserved).lower_name +
                                 "' and refuses it as the name of the server binary");
    }
}

struct LibraryCase {
    const char* crate;
    // Crates of the workspace, which clash when a different crate name gives the same library
    // name: "alpha_core" and "alpha-core" both become alpha_core.
    std::vector<std::string> taken;
    const char* error;  // nullptr: accepted
};

TEST(CheckLibraryName, RefusesKeywordsTheStandardLibraryAndNamesTakenInTheWorkspace) {
    // clang-format off
    const LibraryCase cases[] = {
        {"storage",     {"alpha-core", "alpha-server"}, nullptr},
        {"my-lib",      {"my-lib"},                     nullptr},  // the crate itself, listed already
        {"selfish",     {},                             nullptr},
        {"self",        {},  "Invalid crate name \"self\": self is a Rust keyword"},
        {"gen",         {},  "Invalid crate name \"gen\": gen is a Rust keyword"},
        {"proc-macro",  {},  "Invalid crate name \"proc-macro\": it is the name of a crate of Rust's standard library"},
        {"alpha_core",  {"alpha-core", "alpha-server"},
         "Invalid crate name \"alpha_core\": its library name alpha_core is that of crate \"alpha-core\" in this "
         "workspace"},
        {"my-lib",      {"my_lib"},
         "Invalid crate name \"my-lib\": its library name my_lib is that of crate \"my_lib\" in this workspace"},
    };
    // clang-format on
    for (const LibraryCase& c : cases) {
        const auto r = check_library_name(c.crate, c.taken);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.crate;
        } else {
            ASSERT_FALSE(r.has_value()) << c.crate;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // Only replaces '-' and checks nothing: the trailing one is converted too, though
    // check_crate_name refuses such an ending.
    EXPECT_EQ(library_name("a-b_c-"), "a_b_c_");
}

}  // namespace
}  // namespace tamsel::scaffold

/*
 * Checks the built-in composition manifest as text and as parsed data, then the parser's refusals,
 * and last how a command-line argument becomes a list of members. The built-in text goes through
 * the same `parse_manifest` as the small documents written here, so a broken edit to it shows up
 * as a parse error. Member resolution is tested on a manifest filled in by hand and does not
 * depend on the parser.
 */
#include "commands/validate/composition.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace tamsel::commands::composition {
namespace {

// These checks pin the layout, not the meaning: the number of lines, both ends, and the blank
// lines around sections. An edit to the built-in text that adds or drops a line has to change the
// count here too.
TEST(BuiltinManifest, HasTheDocumentedShape) {
    const std::string_view text = builtin_manifest_text();
    EXPECT_EQ(std::ranges::count(text, '\n'), 78);
    EXPECT_TRUE(text.starts_with("# Ecosystem composition definitions.\n#\n"));
    EXPECT_TRUE(text.ends_with("    \"hearthos\", \"nutmoth\",\n]\n"));
    EXPECT_NE(text.find("\n]\n\n# Per-mere niche compositions\n\n[compositions.niche-cindermere]\n"),
              std::string_view::npos);
    EXPECT_NE(text.find("[compositions.tower]\ncorvels = [\"ironfinch\", \"larkmesh\", \"mothvane\"]\n\n"),
              std::string_view::npos);
}

TEST(BuiltinManifest, ParsesWithEveryCompositionAndMemberCount) {
    auto manifest = parse_manifest(builtin_manifest_text());
    ASSERT_TRUE(manifest) << manifest.error();
    // Members per composition. Together with the size check below, finding every one of these
    // names proves that the manifest holds no others.
    const std::map<std::string, std::size_t> counts = {
        {"tower", 3},
        {"node", 6},
        {"nest", 7},
        {"nucleus", 10},
        {"meta", 3},
        {"full", 13},
        {"niche-cindermere", 9},
        {"niche-vellumere", 7},
        {"niche-rainmere", 12},
        {"niche-stonemere", 9},
        {"niche-salvemere", 8},
    };
    ASSERT_EQ(manifest->compositions.size(), counts.size());
    for (const auto& [name, count] : counts) {
        // Asserted first because `at` throws for a missing name, which would hide which one it
        // was.
        ASSERT_TRUE(manifest->compositions.contains(name)) << name;
        EXPECT_EQ(manifest->compositions.at(name).size(), count) << name;
    }
    using V = std::vector<std::string>;
    // Compares whole vectors, so the order of the members counts as well as their names.
    EXPECT_EQ(manifest->compositions.at("nest"),
              (V{"ironfinch", "larkmesh", "mothvane", "burrowvault", "cinderlock", "ashframe", "fernthread"}));
    EXPECT_EQ(manifest->compositions.at("niche-salvemere").back(), "nutmoth");
}

// The refusals go down the structure level by level: syntax, the missing or mistyped top table, a
// composition that is no table, then its member array. Unknown fields such as `title` and `note`
// are accepted, and so are an empty table of compositions and an empty member array.
TEST(ParseManifest, RejectsWhatIsNotACompositionsDocument) {
    const struct {
        const char* text;
        const char* reason;  // start of the reason, or nullptr when the document is accepted
    } cases[] = {
        {"this is = = not toml", ""},
        {"[other]\nx = 1\n", "missing field `compositions`"},
        {"compositions = 3\n", "`compositions` must be a table of compositions"},
        {"[compositions]\ntower = 1\n", "`compositions.tower` must be a table"},
        {"[compositions.tower]\nmembers = [\"a\"]\n", "missing field `corvels` in `compositions.tower`"},
        {"[compositions.tower]\ncorvels = \"a\"\n", "`compositions.tower.corvels` must be an array of strings"},
        {"[compositions.tower]\ncorvels = [\"a\", 2]\n", "`compositions.tower.corvels` must be an array of strings"},
        {"[compositions]\n", nullptr},
        {"title = \"x\"\n[compositions.t]\ncorvels = []\nnote = 1\n", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_manifest(c.text);
        if (c.reason == nullptr) {
            // The streamed text is evaluated only when the check fails, so `r.error()` is not
            // touched for an accepted document.
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            // Only the start is compared, which leaves room for detail after the fixed wording.
            EXPECT_TRUE(r.error().starts_with(c.reason)) << r.error();
            EXPECT_FALSE(r.error().empty());
        }
    }
    // A syntax error names where it is.
    auto r = parse_manifest("[compositions.tower]\ncorvels = [\n");
    // The array is still open when the text ends; the message has to mention a line, but which one
    // is not fixed.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("line "), std::string::npos) << r.error();
}

// The whole argument is lower-cased and looked up as a composition name. If nothing matches, it is
// split at commas, and each piece is trimmed, lower-cased and dropped when empty: "ironfinch,
// Larkmesh ,," gives two members. A name that is not a composition, such as "ghost", is therefore
// no error but a list of one.
TEST(ResolveMembers, NameIsLowerCasedElseTheArgumentIsAList) {
    Manifest m;
    // The "Caps" entry is a trap: its member "never" would appear in a result if the lookup tried
    // the argument as typed.
    m.compositions = {{"tower", {"ironfinch", "larkmesh", "mothvane"}},
                      {"Caps", {"never"}},
                      {"\xC3\xA9t\xC3\xA9", {"summer"}}};  // "été"
    using V = std::vector<std::string>;
    // clang-format off
    const struct {
        const char* arg;
        V members;
    } cases[] = {
        {"tower", {"ironfinch", "larkmesh", "mothvane"}},
        {"TOWER", {"ironfinch", "larkmesh", "mothvane"}},
        {"ironfinch, Larkmesh ,,", {"ironfinch", "larkmesh"}},
        {" , ,, ", {}},
        {"", {}},
        {"ghost", {"ghost"}},
        {"tower ", {"tower"}},                       // no trimming before the lookup
        {"Caps", {"caps"}},                          // an upper-case key is never found
        {"\xC3\x89T\xC3\x89", {"summer"}},           // "ÉTÉ": full Unicode lower-casing
        {"\xC2\xA0" "a\xE3\x80\x80,b\t", {"a", "b"}},  // NBSP and ideographic space are white space
        {"\xCE\xA3\xCE\x91\xCE\xA3", {"\xCF\x83\xCE\xB1\xCF\x82"}},  // ΣΑΣ -> σας (final sigma)
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(resolve_members(m, c.arg), c.members) << c.arg;
}

}  // namespace
}  // namespace tamsel::commands::composition

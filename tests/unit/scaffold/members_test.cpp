#include "tamsel/scaffold/members.hpp"

#include <gtest/gtest.h>

#include "tamsel/base/toml.hpp"

namespace tamsel::scaffold {
namespace {

using Outcome = MemberEdit::Outcome;

// One manifest and what adding "crates/x" must make of it. For already_listed the expected text is
// empty, because no new text is returned then.
struct EditCase {
    const char* what;
    const char* before;
    const char* after;
    Outcome outcome;
};

// clang-format off
const EditCase EDIT_CASES[] = {
    {"one element per line, trailing commas",
     "# top\n[workspace]\nresolver = \"2\"\nmembers = [\n    \"crates/a-core\",\n    \"crates/a-server\",\n]\n\n[x]\ny = 1\n",
     "# top\n[workspace]\nresolver = \"2\"\nmembers = [\n    \"crates/a-core\",\n    \"crates/a-server\",\n    \"crates/x\",\n]\n\n[x]\ny = 1\n",
     Outcome::edited},
    {"one line", "[workspace]\nmembers = [\"a\", \"b\"]  # two\n",
     "[workspace]\nmembers = [\"a\", \"b\", \"crates/x\"]  # two\n", Outcome::edited},
    {"one line, trailing comma", "[workspace]\nmembers = ['a',]\n",
     "[workspace]\nmembers = ['a', \"crates/x\"]\n", Outcome::edited},
    {"one line, empty", "[workspace]\nmembers = []\n", "[workspace]\nmembers = [\"crates/x\"]\n", Outcome::edited},
    {"several lines, empty", "[workspace]\nmembers = [\n]\n",
     "[workspace]\nmembers = [\n    \"crates/x\",\n]\n", Outcome::edited},
    {"no trailing comma", "[workspace]\nmembers = [\n  \"a\",\n  \"b\"\n]\n",
     "[workspace]\nmembers = [\n  \"a\",\n  \"b\",\n  \"crates/x\"\n]\n", Outcome::edited},
    {"comment after the last element", "[workspace]\nmembers = [\n\t\"a\", # last ]\n]\n",
     "[workspace]\nmembers = [\n\t\"a\", # last ]\n\t\"crates/x\",\n]\n", Outcome::edited},
    {"comment, no comma", "[workspace]\nmembers = [\n  \"a\" # last\n]\n",
     "[workspace]\nmembers = [\n  \"a\", # last\n  \"crates/x\"\n]\n", Outcome::edited},
    {"closing bracket on the last element's line", "[workspace]\nmembers = [\n  \"a\",\n  \"b\"]\n",
     "[workspace]\nmembers = [\n  \"a\",\n  \"b\", \"crates/x\"]\n", Outcome::edited},
    {"CRLF line ends", "[workspace]\r\nmembers = [\r\n    \"a\",\r\n]\r\n",
     "[workspace]\r\nmembers = [\r\n    \"a\",\r\n    \"crates/x\",\r\n]\r\n", Outcome::edited},
    {"no members key", "[workspace] # ws\nresolver = \"2\"\n",
     "[workspace] # ws\nmembers = [\"crates/x\"]\nresolver = \"2\"\n", Outcome::edited},
    {"no members key, header at the very end", "a = 1\n[workspace]",
     "a = 1\n[workspace]\nmembers = [\"crates/x\"]\n", Outcome::edited},
    {"look-alikes inside strings and other tables",
     "[package]\nd = \"\"\"\n[workspace]\nmembers = [\"q\"]\n\"\"\"\n[workspace]\nmembers = [\"a\"]\n[other]\nmembers = [\"z\"]\n",
     "[package]\nd = \"\"\"\n[workspace]\nmembers = [\"q\"]\n\"\"\"\n[workspace]\nmembers = [\"a\", \"crates/x\"]\n[other]\nmembers = [\"z\"]\n",
     Outcome::edited},
    {"already listed", "[workspace]\nmembers = [\"crates/x\"]\n", "", Outcome::already_listed},
    // Only the same string counts: cargo takes the other spellings of the folder as well.
    {"another spelling with a leading ./", "[workspace]\nmembers = [\"./crates/x\"]\n",
     "[workspace]\nmembers = [\"./crates/x\", \"crates/x\"]\n", Outcome::edited},
    {"another spelling with a trailing /", "[workspace]\nmembers = [\"crates/x/\"]\n",
     "[workspace]\nmembers = [\"crates/x/\", \"crates/x\"]\n", Outcome::edited},
    {"another spelling with a dot inside", "[workspace]\nmembers = [\"crates/./x\"]\n",
     "[workspace]\nmembers = [\"crates/./x\", \"crates/x\"]\n", Outcome::edited},
};
// clang-format on

TEST(AddWorkspaceMember, EditsTheArrayInItsOwnStyleAndKeepsEveryOtherByte) {
    // The new element copies the indent, line ends and trailing comma of the array it joins. A
    // one-line array loses its trailing comma: ['a',] becomes ['a', "crates/x"]. Where the last
    // element has a comment but no comma, the comma goes in before the "#", since after it the
    // comma would be part of the comment.
    for (const EditCase& c : EDIT_CASES) {
        SCOPED_TRACE(c.what);
        const auto r = add_workspace_member(c.before, "crates/x");
        // The lines below dereference r, so a failure has to end the test here.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(r->text, c.after);
        if (c.outcome == Outcome::edited) {
            // Parsing the result guards the table as well: an expected text that is not valid TOML
            // fails here even if it matches. The new path must also come last in the array.
            auto data = base::parse_toml(r->text);
            ASSERT_TRUE(data.has_value()) << data.error();
            EXPECT_EQ(data->at_path("workspace.members").as_array()->back().value<std::string>(), "crates/x");
        }
    }
}

// An inline workspace table has no [workspace] header to edit under, so the manifest is written
// out anew. That drops the comment "# inline", sorts the keys, puts plain values before tables,
// and turns the inline serde table into a section of its own.
TEST(AddWorkspaceMember, RewritesInCanonicalFormWhereTheArrayCannotBeFoundInTheText) {
    const auto r = add_workspace_member(
        "workspace = { members = [\"a\"], resolver = \"2\" } # inline\nname = \"x\"\n"
        "[dependencies]\nserde = { version = \"1.0\", features = [\"derive\"] }\n",
        "crates/x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome, Outcome::rewritten);
    EXPECT_EQ(r->text,
              "name = \"x\"\n\n[dependencies.serde]\nfeatures = [\"derive\"]\nversion = \"1.0\"\n\n"
              "[workspace]\nmembers = [\n    \"a\",\n    \"crates/x\",\n]\nresolver = \"2\"\n");
    // Two more forms without a [workspace] header: a dotted key, and a table that exists only
    // through its child and has no members yet. Only the outcome is compared for these.
    for (const char* manifest : {"workspace.members = [\"a\"]\n", "[workspace.package]\nversion = \"1\"\n"}) {
        const auto other = add_workspace_member(manifest, "crates/x");
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->outcome, Outcome::rewritten) << manifest;
    }
}

// The input holds a quoted key, a float, a date-time, escaped characters, an array of tables, an
// empty table and nested arrays, so that each passes through the writer once.
TEST(AddWorkspaceMember, CanonicalFormWritesEveryKindOfValue) {
    const auto r = add_workspace_member(
        "workspace.members = []\n\"odd key\" = 1.0\nt = 1979-05-27T07:32:00Z\ns = \"q\\\"\\u0001\"\n"
        "[[bin]]\nname = \"a\"\n[[bin]]\nname = \"b\"\n[e]\n[f.g]\nh = [[1, 2], { i = true }]\n",
        "crates/x");
    ASSERT_TRUE(r.has_value());
    // The float stays 1.0 and does not turn into an integer. [e] is kept although it is empty,
    // while f gets no header because it holds nothing but g. An array of two elements is spread
    // over lines, but [1, 2] inside it stays on one line, as does members with its single element.
    EXPECT_EQ(r->text,
              "\"odd key\" = 1.0\ns = \"q\\\"\\u0001\"\nt = 1979-05-27T07:32:00Z\n\n[[bin]]\nname = \"a\"\n\n"
              "[[bin]]\nname = \"b\"\n\n[e]\n\n[f.g]\nh = [\n    [1, 2],\n    { i = true },\n]\n\n"
              "[workspace]\nmembers = [\"crates/x\"]\n");
    // The canonical text has to be readable as TOML again; its values are not compared a second
    // time.
    auto back = base::parse_toml(r->text);
    EXPECT_TRUE(back.has_value()) << back.error();
}

// A workspace key that is not a table counts as no workspace at all. A missing members key is no
// error, unlike one of the wrong type: the edit cases above show it being added.
TEST(AddWorkspaceMember, RefusesManifestsWithoutAUsableMembersArray) {
    struct {
        const char* manifest;
        MemberError::Kind kind;
    } const cases[] = {
        {"[workspace\n", MemberError::Kind::not_toml},
        {"[package]\nname = \"x\"\n", MemberError::Kind::no_workspace},
        {"workspace = 1\n", MemberError::Kind::no_workspace},
        {"[workspace]\nmembers = \"x\"\n", MemberError::Kind::members_not_array},
    };
    for (const auto& c : cases) {
        const auto r = add_workspace_member(c.manifest, "crates/x");
        ASSERT_FALSE(r.has_value()) << c.manifest;
        EXPECT_EQ(r.error().kind, c.kind) << c.manifest;
    }
}

}  // namespace
}  // namespace tamsel::scaffold

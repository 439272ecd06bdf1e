// The scaffolders' templates: each one is used by exactly one step of one scaffolder and
// comes out filled. The trees the commands write are checked end to end in tests/cli.
#include "tamsel/scaffold/new_corvel.hpp"

#include <expected>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tamsel/scaffold/additions.hpp"

namespace tamsel::scaffold {
namespace {

using Kind = PlanEntry::Kind;

struct Scaffolder {
    std::string_view folder;  // of its templates, under templates/scaffold/
    std::function<std::expected<Plan, std::string>(std::string_view corvel)> plan;
};

const Scaffolder SCAFFOLDERS[] = {
    {"new-corvel",
     [](std::string_view corvel) {
         return plan_new_corvel("out", ScaffoldNames::of(corvel), "Edge relay", "March 07, 2026");
     }},
    {"new-crate", [](std::string_view corvel) { return plan_new_crate("out", corvel, "extra_lib"); }},
    {"systemd", [](std::string_view corvel) { return plan_systemd_unit("out", corvel, "gate"); }},
    {"transport-kit", [](std::string_view corvel) { return plan_transport_kit("out", corvel); }},
};

// Name forms that fill the placeholders differently: capitals inside, a capital first, "-"
// (not an identifier character), "_", and a name whose corvel, lower, upper and module forms
// all differ.
const char* const NAMES[] = {"myCorvel", "MyCorvel", "my-corvel", "my_corvel", "My-Corvel"};

TEST(ScaffoldTemplates, EachIsUsedByExactlyOneStepOfOneScaffolder) {
    std::set<std::string_view> folders;
    for (const Scaffolder& s : SCAFFOLDERS) folders.insert(s.folder);
    for (const base::EmbeddedFile& t : templates()) {
        SCOPED_TRACE(t.path);
        ASSERT_TRUE(t.path.ends_with(".tmpl"));
        EXPECT_TRUE(folders.contains(t.path.substr(0, t.path.find('/')))) << "no scaffolder uses this folder";
    }
    // What the placeholders of the templates' paths stand for in the plans below.
    Values values = corvel_values(ScaffoldNames::of("My-Corvel"), "Edge relay", "March 07, 2026");
    values.emplace("crate_name", "extra_lib");
    values.emplace("role", "gate");
    for (const Scaffolder& s : SCAFFOLDERS) {
        SCOPED_TRACE(s.folder);
        const auto plan = s.plan("My-Corvel");
        ASSERT_TRUE(plan.has_value()) << plan.error();
        std::multiset<std::string> written;
        for (const PlanEntry& e : *plan) {
            if (e.kind == Kind::file) written.insert(e.path.lexically_relative("out").string());
        }
        std::multiset<std::string> from_templates;
        const std::string prefix = std::string(s.folder) + "/";
        for (const base::EmbeddedFile& t : templates()) {
            if (!t.path.starts_with(prefix)) continue;
            std::string_view path = t.path.substr(prefix.size());
            path.remove_suffix(std::string_view(".tmpl").size());
            const auto rendered = render(path, values);
            ASSERT_TRUE(rendered.has_value()) << t.path << ": " << rendered.error();
            from_templates.insert(*rendered);
        }
        EXPECT_EQ(written, from_templates);
    }
}

TEST(ScaffoldTemplates, EveryFileIsFilledAndEndsWithOneLineFeed) {
    for (const Scaffolder& s : SCAFFOLDERS) {
        for (const char* name : NAMES) {
            SCOPED_TRACE(std::string(s.folder) + " " + name);
            // An unknown or unclosed placeholder fails the plan.
            const auto plan = s.plan(name);
            ASSERT_TRUE(plan.has_value()) << plan.error();
            for (const PlanEntry& e : *plan) {
                SCOPED_TRACE(e.path.string());
                EXPECT_EQ(e.path.string().find("@@"), std::string::npos);
                if (e.kind == Kind::directory) continue;
                EXPECT_EQ(e.text.find("@@"), std::string::npos);
                EXPECT_EQ(e.text.find('\r'), std::string::npos);
                ASSERT_GE(e.text.size(), 2u);
                EXPECT_EQ(e.text.back(), '\n');
                EXPECT_NE(e.text[e.text.size() - 2], '\n');
            }
        }
    }
}

// The first capture of `re` in `text`, or "<none>".
std::string first_match(const std::string& text, const char* re) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "<none>";
}

// Cargo builds the Rust, but nothing builds the release workflow or follows the README:
// with a name whose forms all differ, the names they use must be the ones the server
// crate's manifest declares.
TEST(NewCorvelPlan, ReleaseAndReadmeNameThePackageAndBinaryTheServerCrateDeclares) {
    const auto plan = plan_new_corvel("out", ScaffoldNames::of("My-Corvel"), "Edge relay", "March 07, 2026");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::string server_manifest, release, readme;
    for (const PlanEntry& e : *plan) {
        const std::string rel = e.path.lexically_relative("out").string();
        if (rel.starts_with("crates/") && rel.ends_with("-server/Cargo.toml")) server_manifest = e.text;
        if (rel == ".github/workflows/release.yml") release = e.text;
        if (rel == "README.md") readme = e.text;
    }
    const std::string package = first_match(server_manifest, R"re(\[package\]\nname = "([^"]+)")re");
    const std::string binary = first_match(server_manifest, R"re(\[\[bin\]\]\nname = "([^"]+)")re");
    EXPECT_EQ(package, "my-corvel-server");
    EXPECT_EQ(binary, "my-corvel");
    EXPECT_EQ(first_match(release, R"(cargo build --release .* -p (\S+))"), package);
    EXPECT_EQ(first_match(release, R"(cp target/\$\{\{ matrix.target \}\}/release/(\S+) )"), binary);
    EXPECT_EQ(first_match(readme, R"(\./target/release/(\S+))"), binary);
}

}  // namespace
}  // namespace tamsel::scaffold

#include "tamsel/scaffold/new_corvel.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsel::scaffold {
namespace {

using Kind = PlanEntry::Kind;

// Line `n` (from 1) of `text`, without its line feed.
std::string line(const std::string& text, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos) return "<no line " + std::to_string(n) + ">";
        ++start;
    }
    return text.substr(start, text.find('\n', start) - start);
}

std::map<std::string, std::string> files_of(const Plan& plan, const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const PlanEntry& e : plan) {
        if (e.kind == Kind::file) files[e.path.lexically_relative(root).string()] = e.text;
    }
    return files;
}

TEST(NewCorvelLayout, UsesEveryTemplateOfItsFolderExactlyOnce) {
    std::multiset<std::string> used;
    for (const LayoutEntry& e : new_corvel_layout()) {
        if (e.kind == Kind::file) used.insert("new-corvel/" + std::string(e.path) + ".tmpl");
    }
    std::multiset<std::string> present;
    for (const base::EmbeddedFile& f : templates()) {
        if (f.path.starts_with("new-corvel/")) present.insert(std::string(f.path));
    }
    EXPECT_EQ(used, present);
}

TEST(NewCorvelPlan, CreatesTheTreeInOrder) {
    const auto plan = plan_new_corvel("ws", ScaffoldNames::of("myCorvel"), "Edge relay", "March 07, 2026");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::vector<std::string> steps;
    for (const PlanEntry& e : *plan) steps.push_back((e.kind == Kind::directory ? "D " : "F ") + e.path.string());
    const std::vector<std::string> expected = {
        "D ws/crates",
        "F ws/Cargo.toml",
        "D ws/crates/mycorvel-core/src",
        "F ws/crates/mycorvel-core/Cargo.toml",
        "F ws/crates/mycorvel-core/src/error.rs",
        "F ws/crates/mycorvel-core/src/env_keys.rs",
        "F ws/crates/mycorvel-core/src/lifecycle.rs",
        "F ws/crates/mycorvel-core/src/health.rs",
        "F ws/crates/mycorvel-core/src/lib.rs",
        "D ws/crates/mycorvel-server/src",
        "F ws/crates/mycorvel-server/Cargo.toml",
        "F ws/crates/mycorvel-server/src/main.rs",
        "F ws/crates/mycorvel-server/src/server.rs",
        "F ws/crates/mycorvel-server/src/dispatch.rs",
        "F ws/crates/mycorvel-server/src/method_gate.rs",
        "F ws/crates/mycorvel-server/src/announce.rs",
        "F ws/deny.toml",
        "D ws/.github/workflows",
        "F ws/.github/workflows/ci.yml",
        "F ws/.github/workflows/notify-quaybin.yml",
        "F ws/.github/workflows/release.yml",
        "D ws/config",
        "F ws/config/capability_registry.toml",
        "D ws/specs",
        "F ws/specs/MYCORVEL_SPECIFICATION.md",
        "F ws/README.md",
        "F ws/CONVENTIONS.md",
    };
    EXPECT_EQ(steps, expected);
}

TEST(NewCorvelPlan, EveryFileIsFilledAndEndsWithOneLineFeed) {
    for (const char* name : {"myCorvel", "MyCorvel", "my-corvel", "my_corvel"}) {
        const auto plan = plan_new_corvel("ws", ScaffoldNames::of(name), "Edge relay", "March 07, 2026");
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

struct LineCase {
    const char* file;
    std::size_t line;
    const char* text;
};

// The lines that carry a name, for a name whose forms all differ.
// clang-format off
const LineCase MY_CORVEL_LINES[] = {
    {"Cargo.toml", 4, "    \"crates/my-corvel-core\","},
    {"Cargo.toml", 5, "    \"crates/my-corvel-server\","},
    {"Cargo.toml", 12, "repository = \"https://github.com/Harrowfold/My-Corvel\""},
    {"crates/my-corvel-core/Cargo.toml", 2, "name = \"my-corvel-core\""},
    {"crates/my-corvel-core/Cargo.toml", 3, "description = \"Core library for My-Corvel\""},
    {"crates/my-corvel-server/Cargo.toml", 2, "name = \"my-corvel-server\""},
    {"crates/my-corvel-server/Cargo.toml", 3, "description = \"JSON-RPC server for My-Corvel\""},
    {"crates/my-corvel-server/Cargo.toml", 14, "name = \"my-corvel\""},
    {"crates/my-corvel-server/Cargo.toml", 18, "my-corvel-core = { path = \"../my-corvel-core\" }"},
    {".github/workflows/ci.yml", 12, "      - uses: dtolnay/rust-toolchain@stable"},
    {".github/workflows/ci.yml", 13, "      - uses: Swatinem/rust-cache@v2"},
    {".github/workflows/notify-quaybin.yml", 10, "        uses: peter-evans/repository-dispatch@v3"},
    {".github/workflows/release.yml", 46, "        uses: nttld/setup-ndk@v1"},
    {".github/workflows/release.yml", 54, "          cargo build --release --target ${{ matrix.target }} -p my-corvel-server"},
    {".github/workflows/release.yml", 58, "          cp target/${{ matrix.target }}/release/my-corvel dist/my-corvel-${{ matrix.arch }}"},
    {".github/workflows/release.yml", 62, "          b3sum dist/my-corvel-${{ matrix.arch }} > dist/my-corvel-${{ matrix.arch }}.b3"},
    {".github/workflows/release.yml", 65, "          name: my-corvel-${{ matrix.arch }}"},
    {".github/workflows/release.yml", 77, "        uses: softprops/action-gh-release@v2"},
    {"deny.toml", 2, "# https://embarkstudios.github.io/cargo-deny/"},
    {"deny.toml", 66, "allow-registry = [\"https://github.com/rust-lang/crates.io-index\"]"},
    {"config/capability_registry.toml", 1, "# Capability Registry \u2014 My-Corvel"},
    {"config/capability_registry.toml", 6, "corvel = \"my-corvel\""},
    {"config/capability_registry.toml", 16, "# owner = \"my-corvel\""},
    {"config/capability_registry.toml", 23, "owner = \"my-corvel\""},
    {"config/capability_registry.toml", 31, "owner = \"my-corvel\""},
    {"specs/MY-CORVEL_SPECIFICATION.md", 1, "# My-Corvel - Specification"},
    {"specs/MY-CORVEL_SPECIFICATION.md", 4, "**Date**: March 07, 2026"},
    {"specs/MY-CORVEL_SPECIFICATION.md", 11, "Edge relay"},
    {"specs/MY-CORVEL_SPECIFICATION.md", 23, "**Date**: March 07, 2026"},
    {"README.md", 1, "# My-Corvel"},
    {"README.md", 5, "**Purpose**: Edge relay"},
    {"README.md", 14, "./target/release/my-corvel  # local dev \u2014 production binary from quayBin"},
    {"README.md", 20, "My-Corvel/"},
    {"README.md", 23, "\u2502   \u251C\u2500\u2500 my-corvel-core/        Core traits (lifecycle, health)"},
    {"README.md", 24, "\u2502   \u2514\u2500\u2500 my-corvel-server/      JSON-RPC server + capability wire"},
    {"README.md", 31, "The server exposes these JSON-RPC 2.0 methods on `$XDG_RUNTIME_DIR/hearthos/my-corvel.sock`:"},
    {"README.md", 47, "tamsel validate flintbin corvels/x86_64-unknown-linux-musl/my-corvel"},
    {"README.md", 50, "tamsel sign corvels/x86_64-unknown-linux-musl/my-corvel --key signing.key"},
    {"README.md", 53, "tamsel scaffold systemd My-Corvel --role gate"},
};
// clang-format on

TEST(NewCorvelPlan, PutsEachFormOfTheNameWhereItBelongs) {
    const auto plan = plan_new_corvel("ws", ScaffoldNames::of("My-Corvel"), "Edge relay", "March 07, 2026");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const auto files = files_of(*plan, "ws");
    for (const LineCase& c : MY_CORVEL_LINES) {
        SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line));
        const auto f = files.find(c.file);
        ASSERT_NE(f, files.end());
        EXPECT_EQ(line(f->second, c.line), c.text);
    }
}

}  // namespace
}  // namespace tamsel::scaffold

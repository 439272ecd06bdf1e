/*
 * Lays out the directories and files of a new corvel workspace and supplies the values that fill
 * them in. LAYOUT holds paths with `@@name@@` placeholders, corvel_values builds the map those
 * names are looked up in, and plan_new_corvel passes both to make_plan. The same map fills the
 * paths and the template texts, so a placeholder used in either needs a key there, or planning
 * ends with an error. Nothing is written to disk here.
 */
#include "tamsel/scaffold/new_corvel.hpp"

#include <array>

#include "tamsel/scaffold/settings.hpp"

namespace tamsel::scaffold {
namespace {

// Row order in LAYOUT matters: write_plan works through it in turn and a file's parent must
// already exist, so a directory row stands before the files inside it.
constexpr auto D = PlanEntry::Kind::directory;
// Each file row needs an embedded template named after its path as written here, placeholders
// included; directory rows need none.
constexpr auto F = PlanEntry::Kind::file;

// clang-format off
constexpr std::array LAYOUT = {
    // workspace manifest
    LayoutEntry{D, "crates"},
    LayoutEntry{F, "Cargo.toml"},
    // core crate
    LayoutEntry{D, "crates/@@core_crate@@/src"},
    LayoutEntry{F, "crates/@@core_crate@@/Cargo.toml"},
    LayoutEntry{F, "crates/@@core_crate@@/src/error.rs"},
    LayoutEntry{F, "crates/@@core_crate@@/src/env_keys.rs"},
    LayoutEntry{F, "crates/@@core_crate@@/src/lifecycle.rs"},
    LayoutEntry{F, "crates/@@core_crate@@/src/health.rs"},
    LayoutEntry{F, "crates/@@core_crate@@/src/lib.rs"},
    // server crate
    LayoutEntry{D, "crates/@@server_crate@@/src"},
    LayoutEntry{F, "crates/@@server_crate@@/Cargo.toml"},
    LayoutEntry{F, "crates/@@server_crate@@/src/main.rs"},
    LayoutEntry{F, "crates/@@server_crate@@/src/server.rs"},
    LayoutEntry{F, "crates/@@server_crate@@/src/dispatch.rs"},
    LayoutEntry{F, "crates/@@server_crate@@/src/method_gate.rs"},
    LayoutEntry{F, "crates/@@server_crate@@/src/announce.rs"},
    // supply-chain policy
    LayoutEntry{F, "deny.toml"},
    // workflows
    LayoutEntry{D, ".github/workflows"},
    LayoutEntry{F, ".github/workflows/ci.yml"},
    LayoutEntry{F, ".github/workflows/notify-quaybin.yml"},
    LayoutEntry{F, ".github/workflows/release.yml"},
    // capability registry
    LayoutEntry{D, "config"},
    LayoutEntry{F, "config/capability_registry.toml"},
    // specification stub
    LayoutEntry{D, "specs"},
    LayoutEntry{F, "specs/@@upper_name@@_SPECIFICATION.md"},
    // README, conventions
    LayoutEntry{F, "README.md"},
    LayoutEntry{F, "CONVENTIONS.md"},
};
// clang-format on

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const LayoutEntry> new_corvel_layout() { return LAYOUT; }

// Keys are the placeholder names without their `@@` marks.
Values corvel_values(const ScaffoldNames& names, std::string_view description, std::string_view date) {
    // The repository value puts "/" between prefix and name, so the prefix is expected to have no
    // slash at its end.
    return {
        {"corvel_name", names.corvel_name},
        {"lower_name", names.lower_name},
        {"upper_name", names.upper_name},
        {"type_prefix", names.type_prefix},
        {"core_crate", names.core_crate_name},
        {"server_crate", names.server_crate_name},
        {"core_module", names.core_module},
        {"description", std::string(description)},
        {"date", std::string(date)},
        {"repository", std::string(settings::REPOSITORY_PREFIX) + "/" + names.corvel_name},
        {"toolchain_action", std::string(settings::TOOLCHAIN_ACTION)},
        {"cache_action", std::string(settings::CACHE_ACTION)},
        {"dispatch_action", std::string(settings::DISPATCH_ACTION)},
        {"ndk_action", std::string(settings::NDK_ACTION)},
        {"release_action", std::string(settings::RELEASE_ACTION)},
        {"deny_docs_url", std::string(settings::DENY_DOCS_URL)},
        {"crates_index_url", std::string(settings::CRATES_INDEX_URL)},
    };
}

std::expected<Plan, std::string> plan_new_corvel(const std::filesystem::path& target, const ScaffoldNames& names,
                                                 std::string_view description, std::string_view date) {
    // The folder name starts every template name, as in "new-corvel/Cargo.toml.tmpl".
    return make_plan(target, "new-corvel", LAYOUT, corvel_values(names, description, date));
}

}  // namespace tamsel::scaffold

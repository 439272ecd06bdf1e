/*
 * Turns a corvel name, plus a crate name or a role where one is needed, into a Plan that
 * write_plan can carry out later. Each planner derives its names through ScaffoldNames::of, pairs
 * a fixed layout with a template folder and a map of placeholder values, and hands back whatever
 * make_plan returns, errors included. The planners do not check their inputs, so a caller
 * validates names and roles first.
 */
#include "tamsel/scaffold/additions.hpp"

#include <algorithm>
#include <array>

#include "tamsel/scaffold/names.hpp"
#include "tamsel/scaffold/settings.hpp"

namespace tamsel::scaffold {
namespace {

constexpr auto D = PlanEntry::Kind::directory;
constexpr auto F = PlanEntry::Kind::file;

// The directory comes first: making src also makes the crate folder above it, which Cargo.toml is
// then written into.
constexpr std::array NEW_CRATE_LAYOUT = {
    LayoutEntry{D, "crates/@@crate_name@@/src"},
    LayoutEntry{F, "crates/@@crate_name@@/Cargo.toml"},
    LayoutEntry{F, "crates/@@crate_name@@/src/lib.rs"},
};

// Has to spell the same name as unit_file_name: corvel "MyApp" in role "api" gives
// "myapp-api.service" in both.
constexpr std::array SYSTEMD_LAYOUT = {LayoutEntry{F, "@@lower_name@@-@@role@@.service"}};

constexpr std::array TRANSPORT_KIT_LAYOUT = {LayoutEntry{F, "transport.rs"}};

}  // namespace

std::expected<Plan, std::string> plan_new_crate(const std::filesystem::path& workspace, std::string_view corvel,
                                                std::string_view crate_name) {
    const ScaffoldNames names = ScaffoldNames::of(corvel);
    // The new crate's name goes in as typed, while the core names come from the corvel: "My-App"
    // gives "my-app-core" and "my_app_core". A placeholder added to these templates needs a value
    // here, or rendering fails.
    return make_plan(workspace, "new-crate", NEW_CRATE_LAYOUT,
                     {{"crate_name", std::string(crate_name)},
                      {"corvel_name", names.corvel_name},
                      {"core_crate", names.core_crate_name},
                      {"core_module", names.core_module}});
}

std::string unit_file_name(std::string_view corvel, std::string_view role) {
    return ScaffoldNames::of(corvel).lower_name + "-" + std::string(role) + ".service";
}

std::expected<Plan, std::string> plan_systemd_unit(const std::filesystem::path& output, std::string_view corvel,
                                                   std::string_view role) {
    const ScaffoldNames names = ScaffoldNames::of(corvel);
    // The environment prefix is the upper-case form of the lower name, with "-" as "_":
    // systemd ignores an assignment whose variable name holds a "-".
    std::string prefix = ScaffoldNames::of(names.lower_name).upper_name;
    // For "My-App" the prefix goes from "MY-APP" to "MY_APP".
    std::replace(prefix.begin(), prefix.end(), '-', '_');
    return make_plan(output, "systemd", SYSTEMD_LAYOUT,
                     {{"corvel_name", names.corvel_name},
                      {"lower_name", names.lower_name},
                      {"upper_name", prefix},
                      {"role", std::string(role)},
                      {"docs_url", std::string(settings::DOCS_URL)}});
}

std::expected<Plan, std::string> plan_transport_kit(const std::filesystem::path& output, std::string_view corvel) {
    const ScaffoldNames names = ScaffoldNames::of(corvel);
    return make_plan(output, "transport-kit", TRANSPORT_KIT_LAYOUT,
                     {{"corvel_name", names.corvel_name}, {"lower_name", names.lower_name}});
}

// "." and ".." consist of allowed characters and an empty role has no forbidden one, so the
// character search alone would pass all three.
std::expected<void, std::string> check_role(std::string_view role) {
    // The role becomes part of a unit name and of paths in the unit: only characters that
    // systemd takes there literally (no specifiers, quotes or escapes), and not "." or "..".
    const bool ok = !role.empty() && role != "." && role != ".." &&
                    role.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                        std::string_view::npos;
    if (ok) return {};
    return std::unexpected(
        "a role must hold only ASCII letters, digits, '.', '-' and '_', and be neither empty nor '.' or '..'");
}

}  // namespace tamsel::scaffold

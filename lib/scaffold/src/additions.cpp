#include "tamsel/scaffold/additions.hpp"

#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tamsel/scaffold/names.hpp"
#include "tamsel/scaffold/settings.hpp"

namespace tamsel::scaffold {
namespace {

constexpr auto D = PlanEntry::Kind::directory;
constexpr auto F = PlanEntry::Kind::file;

constexpr std::array NEW_CRATE_LAYOUT = {
    LayoutEntry{D, "crates/@@crate_name@@/src"},
    LayoutEntry{F, "crates/@@crate_name@@/Cargo.toml"},
    LayoutEntry{F, "crates/@@crate_name@@/src/lib.rs"},
};

constexpr std::array SYSTEMD_LAYOUT = {LayoutEntry{F, "@@lower_name@@-@@role@@.service"}};

constexpr std::array TRANSPORT_KIT_LAYOUT = {LayoutEntry{F, "transport.rs"}};

}  // namespace

std::expected<Plan, std::string> plan_new_crate(const std::filesystem::path& workspace, std::string_view corvel,
                                                std::string_view crate_name) {
    const ScaffoldNames names = ScaffoldNames::of(corvel);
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
    // The environment prefix is the upper-case form of the lower name.
    return make_plan(output, "systemd", SYSTEMD_LAYOUT,
                     {{"corvel_name", names.corvel_name},
                      {"lower_name", names.lower_name},
                      {"upper_name", ScaffoldNames::of(names.lower_name).upper_name},
                      {"role", std::string(role)},
                      {"docs_url", std::string(settings::DOCS_URL)}});
}

std::expected<Plan, std::string> plan_transport_kit(const std::filesystem::path& output, std::string_view corvel) {
    const ScaffoldNames names = ScaffoldNames::of(corvel);
    return make_plan(output, "transport-kit", TRANSPORT_KIT_LAYOUT,
                     {{"corvel_name", names.corvel_name}, {"lower_name", names.lower_name}});
}

std::expected<void, std::string> check_role(std::string_view role) {
    static const std::string RULE = "a role must not be empty or hold '/', white space or control characters";
    if (role.empty()) return std::unexpected(RULE);
    const auto* bytes = reinterpret_cast<const uint8_t*>(role.data());
    const auto length = static_cast<int32_t>(role.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || c == '/' || u_isUWhiteSpace(c) || u_iscntrl(c)) return std::unexpected(RULE);
    }
    return {};
}

}  // namespace tamsel::scaffold

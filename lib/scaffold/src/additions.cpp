/*
 * Builds the plans for three additions to an existing corvel: a library crate, a systemd unit and
 * a transport module. Each plan derives its names through ScaffoldNames::of, fills a map of
 * placeholder values and passes it to make_plan with a template folder and one of the constant
 * layouts; the caller then carries the result out with write_plan. Crate and role names go into
 * paths as given, so callers check them first, the role with check_role. For a new crate,
 * reads_as_code_in_docs also decides whether lib.rs carries a lint allowance.
 */
#include "tamsel/scaffold/additions.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "tamsel/scaffold/names.hpp"
#include "tamsel/scaffold/settings.hpp"

namespace tamsel::scaffold {
namespace {

constexpr auto D = PlanEntry::Kind::directory;
constexpr auto F = PlanEntry::Kind::file;

// The directory comes first because write_plan keeps this order: making src also makes its missing
// parent, the crate folder, which Cargo.toml needs.
constexpr std::array NEW_CRATE_LAYOUT = {
    LayoutEntry{D, "crates/@@crate_name@@/src"},
    LayoutEntry{F, "crates/@@crate_name@@/Cargo.toml"},
    LayoutEntry{F, "crates/@@crate_name@@/src/lib.rs"},
};

// unit_file_name puts the same name together by hand, so a change to either pattern has to be made
// in both.
constexpr std::array SYSTEMD_LAYOUT = {LayoutEntry{F, "@@lower_name@@-@@role@@.service"}};

constexpr std::array TRANSPORT_KIT_LAYOUT = {LayoutEntry{F, "transport.rs"}};

// What lib.rs carries when its docs would fail the workspace's `clippy -D warnings`.
constexpr std::string_view DOC_MARKDOWN_ALLOWANCE =
    "// The crate's and the corvel's names stand in these docs as given, with\n"
    "// their separators, so they are not code-formatted.\n"
    "#![allow(\n"
    "    clippy::doc_markdown,\n"
    "    reason = \"the crate and corvel names stand in the docs as given\"\n"
    ")]\n"
    "\n";

// Mixed-case names the lint accepts without backticks (its default `doc-valid-idents`).
constexpr std::string_view DOC_VALID_IDENTS[] = {
    "KiB",          "MiB",        "GiB",           "TiB",          "PiB",           "EiB",
    "MHz",          "GHz",        "THz",           "AccessKit",    "CoAP",          "CoreFoundation",
    "CoreGraphics", "CoreText",   "DevOps",        "Direct2D",     "Direct3D",      "DirectWrite",
    "DirectX",      "ECMAScript", "GPLv2",         "GPLv3",        "GitHub",        "GitLab",
    "IPv4",         "IPv6",       "ClojureScript", "CoffeeScript", "JavaScript",    "PostScript",
    "PureScript",   "TypeScript", "PowerPC",       "PowerShell",   "WebAssembly",   "NaN",
    "NaNs",         "OAuth",      "GraphQL",       "OCaml",        "OpenAL",        "OpenDNS",
    "OpenGL",       "OpenMP",     "OpenSSH",       "OpenSSL",      "OpenStreetMap", "OpenTelemetry",
    "OpenType",     "WebGL",      "WebGL2",        "WebGPU",       "WebRTC",        "WebSocket",
    "WebTransport", "WebP",       "OpenExr",       "YCbCr",        "sRGB",          "TensorFlow",
    "TrueType",     "iOS",        "macOS",         "FreeBSD",      "NetBSD",        "OpenBSD",
    "TeX",          "LaTeX",      "BibTeX",        "BibLaTeX",     "MinGW",         "CamelCase",
    "InfiniBand",   "NixOS",      "RoCE"};

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_upper(c) || is_ascii_lower(c) || (c >= '0' && c <= '9'); }

// After the leading capital is confirmed, one trailing "s" is dropped, and the rest must be all
// ASCII letters and digits with at least two capitals and one small letter. "MyCorvels" becomes
// "MyCorvel" and passes with M and C; "Corvel" has one capital and "APIs" leaves "API" without a
// small letter, so both fail.
bool is_upper_camel_case(std::string_view word) {
    if (word.empty() || !is_ascii_upper(word.front())) return false;
    if (word.ends_with('s')) word.remove_suffix(1);
    const auto count = [&](auto pred) { return std::count_if(word.begin(), word.end(), pred); };
    return count(is_ascii_alnum) == static_cast<std::ptrdiff_t>(word.size()) && count(is_ascii_upper) >= 2 &&
           count(is_ascii_lower) >= 1;
}

}  // namespace

bool reads_as_code_in_docs(std::string_view word) {
    // Known names are compared whole, before a plural "s" is dropped: "GitHub" is exempt, while
    // "GitHubs" is not in the table and goes on to read as code. The lookup has to come first
    // because "GitHub" would pass the camel-case test.
    if (std::ranges::find(DOC_VALID_IDENTS, word) != std::end(DOC_VALID_IDENTS)) return false;
    const bool underscore = word != "_" && word.find('_') != std::string_view::npos;
    const bool hyphen = word != "-" && word.find('-') != std::string_view::npos;
    if (underscore && hyphen) return false;  // the lint leaves mixed words alone
    // "my_crate" counts through its underscore. "my-crate" and "My-Corvel" do not count, since a
    // hyphen is neither letter nor digit and fails the camel-case test.
    return underscore || is_upper_camel_case(word);
}

// The allowance placeholder gets a value even when none is needed, because render reports a
// placeholder without a value as an error; an empty text then fills it.
std::expected<Plan, std::string> plan_new_crate(const std::filesystem::path& workspace, std::string_view corvel,
                                                std::string_view crate_name) {
    const ScaffoldNames names = ScaffoldNames::of(corvel);
    return make_plan(
        workspace, "new-crate", NEW_CRATE_LAYOUT,
        {{"crate_name", std::string(crate_name)},
         {"corvel_name", names.corvel_name},
         {"core_crate", names.core_crate_name},
         {"core_module", names.core_module},
         {"doc_markdown_allowance",
          std::string(reads_as_code_in_docs(crate_name) || reads_as_code_in_docs(corvel) ? DOC_MARKDOWN_ALLOWANCE
                                                                                         : std::string_view())}});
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
    // "My-Corvel" is lowered to "my-corvel", raised to "MY-CORVEL" and ends as "MY_CORVEL". The
    // template receives this as upper_name in place of names.upper_name, which would still hold
    // the hyphen.
    std::replace(prefix.begin(), prefix.end(), '-', '_');
    return make_plan(output, "systemd", SYSTEMD_LAYOUT,
                     {{"corvel_name", names.corvel_name},
                      {"lower_name", names.lower_name},
                      {"upper_name", prefix},
                      {"role", std::string(role)},
                      {"docs_url", std::string(settings::DOCS_URL)}});
}

// The file name does not depend on the corvel, and write_plan replaces existing files, so a
// transport.rs already in `output` is overwritten when the plan is carried out.
std::expected<Plan, std::string> plan_transport_kit(const std::filesystem::path& output, std::string_view corvel) {
    const ScaffoldNames names = ScaffoldNames::of(corvel);
    return make_plan(output, "transport-kit", TRANSPORT_KIT_LAYOUT,
                     {{"corvel_name", names.corvel_name}, {"lower_name", names.lower_name}});
}

// "web-1.blue" passes, while "web@1" and "a/b" fail on a character outside the set. The empty
// role, "." and ".." need tests of their own because the character search finds nothing wrong in
// them.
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

/*
 * Turns a composition name or a comma-separated list into member names and checks that each has an
 * entry under the corvels directory. The run handler first loads a manifest, from the given path,
 * a discovered compositions.toml or the built-in text, and all three go through parse_manifest.
 * resolve_members then picks the members, and is_present looks for each one on disk. Absent
 * members do not stop the loop: they are collected, so the closing error can name them all. A
 * manifest that is found but unusable ends the command before any member is checked.
 */
#include "commands/validate/composition.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "cli/command.hpp"
#include "commands/validate/dir_scan.hpp"
#include "console/console.hpp"
#include "support/text.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/toml.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/embedded/builtin_compositions.hpp"

namespace tamsel::commands::composition {

namespace fs = std::filesystem;
using console::print_status;
using console::StatusMark;

namespace {

// Lower-cases by Unicode rules, not byte by byte, so letters outside ASCII are handled too. The
// root locale keeps the result independent of the user's language; under Turkish rules "I" would
// become a dotless i and names would stop matching.
std::string to_lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

std::string_view builtin_manifest_text() { return embedded::builtin_compositions; }

// One malformed composition rejects the whole document, even if the caller wants another one. Keys
// other than `compositions` at the top level, and other than `corvels` inside a composition, are
// ignored.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
    auto parsed = base::parse_toml(text);
    if (!parsed) return std::unexpected(parsed.error());
    const toml::table& doc = *parsed;
    const toml::node* comps = doc.get("compositions");
    if (comps == nullptr) return std::unexpected(std::string("missing field `compositions`"));
    if (!comps->is_table()) return std::unexpected(std::string("`compositions` must be a table of compositions"));
    Manifest manifest;
    for (const auto& [key, value] : *comps->as_table()) {
        const std::string name(key.str());
        if (!value.is_table()) return std::unexpected(fmt::format("`compositions.{}` must be a table", name));
        const toml::node* corvels = value.as_table()->get("corvels");
        if (corvels == nullptr)
            return std::unexpected(fmt::format("missing field `corvels` in `compositions.{}`", name));
        const toml::array* list = corvels->as_array();
        std::vector<std::string> members;
        // A null `list` stands for both faults, a value that is no array and an array holding a
        // non-string, so the single test after the loop reports either. An empty array passes and
        // gives a composition without members.
        if (list != nullptr) {
            for (const auto& item : *list) {
                const auto* s = item.as_string();
                if (s == nullptr) {
                    list = nullptr;
                    break;
                }
                members.push_back(s->get());
            }
        }
        if (list == nullptr) {
            return std::unexpected(fmt::format("`compositions.{}.corvels` must be an array of strings", name));
        }
        manifest.compositions.emplace(name, std::move(members));
    }
    return manifest;
}

namespace {

// A manifest file; the two messages differ between a given and a discovered manifest.
Result<Manifest> read_manifest_file(const fs::path& path, std::string_view read_failed, std::string_view invalid) {
    const std::string shown = base::display(path);
    auto text = with_context(base::read_file(path, base::Content::text), fmt::format("{}{}", read_failed, shown));
    if (!text) return fail(text.error());
    auto parsed = parse_manifest(*text);
    if (!parsed) return fail(Error(fmt::format("{}{}", invalid, shown), {parsed.error()}));
    return *parsed;
}

}  // namespace

Result<Manifest> load_manifest(const std::optional<fs::path>& manifest, const fs::path& corvels_dir) {
    // A manifest named by the user is final: if it cannot be read or parsed, the command fails and
    // does not fall back to a discovered or built-in one.
    if (manifest) return read_manifest_file(*manifest, "failed to read manifest: ", "invalid manifest TOML: ");

    std::optional<fs::path> found;
    const fs::path inside = corvels_dir / "compositions.toml";
    // Existence alone decides the choice. A broken compositions.toml in the corvels directory is
    // therefore an error and does not lead on to the parent's file or the built-in text.
    if (base::exists(inside)) {
        found = inside;
    } else if (auto parent = dirscan::parent_of(corvels_dir.native())) {
        // The parent is worked out from the path's text. For "corvels" it is an empty path, so the
        // file tried is "compositions.toml" in the working directory; for "/" there is no parent
        // and this step is skipped.
        const fs::path beside = fs::path(*parent) / "compositions.toml";
        if (base::exists(beside)) found = beside;
    }
    if (found) return read_manifest_file(*found, "failed to read ", "invalid TOML: ");

    auto parsed = parse_manifest(builtin_manifest_text());
    if (!parsed) return fail(Error("embedded compositions.toml is invalid", {parsed.error()}));
    return *parsed;
}

std::vector<std::string> resolve_members(const Manifest& manifest, std::string_view argument) {
    // The whole argument is tried as a composition name before it is split, so a composition wins
    // over a corvel of the same name. Members from the manifest are returned as written there,
    // without lower-casing.
    if (auto it = manifest.compositions.find(to_lower(argument)); it != manifest.compositions.end()) {
        return it->second;
    }
    std::vector<std::string> members;
    // An argument that names no composition is read as a list: "Foo, ,bar" gives "foo" and "bar",
    // the blank piece being dropped. A mistyped composition name thus becomes a one-member list
    // and shows up later as a missing binary.
    for (const auto& piece : split_all(argument, ',')) {
        std::string name = to_lower(base::trim_white_space(piece));
        if (!name.empty()) members.push_back(std::move(name));
    }
    return members;
}

namespace {

// A member is present as corvels/N, or, in triple-first mode, as corvels/<any directory>/N.
bool is_present(const fs::path& corvels_dir, const std::string& name, bool triple_first) {
    // No file name holds NUL; the system would read the name only up to it.
    if (name.find('\0') != std::string::npos) return false;
    if (base::exists(corvels_dir / name)) return true;
    if (!triple_first) return false;
    auto entries = base::list_names(corvels_dir);
    // A corvels directory that cannot be listed counts as not holding the member, so the user sees
    // a missing binary and not a read error.
    if (!entries) return false;
    for (const auto& entry : *entries) {
        const fs::path sub = corvels_dir / entry;
        const auto meta = base::stat_path(sub);
        if (meta && meta->is_dir() && base::exists(sub / name)) return true;
    }
    return false;
}

// A member name as printed: NUL, which a manifest can spell as \u0000, is shown that way.
std::string member_text(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '\0') {
            out += "\\u0000";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

}  // namespace tamsel::commands::composition

namespace tamsel::commands {

Result<> run(const cli::ValidateCommand::Composition& command) {
    using namespace composition;
    auto manifest = load_manifest(command.manifest, command.corvels_dir);
    if (!manifest) return fail(manifest.error());
    const auto members = resolve_members(*manifest, command.composition);

    print_status(StatusMark::Info,
                 fmt::format("Validating composition '{}' ({} corvels)", command.composition, members.size()));
    console::line();

    std::vector<std::string> missing;
    for (const auto& name : members) {
        if (is_present(command.corvels_dir, name, command.triple_first)) {
            print_status(StatusMark::Ok, member_text(name));
        } else {
            // The printable form is stored, not the raw name, because the same text is used again
            // in the closing error.
            missing.push_back(member_text(name));
            print_status(StatusMark::Fail, fmt::format("{} \u2014 binary not found", missing.back()));
        }
    }

    console::line();
    print_status(StatusMark::Info,
                 fmt::format("Result: {}/{} corvels present", members.size() - missing.size(), members.size()));
    if (!missing.empty()) {
        return fail(fmt::format("Composition incomplete: {} missing ({})", missing.size(), fmt::join(missing, ", ")));
    }
    print_status(StatusMark::Ok, "Composition is complete");
    return {};
}

}  // namespace tamsel::commands

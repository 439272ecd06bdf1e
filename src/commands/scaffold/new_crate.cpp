// `scaffold new-crate`: a library crate added to a corvel workspace and listed in
// its members, with the user's manifest edited rather than rewritten.
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/scaffold/scaffold.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/lock.hpp"
#include "tamsel/base/toml.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scaffold/additions.hpp"
#include "tamsel/scaffold/members.hpp"
#include "tamsel/scaffold/names.hpp"

namespace tamsel::commands {

using console::StatusMark;

namespace {

// How long a run waits for another that is editing the same manifest.
constexpr std::chrono::seconds MANIFEST_LOCK_PATIENCE{5};

// The package names of the workspace's members ("dir/*" expanded; other patterns skipped), read
// from their manifests, or the folder's name where a manifest has none.
std::vector<std::string> member_crates(const std::filesystem::path& workspace, const std::string& manifest_text) {
    std::vector<std::string> crates;
    auto parsed = base::parse_toml(manifest_text);
    if (!parsed) return crates;
    const toml::array* members = parsed->at_path("workspace.members").as_array();
    if (members == nullptr) return crates;
    std::vector<std::filesystem::path> folders;
    for (const toml::node& member : *members) {
        const auto* entry = member.as_string();
        if (entry == nullptr) continue;
        const std::string_view text = entry->get();
        if (text.ends_with("/*")) {
            const std::filesystem::path parent = workspace / text.substr(0, text.size() - 2);
            for (const std::string& sub : base::list_names(parent).value_or(std::vector<std::string>{})) {
                folders.push_back(parent / sub);
            }
        } else if (text.find_first_of("*?[") == std::string_view::npos) {
            folders.push_back(workspace / text);
        }
    }
    for (const auto& folder : folders) {
        std::string name = folder.lexically_normal().filename().string();
        if (name.empty()) name = folder.lexically_normal().parent_path().filename().string();
        if (auto text = base::read_file(folder / "Cargo.toml", base::Content::text)) {
            if (auto package = base::parse_toml(*text)) {
                if (auto declared = package->at_path("package.name").value<std::string>()) name = *declared;
            }
        }
        crates.push_back(std::move(name));
    }
    return crates;
}

// The manifest with the crate listed, or why it cannot be listed.
Result<scaffold::MemberEdit> member_edit(std::string_view text, std::string_view crate_name) {
    auto edit = scaffold::add_workspace_member(text, fmt::format("crates/{}", crate_name));
    if (edit) return std::move(*edit);
    switch (edit.error().kind) {
        case scaffold::MemberError::Kind::not_toml:
            return std::unexpected(Error("workspace Cargo.toml is not valid TOML", {edit.error().detail}));
        case scaffold::MemberError::Kind::no_workspace: return fail("missing [workspace] table in Cargo.toml");
        case scaffold::MemberError::Kind::members_not_array: break;
    }
    return fail("[workspace].members must be an array");
}

// Lists the crate in the workspace's members, editing the manifest's text (as read under the
// lock) in place.
Result<> register_member(const std::filesystem::path& manifest, const base::IoResult<std::string>& read,
                         std::string_view crate_name) {
    if (!read) return std::unexpected(Error::wrap("failed to read " + base::display(manifest), read.error()));
    auto edit = member_edit(*read, crate_name);
    if (!edit) return fail(edit.error());
    if (edit->outcome == scaffold::MemberEdit::Outcome::already_listed) {
        console::print_status(StatusMark::Info,
                              fmt::format("Crate '{}' already listed in workspace members", crate_name));
        return {};
    }
    // Readers see the old manifest or the new one, never half of it.
    auto replaced =
        with_context(base::replace_file(manifest, edit->text), "failed to write " + base::display(manifest));
    if (!replaced) return fail(replaced.error());
    if (edit->outcome == scaffold::MemberEdit::Outcome::rewritten) {
        console::print_status(StatusMark::Warn,
                              fmt::format("Could not find [workspace].members in the text of {}: rewrote it in "
                                          "canonical form (its comments and layout are gone)",
                                          base::display(manifest)));
    }
    console::print_status(StatusMark::Ok, fmt::format("Added 'crates/{}' to [workspace].members", crate_name));
    return {};
}

}  // namespace

Result<> run(const cli::ScaffoldCommand::NewCrate& command) {
    if (auto ok = scaffolding::check_name_for_crates("corvel", command.corvel); !ok) return ok;
    if (auto ok = scaffolding::check_name_for_crates("crate", command.crate_name, scaffold::LetterCase::lower); !ok)
        return ok;
    // Writing over the corvel's own crates would replace their sources with a stub.
    const scaffold::ScaffoldNames names = scaffold::ScaffoldNames::of(command.corvel);
    if (command.crate_name == names.core_crate_name || command.crate_name == names.server_crate_name) {
        return fail(
            fmt::format("Invalid crate name {:?}: it names one of the corvel's own crates", command.crate_name));
    }
    console::print_status(StatusMark::Info,
                          fmt::format("Adding crate '{}' to corvel '{}'", command.crate_name, command.corvel));

    const std::filesystem::path workspace = command.path.value_or(std::filesystem::path("..") / command.corvel);
    if (!base::stat_path(workspace)) return fail("Corvel directory not found: " + base::display(workspace));
    auto plan = scaffold::plan_new_crate(workspace, command.corvel, command.crate_name);
    if (!plan) return fail("Internal error in the built-in templates: " + plan.error());
    const std::filesystem::path manifest = workspace / "Cargo.toml";
    // Concurrent runs take turns from reading the manifest to replacing it, so no member is lost.
    auto lock = base::DirectoryLock::acquire(workspace, MANIFEST_LOCK_PATIENCE);
    if (!lock) {
        return std::unexpected(
            Error(fmt::format("could not lock {} for editing", base::display(manifest)), {lock.error().message()}));
    }
    // A library name that collides stops every build of the workspace: refused before anything is
    // written. A manifest that cannot be read fails below, once the crate's files are written.
    const base::IoResult<std::string> text = base::read_file(manifest, base::Content::text);
    std::vector<std::string> taken;
    if (text) taken = member_crates(workspace, *text);
    taken.push_back(names.core_crate_name);
    taken.push_back(names.server_crate_name);
    if (auto ok = scaffold::check_library_name(command.crate_name, taken); !ok) return fail(ok.error());

    if (auto written = scaffolding::carry_out(*plan, workspace, scaffolding::Links::refuse); !written) return written;
    if (auto registered = register_member(manifest, text, command.crate_name); !registered) return registered;
    console::print_status(StatusMark::Ok, fmt::format("Created crate '{}'", command.crate_name));
    console::print_status(StatusMark::Info, "Workspace members updated in Cargo.toml.");
    return {};
}

}  // namespace tamsel::commands

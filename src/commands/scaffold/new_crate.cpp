// `scaffold new-crate`: a library crate added to a corvel workspace and listed in
// its members, with the user's manifest edited rather than rewritten.
#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/scaffold/scaffold.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scaffold/additions.hpp"
#include "tamsel/scaffold/members.hpp"

namespace tamsel::commands {

using console::StatusMark;

namespace {

// The manifest with the crate listed, worked out before anything is written, so that an
// unreadable or unsuitable manifest stops the command with the tree untouched.
Result<scaffold::MemberEdit> member_edit(const std::filesystem::path& manifest, std::string_view crate_name) {
    const std::string shown = base::display(manifest);
    auto text = with_context(base::read_regular_file(manifest, base::Content::text), "failed to read " + shown);
    if (!text) return fail(text.error());

    auto edit = scaffold::add_workspace_member(*text, fmt::format("crates/{}", crate_name));
    if (edit) return std::move(*edit);
    switch (edit.error().kind) {
        case scaffold::MemberError::Kind::not_toml:
            return std::unexpected(Error("workspace Cargo.toml is not valid TOML", {edit.error().detail}));
        case scaffold::MemberError::Kind::no_workspace:
            return fail("missing [workspace] table in Cargo.toml");
        case scaffold::MemberError::Kind::members_not_array:
            break;
    }
    return fail("[workspace].members must be an array");
}

// What the plan would create that is not there yet, parents before children: exactly
// what a failed run takes back.
std::vector<std::filesystem::path> missing_paths(const scaffold::Plan& plan, const std::filesystem::path& workspace) {
    std::vector<std::filesystem::path> missing;
    for (const scaffold::PlanEntry& entry : plan) {
        std::filesystem::path step = workspace;
        for (const auto& part : entry.path.lexically_relative(workspace)) {
            step /= part;
            if (!base::lstat_path(step) && std::find(missing.begin(), missing.end(), step) == missing.end()) {
                missing.push_back(step);
            }
        }
    }
    return missing;
}

// Removes, children first, what this run created; a directory that is no longer empty
// holds something that is not ours, so it stays.
void take_back(const std::vector<std::filesystem::path>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        std::error_code ignored;
        std::filesystem::remove(*it, ignored);
    }
}

}  // namespace

Result<> run(const cli::ScaffoldCommand::NewCrate& command) {
    if (auto ok = scaffolding::check_name("corvel", command.corvel); !ok) return ok;
    if (auto ok = scaffolding::check_name("crate", command.crate_name, scaffold::LetterCase::lower); !ok) return ok;
    // Writing over the corvel's own crates would replace their sources with a stub.
    const scaffold::ScaffoldNames names = scaffold::ScaffoldNames::of(command.corvel);
    if (command.crate_name == names.core_crate_name || command.crate_name == names.server_crate_name) {
        return fail(fmt::format("Invalid crate name {:?}: it names one of the corvel's own crates", command.crate_name));
    }
    console::print_status(StatusMark::Info,
                          fmt::format("Adding crate '{}' to corvel '{}'", command.crate_name, command.corvel));

    const std::filesystem::path workspace = command.path.value_or(std::filesystem::path("..") / command.corvel);
    if (!base::stat_path(workspace)) return fail("Corvel directory not found: " + base::display(workspace));
    auto plan = scaffold::plan_new_crate(workspace, command.corvel, command.crate_name);
    if (!plan) return fail("Internal error in the built-in templates: " + plan.error());
    const std::filesystem::path manifest = workspace / "Cargo.toml";
    auto edit = member_edit(manifest, command.crate_name);
    if (!edit) return fail(edit.error());

    const std::vector<std::filesystem::path> created = missing_paths(*plan, workspace);
    if (auto written = scaffold::write_plan(*plan); !written) {
        take_back(created);
        return fail(written.error());
    }
    const std::string entry = fmt::format("crates/{}", command.crate_name);
    if (edit->outcome == scaffold::MemberEdit::Outcome::already_listed) {
        console::print_status(StatusMark::Info,
                              fmt::format("Crate '{}' already listed in workspace members", command.crate_name));
    } else {
        // Readers see the old manifest or the new one, never half of it.
        auto replaced = with_context(base::replace_file(manifest, edit->text), "failed to write " + base::display(manifest));
        if (!replaced) {
            take_back(created);
            return fail(replaced.error());
        }
        if (edit->outcome == scaffold::MemberEdit::Outcome::rewritten) {
            console::print_status(StatusMark::Warn,
                                  fmt::format("Could not find [workspace].members in the text of {}: rewrote it in "
                                              "canonical form (its comments and layout are gone)",
                                              base::display(manifest)));
        }
        console::print_status(StatusMark::Ok, fmt::format("Added '{}' to [workspace].members", entry));
    }
    console::print_status(StatusMark::Ok, fmt::format("Created crate '{}'", command.crate_name));
    console::print_status(StatusMark::Info, "Workspace members updated in Cargo.toml.");
    return {};
}

}  // namespace tamsel::commands

// `scaffold new-crate`: a library crate added to a corvel workspace and listed in
// its members, with the user's manifest edited rather than rewritten.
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

Result<> register_member(const std::filesystem::path& workspace, std::string_view crate_name) {
    const std::filesystem::path manifest = workspace / "Cargo.toml";
    const std::string shown = base::display(manifest);
    auto text = with_context(base::read_regular_file(manifest, base::Content::text), "failed to read " + shown);
    if (!text) return fail(text.error());

    const std::string entry = fmt::format("crates/{}", crate_name);
    auto edit = scaffold::add_workspace_member(*text, entry);
    if (!edit) {
        switch (edit.error().kind) {
            case scaffold::MemberError::Kind::not_toml:
                return std::unexpected(Error("workspace Cargo.toml is not valid TOML", {edit.error().detail}));
            case scaffold::MemberError::Kind::no_workspace:
                return fail("missing [workspace] table in Cargo.toml");
            case scaffold::MemberError::Kind::members_not_array:
                return fail("[workspace].members must be an array");
        }
    }
    if (edit->outcome == scaffold::MemberEdit::Outcome::already_listed) {
        console::print_status(StatusMark::Info,
                              fmt::format("Crate '{}' already listed in workspace members", crate_name));
        return {};
    }
    // Readers see the old manifest or the new one, never half of it.
    if (auto written = with_context(base::replace_file(manifest, edit->text), "failed to write " + shown); !written) {
        return fail(written.error());
    }
    if (edit->outcome == scaffold::MemberEdit::Outcome::rewritten) {
        console::print_status(StatusMark::Warn,
                              fmt::format("Could not find [workspace].members in the text of {}: rewrote it in "
                                          "canonical form (its comments and layout are gone)",
                                          shown));
    }
    console::print_status(StatusMark::Ok, fmt::format("Added '{}' to [workspace].members", entry));
    return {};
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
    if (auto written = scaffold::write_plan(*plan); !written) return fail(written.error());

    if (auto registered = register_member(workspace, command.crate_name); !registered) return registered;
    console::print_status(StatusMark::Ok, fmt::format("Created crate '{}'", command.crate_name));
    console::print_status(StatusMark::Info, "Workspace members updated in Cargo.toml.");
    return {};
}

}  // namespace tamsel::commands

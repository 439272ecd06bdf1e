// `scaffold new-corvel`: a complete corvel workspace from the built-in templates.
#include "tamsel/scaffold/new_corvel.hpp"

#include <chrono>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/scaffold/scaffold.hpp"
#include "console/console.hpp"
#include "tamsel/base/clock.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scaffold/names.hpp"

namespace tamsel::commands {

using console::StatusMark;

// Checks the name, works out the whole workspace as a plan in memory, and then creates the target
// folder and writes the plan into it. Every step returns its error at once, so the success lines
// and next steps appear only after all writes have succeeded. Nothing here removes what a failed
// write leaves behind.
Result<> run(const cli::ScaffoldCommand::NewCorvel& command) {
    // The name ends up in paths, crate names and Rust identifiers: refuse it before
    // anything is written rather than leave a workspace that cannot build.
    if (auto ok = scaffolding::check_name_for_crates("corvel", command.name); !ok) return ok;
    if (auto ok = scaffold::check_binary_name(command.name); !ok) {
        return fail(fmt::format("Invalid corvel name {:?}: {}", command.name, ok.error()));
    }
    const scaffold::ScaffoldNames names = scaffold::ScaffoldNames::of(command.name);
    // By default the workspace lands beside the current directory: "tern" run from /work/tools
    // goes to /work/tern.
    const std::filesystem::path target = command.output.value_or(std::filesystem::path("..") / command.name);
    // Planned before the target is created, so a template error leaves the disk untouched.
    auto plan = scaffold::plan_new_corvel(target, names, command.description,
                                          base::local_long_date(std::chrono::system_clock::now()));
    if (!plan) return fail("Internal error in the built-in templates: " + plan.error());

    console::print_status(StatusMark::Info, fmt::format("Creating new corvel: {}", command.name));
    if (auto made = with_context(base::create_directories(target), "Failed to create corvel directory"); !made) {
        return fail(made.error());
    }
    // Links::refuse has the plan's paths checked for symbolic links under target before the first
    // write.
    if (auto written = scaffolding::carry_out(*plan, target, scaffolding::Links::refuse); !written) return written;

    const std::string shown = base::display(target);
    console::print_status(StatusMark::Ok, fmt::format("Created corvel '{}' at {}", command.name, shown));
    console::print_status(StatusMark::Info, "Next steps:");
    console::out(fmt::format("  cd {}\n  cargo build\n  cargo test\n", shown));
    return {};
}

}  // namespace tamsel::commands

// `scaffold systemd`: a hardened service unit for one corvel in one role.
#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/scaffold/scaffold.hpp"
#include "console/console.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scaffold/additions.hpp"

namespace tamsel::commands {

using console::StatusMark;

// Validates the corvel name and role, makes the output folder, and writes one service unit there
// from a plan. It then prints the install commands for the user to run; nothing is installed or
// started here.
Result<> run(const cli::ScaffoldCommand::Systemd& command) {
    if (auto ok = scaffolding::check_name_for_crates("corvel", command.name); !ok) return ok;
    if (auto ok = scaffold::check_role(command.role); !ok) {
        return fail(fmt::format("Invalid role {:?}: {}", command.role, ok.error()));
    }
    // Without an output option the unit goes into the current directory.
    const std::filesystem::path output = command.output.value_or(".");
    if (auto made = with_context(base::create_directories(output), "Failed to create output directory"); !made) {
        return fail(made.error());
    }
    auto plan = scaffold::plan_systemd_unit(output, command.name, command.role);
    if (!plan) return fail("Internal error in the built-in templates: " + plan.error());
    // carry_out uses its root argument just for the link check, which Links::replace skips, so an
    // empty path is enough.
    if (auto written = scaffolding::carry_out(*plan, {}, scaffolding::Links::replace); !written) return written;

    // Computed apart from the plan, so it has to match the name the plan writes.
    const std::string unit = scaffold::unit_file_name(command.name, command.role);
    console::print_status(StatusMark::Ok, "Generated: " + base::display(output / unit));
    console::print_status(StatusMark::Info, "Install:");
    // {0} puts the same bare file name in both places, so the cp line works from inside the output
    // folder.
    console::out(
        fmt::format("  sudo cp {0} /etc/systemd/system/\n  sudo systemctl daemon-reload\n"
                    "  sudo systemctl enable --now {0}\n",
                    unit));
    return {};
}

}  // namespace tamsel::commands

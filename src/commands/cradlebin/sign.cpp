// `cradlebin sign`: the sign command with the default key, after its own Info line.
#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::commands {

Result<> run(const cli::CradleBinCommand::Sign& command) {
    console::print_status(console::StatusMark::Info,
                          fmt::format("Signing cradleBin: {}", base::display(command.cradlebin)));
    // The signing operation reports a missing file itself.
    return run(cli::Command::Sign{command.cradlebin, std::nullopt, false});
}

}  // namespace tamsel::commands

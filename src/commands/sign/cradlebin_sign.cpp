// `cradlebin sign`: the sign command with the default key, after its own Info line.
#include <fmt/format.h>

#include "commands/sign/sign.hpp"
#include "console/console.hpp"

namespace tamsel::commands {

Result<> run_cradlebin_sign(const cli::CradleBinCommand::Sign& command) {
    console::print_status(console::StatusMark::Info, fmt::format("Signing cradleBin: {}", command.cradlebin.string()));
    // The signing operation reports a missing file itself.
    return run_sign(cli::Command::Sign{command.cradlebin, std::nullopt, false});
}

}  // namespace tamsel::commands

#pragma once
// The shell completion scripts, generated from the declared command line.
#include <string>

#include "cli/command.hpp"
#include "cli/grammar.hpp"

namespace tamsel::commands::completions {

// The script that completes `tamsel` in `shell`, for the command line `root` describes.
std::string completion_script(cli::Shell shell, const cli::CommandInfo& root);

}  // namespace tamsel::commands::completions

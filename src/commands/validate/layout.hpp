#pragma once
// `layout`: does a directory of built binaries follow the triple-first convention
// (one directory per target triple, executables inside)?
#include "cli/command.hpp"
#include "support/error.hpp"

namespace tamsel::commands::layout {

Result<> validate_layout(const cli::Command::Layout& args);

}  // namespace tamsel::commands::layout

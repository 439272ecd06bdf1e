#pragma once
// The front end: parse, set up logging, dispatch to the command's handler, report.
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "support/error.hpp"

namespace tamsel::cli {

// Runs the handler of the parsed command.
Result<> dispatch(const Command& command);

// The whole run: parse, set up logging, dispatch, report. Returns the exit status.
int run(int argc, char** argv);

}  // namespace tamsel::cli

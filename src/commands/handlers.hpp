#pragma once
// Handlers of the commands, one per command; cli/dispatch.cpp maps commands to them.
#include "cli/command.hpp"
#include "support/error.hpp"

namespace tamsel::commands {}  // namespace tamsel::commands

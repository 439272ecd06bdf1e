#pragma once
// `cradlebin create` and `cradlebin test`.
#include <string_view>

#include "cli/command.hpp"
#include "support/error.hpp"

namespace tamsel::commands {

// The note behind the Info lines of both commands.
inline constexpr std::string_view CRADLEBIN_TOOLING_NOTE = "(native C++ tooling)";

Result<> cradlebin_create(const cli::CradleBinCommand::Create& args);
Result<> cradlebin_test(const cli::CradleBinCommand::Test& args);

}  // namespace tamsel::commands

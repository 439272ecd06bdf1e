#pragma once
// `layout`: does a directory of built binaries follow the triple-first convention
// (one directory per target triple, executables inside)?
#include <array>
#include <string_view>

#include "cli/command.hpp"
#include "support/error.hpp"

namespace tamsel::commands {

// The targets every distribution is expected to carry, in the order they are reported.
inline constexpr std::array<std::string_view, 4> TIER1_TRIPLES = {
    "x86_64-unknown-linux-musl",
    "aarch64-unknown-linux-musl",
    "armv7-unknown-linux-musleabihf",
    "aarch64-linux-android",
};

Result<> validate_layout(const cli::Command::Layout& args);

}  // namespace tamsel::commands

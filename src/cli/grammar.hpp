#pragma once
// The whole command line of the tool, declared once.
#include <string>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "tamsel/version.hpp"

namespace tamsel::cli {

inline constexpr const char* PROGRAM_NAME = "tamsel";

// The parse ended the run: help, version or a rejected command line.
struct ParseExit {
    int status;            // 0 for help and version, 2 for a rejected command line
    std::string out_text;  // for standard output
    std::string err_text;  // for standard error
};

// `args` excludes the program's own path.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace tamsel::cli

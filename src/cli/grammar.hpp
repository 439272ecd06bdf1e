#pragma once
// The whole command line of the tool, declared once.
#include <optional>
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

// What an argument's value is: shell completion offers files, folders or the words of a closed set by it.
enum class ValueKind { path, directory, text, number, choice, command };

// One declared argument: an option (with names) or a positional (without).
struct ArgumentInfo {
    std::vector<std::string> names;  // "-o", "--output", short before long; empty for a positional
    std::string value_name;          // "OUTPUT"; empty for a flag
    std::string help;
    std::string default_value;  // as the help shows it; empty when there is none
    bool required = false;
    bool repeats = false;              // an option given more than once, or a positional taking many words
    std::optional<ValueKind> kind;     // none for a flag
    std::vector<std::string> choices;  // the accepted words of a `choice`
};

// One command word and what follows it, as the grammar declares them, in declaration order. A `command`
// value (the words after `help`) names one of the parent's commands.
struct CommandInfo {
    std::string name;       // "depot"; "tamsel" at the top
    std::string full_name;  // "tamsel validate depot"
    std::string about;
    std::string long_about;  // the top level's `--help` text; empty elsewhere
    std::vector<ArgumentInfo> options;
    std::vector<ArgumentInfo> positionals;
    std::vector<CommandInfo> commands;
};

// The whole command line, read back from the parser the grammar builds, for the generators of shell
// completions and manual pages.
CommandInfo describe_command_line();

}  // namespace tamsel::cli

// tamsel completions: prints the completion script of a shell.
#include "cli/command.hpp"
#include "cli/grammar.hpp"
#include "commands/completions/scripts.hpp"
#include "console/console.hpp"

namespace tamsel::commands {

Result<> run(const cli::Command::Completions& command) {
    console::out(completions::completion_script(command.shell, cli::describe_command_line()));
    return {};
}

}  // namespace tamsel::commands

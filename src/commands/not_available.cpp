// The commands of the grammar that this build does not carry yet. Each one leaves
// this file when its handler lands.
#include <string_view>

#include <fmt/format.h>

#include "cli/command.hpp"

namespace tamsel::commands {

namespace {

Result<> not_available(std::string_view words) {
    return fail(fmt::format("The `{}` command is not available in this build yet", words));
}

}  // namespace

Result<> run(const cli::ValidateCommand::Transport&) { return not_available("validate transport"); }
Result<> run(const cli::ValidateCommand::GlyphCipher&) { return not_available("validate glyphcipher"); }
Result<> run(const cli::ValidateCommand::TransportReport&) { return not_available("validate transport-report"); }
Result<> run(const cli::MigrateCommand::Transport&) { return not_available("migrate transport"); }

}  // namespace tamsel::commands

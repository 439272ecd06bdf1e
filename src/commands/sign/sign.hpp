#pragma once
// The signing commands: `sign` (also key generation), `verify`, `cradlebin sign`.
#include <filesystem>
#include <string_view>

#include "cli/command.hpp"
#include "support/error.hpp"
#include "tamsel/cradlebin/signing.hpp"

namespace tamsel::commands {

Result<> run_sign(const cli::Command::Sign& command);
Result<> run_verify(const cli::Command::Verify& command);
Result<> run_cradlebin_sign(const cli::CradleBinCommand::Sign& command);

// Something the path resolves to (links followed), as far as we may look.
bool path_exists(const std::filesystem::path& p);

// The public key written beside a new signing key: its extension replaced by
// "pub", or ".pub" appended when it has none (signing.key -> signing.pub).
std::filesystem::path public_key_path(const std::filesystem::path& signing_key);

// The signing-key file's text (white space around the digits allowed) to the key,
// with the sign command's own messages.
Result<cradlebin::signing::SigningKey> decode_signing_key(std::string_view text);

}  // namespace tamsel::commands

#pragma once
// The key files of the `sign` command, apart from the command for testing.
#include <filesystem>
#include <string_view>

#include "support/error.hpp"
#include "tamsel/cradlebin/signing.hpp"

namespace tamsel::commands {

// The public key written beside a new signing key: its extension replaced by
// "pub", or ".pub" appended when it has none (signing.key -> signing.pub).
std::filesystem::path public_key_path(const std::filesystem::path& signing_key);

// The signing-key file's text (white space around the digits allowed) to the key,
// with the sign command's own messages.
Result<cradlebin::signing::SigningKey> decode_signing_key(std::string_view text);

}  // namespace tamsel::commands

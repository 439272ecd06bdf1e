// `verify`: checks an artifact against its .sig sidecar and a public key.
#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/cradlebin/signing.hpp"

namespace tamsel::commands {

namespace sg = cradlebin::signing;
using console::StatusMark;

namespace {

const std::filesystem::path DEFAULT_PUBLIC_KEY = "signing.pub";

}  // namespace

Result<> run(const cli::Command::Verify& command) {
    const std::filesystem::path& artifact = command.path;
    if (!base::exists(artifact)) return fail(fmt::format("File not found: {}", artifact.string()));
    const std::filesystem::path pub_path = command.pub_key.value_or(DEFAULT_PUBLIC_KEY);
    if (!base::exists(pub_path))
        return fail(fmt::format("Verifying key not found: {}\nSpecify --pub-key <path>", pub_path.string()));

    auto key = sg::read_verifying_key(pub_path);
    if (!key) return fail(Error::wrap(fmt::format("Failed to read key from {}", pub_path.string()), key.error()));
    // One message for every way the sidecar can be unusable, missing or malformed.
    auto signature = sg::read_signature(artifact);
    if (!signature)
        return fail(Error::wrap(fmt::format("No .sig sidecar found for {}", artifact.string()), signature.error()));
    auto valid = sg::verify_file(artifact, *signature, *key);
    if (!valid) return fail(Error::wrap(fmt::format("Verification failed for {}", artifact.string()), valid.error()));

    if (*valid) {
        console::print_status(StatusMark::Ok, fmt::format("Verified: {}", artifact.string()));
        return {};
    }
    console::print_status(StatusMark::Fail, fmt::format("INVALID signature: {}", artifact.string()));
    return fail("Signature verification failed");
}

}  // namespace tamsel::commands

// `verify`: checks an artifact against its .sig sidecar and a public key.
#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/signing.hpp"

namespace tamsel::commands {

namespace sg = cradlebin::signing;
using console::StatusMark;

namespace {

// The name is relative, so without a given key path it is looked up in the current working
// directory, not beside the artifact.
const std::filesystem::path DEFAULT_PUBLIC_KEY = "signing.pub";

}  // namespace

// Artifact and key are tested for existence before either is used, so a wrong path gets its own
// message instead of a read error. The sidecar has no such test: read_signature reports it.
Result<> run(const cli::Command::Verify& command) {
    const std::filesystem::path& artifact = command.path;
    if (!base::exists(artifact)) return fail(fmt::format("File not found: {}", base::display(artifact)));
    const std::filesystem::path pub_path = command.pub_key.value_or(DEFAULT_PUBLIC_KEY);
    if (!base::exists(pub_path))
        return fail(fmt::format("Verifying key not found: {}\nSpecify --pub-key <path>", base::display(pub_path)));

    auto key = with_context(sg::read_verifying_key(pub_path), "Failed to read key from " + base::display(pub_path));
    if (!key) return fail(key.error());
    // One message for every way the sidecar can be unusable, missing or malformed.
    auto signature = with_context(sg::read_signature(artifact), "No .sig sidecar found for " + base::display(artifact));
    if (!signature) return fail(signature.error());
    auto valid =
        with_context(sg::verify_file(artifact, *signature, *key), "Verification failed for " + base::display(artifact));
    // An error here means the check could not be carried out; a false value means it ran and the
    // signature does not match. Testing only the outer result would report a mismatch as verified.
    if (!valid) return fail(valid.error());

    if (*valid) {
        console::print_status(StatusMark::Ok, fmt::format("Verified: {}", base::display(artifact)));
        return {};
    }
    console::print_status(StatusMark::Fail, fmt::format("INVALID signature: {}", base::display(artifact)));
    // The status line alone would let the command end as a success, so a mismatch is returned as a
    // failure too.
    return fail("Signature verification failed");
}

}  // namespace tamsel::commands

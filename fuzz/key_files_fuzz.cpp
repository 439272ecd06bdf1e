// Signature sidecars, public keys and signing keys as they come from files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/sign/sign.hpp"
#include "input_file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/signing.hpp"

// Runs the same bytes through the hex and signing-key decoders in memory, then through the two
// file readers by way of the scratch directory; results are dropped, so only a crash or abort
// counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sg = tamsel::cradlebin::signing;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)sg::decode_hex(text);
    // Input that is not UTF-8 skips this decoder but still reaches the file readers below.
    if (tamsel::base::is_valid_utf8(text)) (void)tamsel::commands::decode_signing_key(text);
    // The parent of this path also locates "artifact", whose sidecar is written as "artifact.sig".
    const auto key = tamsel::fuzz::write_input("key.pub", data, size);
    (void)sg::read_verifying_key(key);
    (void)tamsel::fuzz::write_input("artifact.sig", data, size);
    (void)sg::read_signature(key.parent_path() / "artifact");
    return 0;
}

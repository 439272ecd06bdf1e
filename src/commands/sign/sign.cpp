// `sign`: key-pair generation (--generate-key) and signing a file.
#include "commands/sign/sign.hpp"

#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/hex.hpp"
#include "tamsel/base/secret.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::commands {

namespace sg = cradlebin::signing;
using console::StatusMark;

namespace {

const std::filesystem::path DEFAULT_SIGNING_KEY = "signing.key";

Result<> generate_key_pair(const std::filesystem::path& key_path) {
    const std::filesystem::path pub_path = public_key_path(key_path);
    // "release.pub" would get its public key written over the secret just made.
    if (pub_path == key_path)
        return fail(
            fmt::format("The public key would overwrite the signing key: {}\nName the signing key with "
                        "an extension other than .pub (for example release.key).",
                        base::display(key_path)));
    // Any entry at all, a dangling link included: a new key must not be written through one.
    if (base::entry_exists(key_path))
        return fail(
            fmt::format("Key already exists: {}\nRemove it first if you want to regenerate.", base::display(key_path)));

    // Throws on a failing random source, before anything is written.
    const sg::SigningKey key = sg::SigningKey::generate();
    const sg::VerifyingKey pub = key.verifying_key();

    base::SecretBuffer key_text;
    base::append_hex(key.bytes(), key_text);
    key_text.push_back('\n');
    // Created exclusively, so the secret never lands in a file someone else made or linked there.
    const base::WriteOptions secret{
        .mode = 0600, .existing = base::Existing::refuse, .parents = base::Parents::must_exist};
    auto written = with_context(base::write_file(key_path, {key_text.data(), key_text.size()}, secret),
                                "Failed to write signing key to " + base::display(key_path));
    if (!written) return written;

    const std::string pub_text = base::encode_hex(pub) + "\n";
    written = with_context(base::write_file(pub_path, pub_text, {.parents = base::Parents::must_exist}),
                           "Failed to write public key to " + base::display(pub_path));
    if (!written) return written;

    console::print_status(StatusMark::Ok, fmt::format("Generated signing key: {}", base::display(key_path)));
    console::print_status(StatusMark::Ok, fmt::format("Generated public key: {}", base::display(pub_path)));
    console::print_status(StatusMark::Info, "Keep the signing key secure. Distribute the public key for verification.");
    return {};
}

Result<> sign_artifact(const std::filesystem::path& artifact, const std::filesystem::path& key_path) {
    if (!base::exists(artifact)) return fail(fmt::format("File not found: {}", base::display(artifact)));
    if (!base::exists(key_path))
        return fail(fmt::format(
            "Signing key not found: {}\nRun `tamsel sign --generate-key` to create a keypair, or specify --key <path>",
            base::display(key_path)));

    auto text = with_context(base::read_file<base::SecretBuffer>(key_path, base::Content::text),
                             "Failed to read signing key from " + base::display(key_path));
    if (!text) return fail(text.error());
    auto key = decode_signing_key(std::string_view(text->data(), text->size()));
    if (!key) return fail(key.error());

    auto signature = with_context(sg::sign_file(artifact, *key), "Failed to sign " + base::display(artifact));
    if (!signature) return fail(signature.error());
    auto written = with_context(sg::write_signature(artifact, *signature),
                                "Failed to write signature for " + base::display(artifact));
    if (!written) return written;

    console::print_status(StatusMark::Ok, fmt::format("Signed: {}", base::display(artifact)));
    console::print_status(StatusMark::Info, fmt::format("Signature: {}", base::display(sg::signature_path(artifact))));
    return {};
}

}  // namespace

std::filesystem::path public_key_path(const std::filesystem::path& signing_key) {
    // std::filesystem's extension rules match ours: the part after the last "."
    // of the file name, none for a name whose only "." leads it.
    std::filesystem::path p = signing_key;
    return p.replace_extension("pub");
}

// Worded for the sign command, with the place of a bad pair. Public keys and sidecars go through
// the library's decode_hex, which words the same two faults its own way ("hex string has odd
// length"): users of both commands see those texts, so each keeps its own.
Result<sg::SigningKey> decode_signing_key(std::string_view text) {
    base::SecretBytes bytes;
    if (auto decoded = base::decode_hex_into(base::trim_white_space(text), bytes); !decoded) {
        if (decoded.error().kind == base::HexError::Kind::odd_length)
            return fail("Invalid hex: odd number of characters");
        return fail(fmt::format("Invalid hex at position {}", decoded.error().position));
    }
    if (bytes.size() != sg::SECRET_KEY_BYTES) return fail("Signing key must be 32 bytes (64 hex chars)");
    return sg::SigningKey(std::span<const std::uint8_t, sg::SECRET_KEY_BYTES>(bytes.data(), sg::SECRET_KEY_BYTES));
}

Result<> run(const cli::Command::Sign& command) {
    const std::filesystem::path key_path = command.key.value_or(DEFAULT_SIGNING_KEY);
    if (command.generate_key) return generate_key_pair(key_path);
    return sign_artifact(command.path, key_path);
}

}  // namespace tamsel::commands

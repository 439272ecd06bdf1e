// `sign`: key-pair generation (--generate-key) and signing a file.
#include "commands/sign/sign.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "console/console.hpp"

namespace tamsel::commands {

namespace sg = cradlebin::signing;
using cradlebin::IoError;
using console::StatusMark;

namespace {

const std::filesystem::path DEFAULT_SIGNING_KEY = "signing.key";

// Any directory entry at all, a dangling link included: a new key must not be
// written through one.
bool entry_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Replace { no, yes };

// Writes `data` to a file of the given mode. Replace::no creates it exclusively,
// so the secret key never lands in a file someone else made or linked there;
// such a file that we created but could not fill is removed again.
std::expected<void, IoError> write_file(const std::filesystem::path& p, std::span<const char> data, mode_t mode,
                                        Replace replace) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace == Replace::yes ? O_TRUNC : O_EXCL);
    int fd;
    do {
        fd = ::open(p.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last());

    auto give_up = [&](IoError e) -> std::expected<void, IoError> {
        if (fd >= 0) ::close(fd);
        if (replace == Replace::no) ::unlink(p.c_str());
        return std::unexpected(std::move(e));
    };
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(IoError::last());
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return give_up(IoError::last());
    return {};
}

Result<> generate_key_pair(const std::filesystem::path& key_path) {
    const std::filesystem::path pub_path = public_key_path(key_path);
    if (entry_exists(key_path))
        return fail(fmt::format("Key already exists: {}\nRemove it first if you want to regenerate.",
                                key_path.string()));

    // Throws on a failing random source, before anything is written.
    const sg::SigningKey key = sg::SigningKey::generate();
    const sg::VerifyingKey pub = key.verifying_key();

    sg::SecretBuffer key_text;
    sg::encode_hex_into(key.bytes(), key_text);
    key_text.push_back('\n');
    if (auto w = write_file(key_path, key_text, 0600, Replace::no); !w)
        return fail(Error::wrap(fmt::format("Failed to write signing key to {}", key_path.string()), w.error()));

    const std::string pub_text = sg::encode_hex(pub) + "\n";
    if (auto w = write_file(pub_path, pub_text, 0644, Replace::yes); !w)
        return fail(Error::wrap(fmt::format("Failed to write public key to {}", pub_path.string()), w.error()));

    console::print_status(StatusMark::Ok, fmt::format("Generated signing key: {}", key_path.string()));
    console::print_status(StatusMark::Ok, fmt::format("Generated public key: {}", pub_path.string()));
    console::print_status(StatusMark::Info, "Keep the signing key secure. Distribute the public key for verification.");
    return {};
}

Result<> sign_artifact(const std::filesystem::path& artifact, const std::filesystem::path& key_path) {
    if (!path_exists(artifact)) return fail(fmt::format("File not found: {}", artifact.string()));
    if (!path_exists(key_path))
        return fail(fmt::format(
            "Signing key not found: {}\nRun `tamsel sign --generate-key` to create a keypair, or specify --key <path>",
            key_path.string()));

    auto text = sg::read_text_file(key_path);
    if (!text)
        return fail(Error::wrap(fmt::format("Failed to read signing key from {}", key_path.string()), text.error()));
    auto key = decode_signing_key(std::string_view(text->data(), text->size()));
    if (!key) return fail(key.error());

    auto signature = sg::sign_file(artifact, *key);
    if (!signature) return fail(Error::wrap(fmt::format("Failed to sign {}", artifact.string()), signature.error()));
    if (auto w = sg::write_signature(artifact, *signature); !w)
        return fail(Error::wrap(fmt::format("Failed to write signature for {}", artifact.string()), w.error()));

    console::print_status(StatusMark::Ok, fmt::format("Signed: {}", artifact.string()));
    console::print_status(StatusMark::Info, fmt::format("Signature: {}", sg::signature_path(artifact).string()));
    return {};
}

}  // namespace

bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::filesystem::path public_key_path(const std::filesystem::path& signing_key) {
    // std::filesystem's extension rules match ours: the part after the last "."
    // of the file name, none for a name whose only "." leads it.
    std::filesystem::path p = signing_key;
    return p.replace_extension("pub");
}

Result<sg::SigningKey> decode_signing_key(std::string_view text) {
    const std::string_view digits = sg::trim_whitespace(text);
    if (digits.size() % 2 != 0) return fail("Invalid hex: odd number of characters");
    sg::SecretBytes bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_value(digits[i]), lo = hex_value(digits[i + 1]);
        if (hi < 0 || lo < 0) return fail(fmt::format("Invalid hex at position {}", i));
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    if (bytes.size() != sg::SECRET_KEY_BYTES) return fail("Signing key must be 32 bytes (64 hex chars)");
    return sg::SigningKey(std::span<const std::uint8_t, sg::SECRET_KEY_BYTES>(bytes.data(), sg::SECRET_KEY_BYTES));
}

Result<> run_sign(const cli::Command::Sign& command) {
    const std::filesystem::path key_path = command.key.value_or(DEFAULT_SIGNING_KEY);
    if (command.generate_key) return generate_key_pair(key_path);
    return sign_artifact(command.path, key_path);
}

}  // namespace tamsel::commands

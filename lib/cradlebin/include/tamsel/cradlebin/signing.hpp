#pragma once
// Ed25519 signing of whole files. The signed message is the 32-byte BLAKE3
// digest of the file's contents (pure Ed25519, no context); signatures live in a
// text sidecar "<artifact>.sig" of 128 lowercase hex digits and a line feed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/base/io_error.hpp"
#include "tamsel/cradlebin/error.hpp"

namespace tamsel::cradlebin::signing {

inline constexpr std::size_t SECRET_KEY_BYTES = 32;
inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;
inline constexpr std::size_t DIGEST_BYTES = 32;

using Digest = std::array<std::uint8_t, DIGEST_BYTES>;
using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;
using VerifyingKey = std::array<std::uint8_t, PUBLIC_KEY_BYTES>;

// The 32-byte Ed25519 secret (the seed of the key pair). Wiped when destroyed,
// whichever way its owner leaves.
class SigningKey {
public:
    explicit SigningKey(std::span<const std::uint8_t, SECRET_KEY_BYTES> seed);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    // Moving wipes the source.
    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&& other) noexcept;

    // 32 bytes from the operating system's secure random source. A failing
    // source is a fault of the machine, not a user error: this throws.
    static SigningKey generate();

    VerifyingKey verifying_key() const;
    std::span<const std::uint8_t, SECRET_KEY_BYTES> bytes() const { return seed_; }

private:
    std::array<std::uint8_t, SECRET_KEY_BYTES> seed_{};
};

// The artifact's path text with ".sig" appended, whatever its extensions.
std::filesystem::path signature_path(const std::filesystem::path& artifact);

// BLAKE3 of the whole file, read in large blocks so memory stays flat.
Result<Digest> digest_file(const std::filesystem::path& artifact);

// What a read through BLAKE3 saw: the bytes read and their digest.
struct StreamDigest {
    std::uint64_t size = 0;
    Digest digest{};
};
// Where each block read goes besides the hash; false ends the read there.
using BlockSink = std::function<bool(std::string_view)>;

// The one streaming BLAKE3 loop: reads an open descriptor from where it stands to its end,
// one large block in memory at any size. Each block also goes to `each_block`, when one is
// given; when it says stop, the result covers what was read so far. A requested stop ends
// the read with ECANCELED.
base::IoResult<StreamDigest> digest_stream(int fd, const BlockSink& each_block = {}, std::stop_token stop = {});

Result<Signature> sign_file(const std::filesystem::path& artifact, const SigningKey& key);
Result<void> write_signature(const std::filesystem::path& artifact, const Signature& signature);
Result<Signature> read_signature(const std::filesystem::path& artifact);
Result<VerifyingKey> read_verifying_key(const std::filesystem::path& path);
// False for any signature that does not verify; an error only when the artifact cannot be read.
Result<bool> verify_file(const std::filesystem::path& artifact, const Signature& signature, const VerifyingKey& key);

// Pairs of hex digits, either case; the library's messages.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace tamsel::cradlebin::signing

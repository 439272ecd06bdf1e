#pragma once
// Ed25519 signing of whole files. The signed message is the 32-byte BLAKE3
// digest of the file's contents (pure Ed25519, no context); signatures live in a
// text sidecar "<artifact>.sig" of 128 lowercase hex digits and a line feed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/cradlebin/error.hpp"

namespace tamsel::cradlebin::signing {

inline constexpr std::size_t SECRET_KEY_BYTES = 32;
inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;
inline constexpr std::size_t DIGEST_BYTES = 32;

using Digest = std::array<std::uint8_t, DIGEST_BYTES>;
using Signature = std::array<std::uint8_t, SIGNATURE_BYTES>;
using VerifyingKey = std::array<std::uint8_t, PUBLIC_KEY_BYTES>;

// Overwrites memory so that the compiler cannot drop the stores.
void secure_zero(void* p, std::size_t n) noexcept;

// An allocator that wipes every block before giving it back, so that buffers
// holding secret material (key files, their hex text) leave nothing behind,
// not even the blocks a growing vector abandons.
template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes or text that may hold a secret. A vector has no inline buffer, so every
// byte it ever held passes through the wiping allocator.
using SecretBuffer = std::vector<char, ZeroingAllocator<char>>;
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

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

Result<Signature> sign_file(const std::filesystem::path& artifact, const SigningKey& key);
Result<void> write_signature(const std::filesystem::path& artifact, const Signature& signature);
Result<Signature> read_signature(const std::filesystem::path& artifact);
Result<VerifyingKey> read_verifying_key(const std::filesystem::path& path);
// False for any signature that does not verify; an error only when the artifact cannot be read.
Result<bool> verify_file(const std::filesystem::path& artifact, const Signature& signature, const VerifyingKey& key);

// Pairs of hex digits, either case; the library's messages.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Lowercase, two digits a byte, high nibble first.
std::string encode_hex(std::span<const std::uint8_t> bytes);
void encode_hex_into(std::span<const std::uint8_t> bytes, SecretBuffer& out);

// The whole file as UTF-8 text; text that is not UTF-8 is an I/O error, as when
// reading any text file.
std::expected<SecretBuffer, IoError> read_text_file(const std::filesystem::path& path);

// Removes leading and trailing Unicode white space. `text` must be valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

}  // namespace tamsel::cradlebin::signing

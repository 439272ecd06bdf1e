#include "tamsel/cradlebin/signing.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include <blake3.h>
#include <fmt/format.h>
#include <sodium.h>

#include "tamsel/base/file.hpp"
#include "tamsel/base/hex.hpp"
#include "tamsel/base/secret.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::cradlebin::signing {

namespace {

// Large reads keep the hash fed without holding more than one block in memory.
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;

void ensure_sodium() {
    // sodium_init picks the fastest implementations; it may run more than once.
    static const int status = sodium_init();
    if (status < 0) throw std::runtime_error("the Ed25519 library (libsodium) could not be initialised");
}

bool same_stamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The file's digest, refused when the file changed while it was read.
Result<Digest> hash_file(const std::filesystem::path& path) {
    // Regular files only: a pipe or a device may block or never end, and a signature over what
    // flowed through one once could never be checked again.
    auto opened = io_result(base::open_regular(path));
    if (!opened) return std::unexpected(opened.error());
    const base::Fd& file = *opened;
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) return std::unexpected(CradleBinError::io(base::IoError::last()));
    auto streamed = io_result(digest_stream(file.get()));
    if (!streamed) return std::unexpected(streamed.error());
    // A file written to while it was read gives a digest of neither version: a signature
    // over it would match nothing. Any write moves the change time; one within the same
    // clock tick still shows in the size when it grew or shrank the file.
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) return std::unexpected(CradleBinError::io(base::IoError::last()));
    if (streamed->size != static_cast<std::uint64_t>(before.st_size) || after.st_size != before.st_size ||
        !same_stamp(after.st_ctim, before.st_ctim) || !same_stamp(after.st_mtim, before.st_mtim)) {
        return std::unexpected(CradleBinError::io(
            base::IoError::other(fmt::format("{} changed while it was being read", base::display(path)))));
    }
    return streamed->digest;
}

}  // namespace

base::IoResult<StreamDigest> digest_stream(int fd, const BlockSink& each_block, std::stop_token stop) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buffer = std::make_unique_for_overwrite<char[]>(READ_BLOCK);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    StreamDigest out;
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(base::IoError::from_errno(ECANCELED));
        auto got = base::read_some(fd, buffer.get(), READ_BLOCK);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        blake3_hasher_update(&hasher, buffer.get(), *got);
        out.size += *got;
        if (each_block && !each_block(std::string_view(buffer.get(), *got))) break;
    }
    blake3_hasher_finalize(&hasher, out.digest.data(), out.digest.size());
    return out;
}

SigningKey::SigningKey(std::span<const std::uint8_t, SECRET_KEY_BYTES> seed) {
    std::copy(seed.begin(), seed.end(), seed_.begin());
}

SigningKey::~SigningKey() { base::secure_zero(seed_.data(), seed_.size()); }

SigningKey::SigningKey(SigningKey&& other) noexcept : seed_(other.seed_) {
    base::secure_zero(other.seed_.data(), other.seed_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    if (this != &other) {
        seed_ = other.seed_;
        base::secure_zero(other.seed_.data(), other.seed_.size());
    }
    return *this;
}

SigningKey SigningKey::generate() {
    ensure_sodium();
    // getrandom itself rather than libsodium's randombytes_buf, which aborts the
    // process on failure; a thrown fault lets the front end report it (status 101)
    // before anything has been written.
    std::array<std::uint8_t, SECRET_KEY_BYTES> seed{};
    std::size_t have = 0;
    while (have < seed.size()) {
        ssize_t n = ::getrandom(seed.data() + have, seed.size() - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            const base::IoError e = base::IoError::last();
            base::secure_zero(seed.data(), seed.size());
            throw std::runtime_error("the operating system's secure random source failed: " + e.message());
        }
        have += static_cast<std::size_t>(n);
    }
    SigningKey key(seed);
    base::secure_zero(seed.data(), seed.size());
    return key;
}

VerifyingKey SigningKey::verifying_key() const {
    ensure_sodium();
    VerifyingKey pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
    crypto_sign_seed_keypair(pk.data(), expanded.data(), seed_.data());
    base::secure_zero(expanded.data(), expanded.size());
    return pk;
}

std::filesystem::path signature_path(const std::filesystem::path& artifact) {
    return std::filesystem::path(artifact.native() + ".sig");
}

Result<Digest> digest_file(const std::filesystem::path& artifact) { return hash_file(artifact); }

Result<Signature> sign_file(const std::filesystem::path& artifact, const SigningKey& key) {
    ensure_sodium();
    auto digest = hash_file(artifact);
    if (!digest) return std::unexpected(digest.error());

    // libsodium signs with the expanded secret (seed and public key).
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    crypto_sign_seed_keypair(pk.data(), expanded.data(), key.bytes().data());
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, digest->data(), digest->size(), expanded.data());
    base::secure_zero(expanded.data(), expanded.size());
    return signature;
}

Result<void> write_signature(const std::filesystem::path& artifact, const Signature& signature) {
    const std::string text = base::encode_hex(signature) + "\n";
    // Replaced whole: a failed write keeps the old sidecar, and a link at its path is replaced
    // rather than written through.
    return io_result(base::write_file(signature_path(artifact), text, {.parents = base::Parents::must_exist}));
}

namespace {

// A public key or sidecar file: hex digits with white space around them.
Result<std::vector<std::uint8_t>> read_hex_file(const std::filesystem::path& path) {
    auto text = io_result(base::read_file(path, base::Content::text));
    if (!text) return std::unexpected(text.error());
    return decode_hex(base::trim_white_space(*text));
}

}  // namespace

Result<Signature> read_signature(const std::filesystem::path& artifact) {
    auto bytes = read_hex_file(signature_path(artifact));
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != SIGNATURE_BYTES)
        return std::unexpected(CradleBinError::validation("invalid Ed25519 signature: signature error"));
    Signature signature;
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    return signature;
}

Result<VerifyingKey> read_verifying_key(const std::filesystem::path& path) {
    ensure_sodium();
    auto bytes = read_hex_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != PUBLIC_KEY_BYTES)
        return std::unexpected(CradleBinError::validation("verifying key must be 32 bytes"));
    VerifyingKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // Adding the point to itself fails exactly when the encoding does not
    // decompress to a curve point. Small-order points pass here and are
    // refused later by verification, as an invalid signature.
    std::array<unsigned char, crypto_core_ed25519_BYTES> sum{};
    if (crypto_core_ed25519_add(sum.data(), key.data(), key.data()) != 0)
        return std::unexpected(CradleBinError::validation(
            "invalid Ed25519 verifying key: signature error: Cannot decompress Edwards point"));
    return key;
}

Result<bool> verify_file(const std::filesystem::path& artifact, const Signature& signature, const VerifyingKey& key) {
    ensure_sodium();
    auto digest = hash_file(artifact);
    if (!digest) return std::unexpected(digest.error());
    // libsodium rejects S >= L, non-canonical and small-order keys and small-order R.
    return crypto_sign_verify_detached(signature.data(), digest->data(), digest->size(), key.data()) == 0;
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    auto decoded = base::decode_hex_into(text, bytes);
    if (decoded) return bytes;
    if (decoded.error().kind == base::HexError::Kind::odd_length)
        return std::unexpected(CradleBinError::validation("hex string has odd length"));
    return std::unexpected(CradleBinError::validation("invalid hex: invalid digit found in string"));
}

}  // namespace tamsel::cradlebin::signing

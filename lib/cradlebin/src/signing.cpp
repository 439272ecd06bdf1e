#include "tamsel/cradlebin/signing.hpp"
#include "tamsel/cradlebin/utf8.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <blake3.h>
#include <fmt/format.h>
#include <sodium.h>

namespace tamsel::cradlebin::signing {

namespace {

// Large reads keep the hash fed without holding more than one block in memory.
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;

constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

void ensure_sodium() {
    // sodium_init picks the fastest implementations; it may run more than once.
    static const int status = sodium_init();
    if (status < 0) throw std::runtime_error("the Ed25519 library (libsodium) could not be initialised");
}

// Closes the descriptor when the scope ends; errors on close of a read-only
// descriptor carry no information worth reporting.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the outcome, for descriptors that were written.
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

std::expected<int, IoError> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
}

// Reads up to `n` bytes, retrying interrupted calls; 0 means end of file.
std::expected<std::size_t, IoError> read_some(int fd, void* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
}

// Decodes the code point at `i` of valid UTF-8 and returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;  // not reached for valid input
    cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Streams the file through BLAKE3: one block in memory at any file size, and the
// same digest as hashing the whole contents at once.
Result<Digest> hash_file(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd) return std::unexpected(CradleBinError::io(fd.error()));
    Fd file(*fd);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BLOCK);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (;;) {
        auto got = read_some(file.get(), buffer.get(), READ_BLOCK);
        if (!got) return std::unexpected(CradleBinError::io(got.error()));
        if (*got == 0) break;
        blake3_hasher_update(&hasher, buffer.get(), *got);
    }
    Digest digest;
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    return digest;
}

// Writes all of `data`, retrying short and interrupted writes.
std::expected<void, IoError> write_all(int fd, std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

void secure_zero(void* p, std::size_t n) noexcept {
    if (p != nullptr && n > 0) sodium_memzero(p, n);
}

SigningKey::SigningKey(std::span<const std::uint8_t, SECRET_KEY_BYTES> seed) {
    std::copy(seed.begin(), seed.end(), seed_.begin());
}

SigningKey::~SigningKey() { secure_zero(seed_.data(), seed_.size()); }

SigningKey::SigningKey(SigningKey&& other) noexcept : seed_(other.seed_) {
    secure_zero(other.seed_.data(), other.seed_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
    if (this != &other) {
        seed_ = other.seed_;
        secure_zero(other.seed_.data(), other.seed_.size());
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
            const IoError e = IoError::last();
            secure_zero(seed.data(), seed.size());
            throw std::runtime_error("the operating system's secure random source failed: " + e.message());
        }
        have += static_cast<std::size_t>(n);
    }
    SigningKey key(seed);
    secure_zero(seed.data(), seed.size());
    return key;
}

VerifyingKey SigningKey::verifying_key() const {
    ensure_sodium();
    VerifyingKey pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
    crypto_sign_seed_keypair(pk.data(), expanded.data(), seed_.data());
    secure_zero(expanded.data(), expanded.size());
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
    secure_zero(expanded.data(), expanded.size());
    return signature;
}

Result<void> write_signature(const std::filesystem::path& artifact, const Signature& signature) {
    const std::string text = encode_hex(signature) + "\n";
    auto fd = open_file(signature_path(artifact), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return std::unexpected(CradleBinError::io(fd.error()));
    Fd file(*fd);
    if (auto w = write_all(file.get(), text); !w) return std::unexpected(CradleBinError::io(w.error()));
    if (file.close() != 0) return std::unexpected(CradleBinError::io(IoError::last()));
    return {};
}

namespace {

// A public key or sidecar file: hex digits with white space around them.
Result<std::vector<std::uint8_t>> read_hex_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(CradleBinError::io(text.error()));
    return decode_hex(trim_whitespace(std::string_view(text->data(), text->size())));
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
    if (text.size() % 2 != 0) return std::unexpected(CradleBinError::validation("hex string has odd length"));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::unexpected(CradleBinError::validation("invalid hex: invalid digit found in string"));
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    }
    return out;
}

void encode_hex_into(std::span<const std::uint8_t> bytes, SecretBuffer& out) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
}

std::expected<SecretBuffer, IoError> read_text_file(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    Fd file(*fd);
    struct stat st {};
    std::size_t capacity = 4096;
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        capacity = static_cast<std::size_t>(st.st_size) + 1;

    SecretBuffer text;
    text.resize(capacity);
    std::size_t len = 0;
    for (;;) {
        if (len == text.size()) text.resize(text.size() * 2);
        auto got = read_some(file.get(), text.data() + len, text.size() - len);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        len += *got;
    }
    text.resize(len);
    if (!is_valid_utf8(std::string_view(text.data(), text.size())))
        return std::unexpected(IoError::other(std::string(NOT_UTF8)));
    return text;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, i, cp);
        if (!is_white_space(cp)) {
            if (begin == text.size()) begin = i;
            end = i + len;
        }
        i += len;
    }
    if (begin == text.size()) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

}  // namespace tamsel::cradlebin::signing

/*
 * Checks file digests, hex decoding and Ed25519 signatures stored as text beside the signed file.
 * Most tests write small files into a temporary directory, pass them to the signing functions and
 * compare exact bytes or exact error messages. Fixed inputs with published answers pin the digest
 * and the key derivation, so a change that is merely consistent with itself still fails. The
 * signature tests share one key, built from the constants in the middle of the file. Throughout, a
 * signature that doesn't match is a result of false, while a file that can't be read or parsed is
 * an error.
 */
#include "tamsel/cradlebin/signing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tamsel/base/file.hpp"
#include "tamsel/base/hex.hpp"
#include "testing/temp_dir.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;
namespace sg = cradlebin::signing;
using Kind = cradlebin::CradleBinError::Kind;

using testing::TempDir;

// Input byte i is i mod 251, as in the published BLAKE3 test vectors.
std::string vector_input(std::size_t n) {
    std::string s(n, '\0');
    // Since 251 is prime, the pattern never lines up with blocks of a power of two: byte 1024 is
    // 20, not 0. Blocks that are swapped or read twice therefore change the content.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// The lengths cover no input, exactly one 1024-byte BLAKE3 chunk, and 100 chunks, where chunk
// hashes have to be combined in a tree.
TEST(Signing, DigestMatchesPublishedBlake3Vectors) {
    const struct {
        std::size_t length;
        const char* digest;
    } cases[] = {
        {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto digest = sg::digest_file(dir.write("v", vector_input(c.length)));
        ASSERT_TRUE(digest) << c.length;
        EXPECT_EQ(base::encode_hex(*digest), c.digest) << c.length;
    }
}

TEST(Signing, DigestStreamHandsEachBlockOnAndStopsWhenTold) {
    TempDir dir;
    // The extra 5 bytes keep the length from being a multiple of any larger power of two, so the
    // end of the file is likely to arrive as a short block.
    const std::string content = vector_input((std::size_t{3} << 20) + 5);  // several read blocks
    const fs::path path = dir.write("big", content);
    const auto whole = sg::digest_file(path);
    ASSERT_TRUE(whole);
    // Opens the file anew on each call so that reading starts at offset 0, and holds the
    // descriptor until digest_stream returns. The check is EXPECT because ASSERT returns without a
    // value, which a lambda with a result can't do.
    const auto stream = [&](const sg::BlockSink& sink, std::stop_token stop = {}) {
        auto fd = base::open_regular(path);
        EXPECT_TRUE(fd);
        return sg::digest_stream(fd->get(), sink, std::move(stop));
    };

    std::string seen;
    // Returning true asks for the next block. The blocks joined in order must give the whole file,
    // and the digest must equal the one from digest_file.
    auto all = stream([&](std::string_view block) {
        seen += block;
        return true;
    });
    ASSERT_TRUE(all);
    EXPECT_EQ(seen, content);
    EXPECT_EQ(all->size, content.size());
    EXPECT_EQ(all->digest, *whole);

    seen.clear();
    // Returning false ends the read after the current block. This counts as success, and size then
    // covers only what was handed on, including the refused block.
    auto first = stream([&](std::string_view block) {
        seen += block;
        return false;
    });
    ASSERT_TRUE(first);
    EXPECT_LT(first->size, content.size());
    EXPECT_EQ(first->size, seen.size());
    EXPECT_EQ(seen, content.substr(0, seen.size()));

    std::stop_source stop;
    // Requested before the call, so no timing is involved. Unlike a sink that returns false, a
    // stop request is reported as an error, with ECANCELED.
    stop.request_stop();
    auto cancelled = stream({}, stop.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code(), ECANCELED);
}

// Length is checked before digits and counts bytes, not characters: the two bytes of \xc3\xa9 fail
// as bad digits, and with one more byte the same text fails as odd. Signs and spaces, which some
// number parsers accept, are refused.
TEST(Signing, DecodeHexUsesTheLibraryMessages) {
    // clang-format off
    const struct {
        const char* text;
        // Empty optional means the decode must fail; an empty vector is a valid result, as for the
        // empty string.
        std::optional<std::vector<std::uint8_t>> bytes;
        const char* error;
    } cases[] = {
        {"", std::vector<std::uint8_t>{}, nullptr},
        {"00ff0A", std::vector<std::uint8_t>{0x00, 0xff, 0x0a}, nullptr},
        {"AbCd", std::vector<std::uint8_t>{0xab, 0xcd}, nullptr},
        {"abc", std::nullopt, "Validation failed: hex string has odd length"},
        {"zz00", std::nullopt, "Validation failed: invalid hex: invalid digit found in string"},
        {"00g0", std::nullopt, "Validation failed: invalid hex: invalid digit found in string"},
        {"+a", std::nullopt, "Validation failed: invalid hex: invalid digit found in string"},
        {"0 1 ", std::nullopt, "Validation failed: invalid hex: invalid digit found in string"},
        {"\xc3\xa9", std::nullopt, "Validation failed: invalid hex: invalid digit found in string"},
        {"\xc3\xa9" "a", std::nullopt, "Validation failed: hex string has odd length"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto r = sg::decode_hex(c.text);
        if (c.bytes) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind(), Kind::Validation);
            EXPECT_EQ(r.error().message(), c.error) << c.text;
            EXPECT_FALSE(r.error().cause());
        }
    }
}

TEST(Signing, SidecarPath) {
    // The suffix is added to the full name and replaces no extension, so app.tar.gz and app.tar
    // keep separate sidecars, and a .sig file can itself be signed.
    EXPECT_EQ(sg::signature_path("app"), fs::path("app.sig"));
    EXPECT_EQ(sg::signature_path("dist/app.tar.gz"), fs::path("dist/app.tar.gz.sig"));
    EXPECT_EQ(sg::signature_path("/abs/x.sig"), fs::path("/abs/x.sig.sig"));
}

// RFC 8032, test 1: the secret and public key of its first example.
constexpr const char* RFC_SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
constexpr const char* RFC_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

sg::SigningKey rfc_key() {
    // The span has a fixed length of 32 that is not checked at run time; the 64 digits of the
    // constant are what make it true.
    auto bytes = sg::decode_hex(RFC_SECRET).value();
    return sg::SigningKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

TEST(Signing, ReadersApplyTheLibraryRules) {
    // 128 digits are 64 bytes, the size of an Ed25519 signature. The reader accepts them on form
    // alone; whether they match a file is left to verify_file.
    const std::string sig_digits(128, '0');
    // clang-format off
    const struct {
        const char* name;
        std::string contents;
        const char* key_error;  // read as a public key; nullptr: accepted
        const char* sig_error;  // read as a sidecar; nullptr: accepted
    } cases[] = {
        {"lowercase key", std::string(RFC_PUBLIC) + "\n", nullptr,
         "Validation failed: invalid Ed25519 signature: signature error"},
        {"blank lines around", "\n\n" + std::string(RFC_PUBLIC) + "\n\n", nullptr,
         "Validation failed: invalid Ed25519 signature: signature error"},
        {"128 digits", sig_digits + "\n", "Validation failed: verifying key must be 32 bytes", nullptr},
        {"126 digits", std::string(126, '0'), "Validation failed: verifying key must be 32 bytes",
         "Validation failed: invalid Ed25519 signature: signature error"},
        {"127 digits", std::string(127, '0'), "Validation failed: hex string has odd length",
         "Validation failed: hex string has odd length"},
        {"empty", "", "Validation failed: verifying key must be 32 bytes",
         "Validation failed: invalid Ed25519 signature: signature error"},
        {"non-hex first pair", "xx" + std::string(62, '0'), "Validation failed: invalid hex: invalid digit found in string",
         "Validation failed: invalid hex: invalid digit found in string"},
        // y = 2 has no x on the curve.
        {"not a point", "02" + std::string(62, '0'),
         "Validation failed: invalid Ed25519 verifying key: signature error: Cannot decompress Edwards point",
         "Validation failed: invalid Ed25519 signature: signature error"},
        {"not UTF-8", "\xff" + std::string(63, '0'), "I/O error: stream did not contain valid UTF-8",
         "I/O error: stream did not contain valid UTF-8"},
    };
    // clang-format on
    TempDir dir;
    // The same contents are read once as a key and once as a sidecar, which shows the order of
    // checks they share: UTF-8, even length, digits, then byte count. So 127 digits fail as odd,
    // not as the wrong size. Only a key is then also decoded as a curve point.
    for (const auto& c : cases) {
        const fs::path key_path = dir.write("k", c.contents);
        dir.write("a.sig", c.contents);
        auto key = sg::read_verifying_key(key_path);
        // Takes the path of the signed file, not of the sidecar, and finds a.sig by itself.
        auto sig = sg::read_signature(dir.path() / "a");
        if (c.key_error) {
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error().message(), c.key_error) << c.name;
        } else {
            EXPECT_TRUE(key) << c.name;
        }
        if (c.sig_error) {
            ASSERT_FALSE(sig) << c.name;
            EXPECT_EQ(sig.error().message(), c.sig_error) << c.name;
        } else {
            EXPECT_TRUE(sig) << c.name;
        }
    }

    auto missing = sg::read_signature(dir.path() / "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::Io);
    EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().cause(), "No such file or directory (os error 2)");
}

TEST(Signing, SignAndVerifyRoundTripAndRejectTampering) {
    TempDir dir;
    const fs::path app = dir.write("app", "hello\n");
    const sg::SigningKey key = rfc_key();
    EXPECT_EQ(base::encode_hex(key.verifying_key()), RFC_PUBLIC);

    auto sig = sg::sign_file(app, key);
    ASSERT_TRUE(sig);
    ASSERT_TRUE(sg::write_signature(app, *sig));
    auto read_back = sg::read_signature(app);
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, *sig);
    EXPECT_EQ(sg::verify_file(app, *sig, key.verifying_key()), true);

    // S + L: the same point of the scalar group, refused as non-canonical.
    static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // S is the second half of the signature, a little-endian number, so L is added from byte 32
    // upwards with a carry: 0xed + 0x20 = 0x10d stores 0x0d and carries 1. S is below L, and L is
    // below 2^253, so the sum fits in 32 bytes and no final carry is lost.
    sg::Signature plus_l = *sig;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned sum = plus_l[32 + i] + L[i] + carry;
        plus_l[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_EQ(sg::verify_file(app, plus_l, key.verifying_key()), false);

    sg::Signature flipped = *sig;
    // Changes one bit in the first half, the encoded point R, while S stays as signed.
    flipped[5] ^= 0x01;
    EXPECT_EQ(sg::verify_file(app, flipped, key.verifying_key()), false);

    // The identity point decodes but has small order: an invalid result, not an error.
    sg::VerifyingKey identity{};
    // The key is the y coordinate in little-endian form, so a first byte of 1 and zeros after it
    // encode y = 1, the identity.
    identity[0] = 1;
    EXPECT_EQ(sg::verify_file(app, *sig, identity), false);

    // A directory can be opened but not read as a file, which gives an error instead of false.
    auto unreadable = sg::verify_file(dir.path(), *sig, key.verifying_key());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "I/O error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace tamsel

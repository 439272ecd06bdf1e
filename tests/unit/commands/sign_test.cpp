// The key files of the sign command: where the public key goes, and reading the signing key.
#include "commands/sign/sign.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tamsel/base/hex.hpp"

namespace tamsel::commands {
namespace {

namespace fs = std::filesystem;

// The last extension is replaced by .pub, or .pub is added if there is none. A name that only
// starts with a dot has no extension, so .key becomes .key.pub, and a dot in a directory name does
// not count. "k." has an empty extension, hence k.pub and not k..pub.
TEST(SignCommand, PublicKeyPathBesideTheSigningKey) {
    // clang-format off
    const std::pair<const char*, const char*> pub_cases[] = {
        {"signing.key", "signing.pub"}, {"keys/release.key", "keys/release.pub"}, {"mykey", "mykey.pub"},
        {"a.b.key", "a.b.pub"},         {".key", ".key.pub"},                     {"dir.d/k", "dir.d/k.pub"},
        {"k.", "k.pub"},
    };
    // clang-format on
    for (const auto& [key, pub] : pub_cases) EXPECT_EQ(commands::public_key_path(key), fs::path(pub)) << key;
}

TEST(SignCommand, SigningKeyDecoderUsesTheSignCommandsMessages) {
    const std::string digits(64, 'a');
    // White space around the digits is dropped first, and positions count from the trimmed text.
    // They name the start of the two-digit pair: in "aaaa0x" the bad x is at index 5, but the
    // message says 4. White space inside the digits is an error.
    const struct {
        std::string text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {digits, nullptr},
        {std::string(64, 'A'), nullptr},
        {"\n\n " + digits + "\r\n\n", nullptr},
        {std::string(63, 'a'), "Invalid hex: odd number of characters"},
        {"zz" + std::string(62, 'a'), "Invalid hex at position 0"},
        {std::string(10, 'a') + "g0" + std::string(52, 'a'), "Invalid hex at position 10"},
        {"  " + std::string(4, 'a') + "0x" + std::string(58, 'a'), "Invalid hex at position 4"},
        {"\xc3\xa9" + std::string(62, 'a'), "Invalid hex at position 0"},
        {std::string(62, 'a'), "Signing key must be 32 bytes (64 hex chars)"},
        {std::string(66, 'a'), "Signing key must be 32 bytes (64 hex chars)"},
        {"", "Signing key must be 32 bytes (64 hex chars)"},
        {"\n", "Signing key must be 32 bytes (64 hex chars)"},
        {std::string(32, 'a') + " " + std::string(31, 'a'), "Invalid hex at position 32"},
    };
    for (const auto& c : cases) {
        auto key = decode_signing_key(c.text);
        if (!c.error) {
            ASSERT_TRUE(key) << c.text;
            // Both spellings of the digits decode to the same 32 bytes, and encode_hex writes
            // lower case.
            EXPECT_EQ(base::encode_hex(key->bytes()), std::string(64, 'a'));
        } else {
            // Stops before error() is read from a result that holds a key.
            ASSERT_FALSE(key) << c.text;
            EXPECT_EQ(key.error().message(), c.error) << c.text;
            // The message has to stand alone, with no underlying error attached.
            EXPECT_TRUE(key.error().causes().empty());
        }
    }
}

}  // namespace
}  // namespace tamsel::commands

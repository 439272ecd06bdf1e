// The pieces of the cradleBin format: the "created" stamp, the metadata document
// and the installer text.
#include "tamsel/cradlebin/format.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tamsel::cradlebin {
namespace {

// The fraction grows in groups of three: 0, 3, 6 or 9 digits, whichever is the shortest that loses
// nothing. So 100 ms prints as .100 and 1 us as .000001, while 123456700 ns needs all nine digits
// because six would drop the 700 ns. Zeros inside a group stay.
TEST(Created, Rfc3339WithTheFewestFractionDigits) {
    using namespace std::chrono;
    const sys_time<nanoseconds> base = sys_days{year{2026} / 1 / 5} + 14h + 3min + 27s;
    // clang-format off
    const std::pair<nanoseconds, const char*> cases[] = {
        {0ns, "2026-01-05T14:03:27+00:00"},
        {123ms, "2026-01-05T14:03:27.123+00:00"},
        {100ms, "2026-01-05T14:03:27.100+00:00"},
        {123456us, "2026-01-05T14:03:27.123456+00:00"},
        {1us, "2026-01-05T14:03:27.000001+00:00"},
        {123456700ns, "2026-01-05T14:03:27.123456700+00:00"},
        {1ns, "2026-01-05T14:03:27.000000001+00:00"},
    };
    // clang-format on
    for (const auto& [offset, text] : cases) {
        // The cast yields the clock's own time_point type. On a clock coarser than a nanosecond it
        // would cut the 1ns offset to zero, and that case would fail.
        EXPECT_EQ(format_created(time_point_cast<system_clock::duration>(base + offset)), text);
    }
}

TEST(Metadata, WrittenInFixedOrderWithBasicStrings) {
    // The x86_64 key is listed first here but written second, so the expected text also pins the
    // order by key. The other key holds a dot, a space and quotes, which TOML allows only in a
    // quoted key. Its value mixes a backslash, a tab, two control bytes and a two-byte UTF-8
    // character, of which only the last is written unescaped.
    CradleMetadata m{{"alpha", "1.0.0", "2026-01-05T14:03:27+00:00", 2},
                     {{"x86_64-unknown-linux-musl", "dist/alpha-x86_64-unknown-linux-musl"},
                      {"a.b \"q\"", "dist/a\\b\t\x01\x7f\xC3\xA9"}}};
    auto text = metadata_to_toml(m);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[cradle]\n"
              "corvel = \"alpha\"\n"
              "version = \"1.0.0\"\n"
              "created = \"2026-01-05T14:03:27+00:00\"\n"
              "architecture_count = 2\n"
              "\n"
              "[architectures]\n"
              "\"a.b \\\"q\\\"\" = \"dist/a\\\\b\\t\\u0001\\u007F\xC3\xA9\"\n"
              "x86_64-unknown-linux-musl = \"dist/alpha-x86_64-unknown-linux-musl\"\n");
    auto back = metadata_from_toml(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
}

TEST(Metadata, TextHoldingTheEndMarkerIsWrittenSoItReadsBack) {
    CradleMetadata m{{"x__METADATA_END__", "1.0.0__METADATA_END__", "2026-01-05T14:03:27+00:00", 1},
                     {{"__METADATA_END__", "dist/x__METADATA_END__-__METADATA_END__"}}};
    auto text = metadata_to_toml(m);
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        "[cradle]\n"
        "corvel = \"x\\u005F\\u005FMETADATA\\u005FEND\\u005F\\u005F\"\n"
        "version = \"1.0.0\\u005F\\u005FMETADATA\\u005FEND\\u005F\\u005F\"\n"
        "created = \"2026-01-05T14:03:27+00:00\"\n"
        "architecture_count = 1\n"
        "\n"
        "[architectures]\n"
        "\"\\u005F\\u005FMETADATA\\u005FEND\\u005F\\u005F\" = "
        "\"dist/x\\u005F\\u005FMETADATA\\u005FEND\\u005F\\u005F-\\u005F\\u005FMETADATA\\u005FEND\\u005F\\u005F\"\n");
    // The document must not hold the end marker anywhere, or a search for it would stop inside a
    // value instead of at the real end.
    EXPECT_EQ(text->find(METADATA_END), std::string::npos);
    auto back = metadata_from_toml(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
}

TEST(Metadata, SerializeFailures) {
    // A lone 0xFF can't occur in UTF-8, and TOML text must be UTF-8, so such a path is refused
    // rather than altered.
    CradleMetadata bad_path{{"alpha", "1", "t", 1}, {{"x", "dist/\xFF"}}};
    EXPECT_EQ(metadata_to_toml(bad_path).error().message(),
              "Failed to serialize metadata: path contains invalid UTF-8 characters");
    // TOML integers are taken as signed 64-bit, so 2^63 is one more than the largest count that
    // can be written.
    CradleMetadata too_many{{"alpha", "1", "t", std::uint64_t{1} << 63}, {}};
    // Taken by value, since the result it comes from is a temporary that ends with this statement.
    const auto e = metadata_to_toml(too_many).error();
    EXPECT_EQ(e.kind(), CradleBinError::Kind::MetadataSerialize);
    EXPECT_TRUE(e.cause());
}

TEST(Metadata, ReadingRules) {
    // The text ends inside the [cradle] table, so a case can append further keys to that table
    // before it opens [architectures].
    const std::string cradle = "[cradle]\ncorvel = \"a\"\nversion = \"1\"\ncreated = \"t\"\narchitecture_count = 3\n";
    struct Case {
        std::string text;
        const char* error;  // nullptr: reads
    };
    // Unknown keys and tables are ignored at every level tried here, but both known tables must be
    // present and each known key must have its exact type; a count written as "2" is not
    // converted. The accepted cases hold one and zero architectures beside a count of 3, so the
    // count is not compared with the table.
    const Case cases[] = {
        {cradle + "extra = 1\n[architectures]\nx = \"p\"\n[more]\ny = 2\n", nullptr},
        {"top = 1\n" + cradle + "[architectures]\n", nullptr},
        {cradle, "missing table `architectures`"},
        {"[architectures]\n", "missing table `cradle`"},
        {"cradle = 1\n[architectures]\n", "`cradle` must be a table, found an integer"},
        {"[cradle]\ncorvel = \"a\"\nversion = \"1\"\ncreated = \"t\"\n[architectures]\n",
         "missing key `architecture_count` in table `cradle`"},
        {"[cradle]\ncorvel = 1\nversion = \"1\"\ncreated = \"t\"\narchitecture_count = 1\n[architectures]\n",
         "`cradle.corvel` must be a string, found an integer"},
        {"[cradle]\ncorvel = \"a\"\nversion = \"1\"\ncreated = 1979-05-27T07:32:00Z\narchitecture_count = 1\n"
         "[architectures]\n",
         "`cradle.created` must be a string, found a date-time"},
        {"[cradle]\ncorvel = \"a\"\nversion = \"1\"\ncreated = \"t\"\narchitecture_count = \"2\"\n[architectures]\n",
         "`cradle.architecture_count` must be an integer, found a string"},
        {"[cradle]\ncorvel = \"a\"\nversion = \"1\"\ncreated = \"t\"\narchitecture_count = -1\n[architectures]\n",
         "`cradle.architecture_count` must not be negative, found -1"},
        {cradle + "[architectures]\nx = 1\n", "`architectures.x` must be a string, found an integer"},
    };
    for (const auto& c : cases) {
        auto m = metadata_from_toml(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(m) << m.error().message();
            EXPECT_EQ(m->cradle.architecture_count, 3u);
        } else {
            ASSERT_FALSE(m) << c.text;
            // The message is a fixed prefix plus the cause, and the cause alone is available
            // without the prefix.
            EXPECT_EQ(m.error().message(), std::string("Failed to parse metadata: ") + c.error);
            EXPECT_EQ(m.error().cause(), c.error);
        }
    }
    auto syntax = metadata_from_toml("[cradle\n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().kind(), CradleBinError::Kind::MetadataParse);
    // Only the start of the position is compared, which leaves the column and the wording of the
    // TOML parser free to change.
    EXPECT_NE(syntax.error().message().find("(line 1, column"), std::string::npos) << syntax.error().message();
}

// Returns line n, counted from 1, without its newline. The text must have that many lines: past
// the last newline, find gives npos, and adding 1 wraps to 0, so the count would start again at
// the top.
std::string line_of(std::string_view text, int n) {
    std::size_t at = 0;
    for (int i = 1; i < n; ++i) at = text.find('\n', at) + 1;
    return std::string(text.substr(at, text.find('\n', at) - at));
}

TEST(InstallerScript, TheTrickyLinesAreExact) {
    const std::string_view s = INSTALLER_SCRIPT;
    EXPECT_EQ(s.size(), 1612u);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 70);
    EXPECT_EQ(s.find('\r'), std::string_view::npos);
    EXPECT_EQ(line_of(s, 1), "#!/bin/bash");
    EXPECT_EQ(line_of(s, 7), R"(INSTALL_DIR="${INSTALL_DIR:-$HOME/.local/bin}")");
    EXPECT_EQ(line_of(s, 9), "echo \"\U0001F9EC cradleBin Installer\"");
    EXPECT_EQ(line_of(s, 10), "echo \"" + std::string(22, '=') + "\"");
    EXPECT_EQ(line_of(s, 13), R"(OS=$(uname -s | tr '[:upper:]' '[:lower:]'))");
    EXPECT_EQ(line_of(s, 20), R"(    *) echo "ERROR: Unsupported architecture: $ARCH"; exit 1 ;;)");
    EXPECT_EQ(line_of(s, 27), R"(trap 'rm -rf "$TEMP_DIR"' EXIT)");
    // This script line holds the marker too, but ^ and $ accept only a line made of the marker
    // alone, so grep doesn't find this one. The -a makes grep treat binary data after the script
    // as text.
    EXPECT_EQ(line_of(s, 32), R"(PAYLOAD_LINE=$(grep -a -n "^__EMBEDDED_PAYLOAD__$" "$0" | cut -d: -f1))");
    EXPECT_EQ(line_of(s, 35), R"(tail -n +$PAYLOAD_LINE "$0" | tar xzf - -C "$TEMP_DIR")");
    EXPECT_EQ(line_of(s, 39), R"(for TARGET_PATTERN in \)");
    EXPECT_EQ(line_of(s, 44), R"(    "*"; do)");
    // Four spaces and nothing else; an editor that strips trailing blanks would break this line
    // and the size check.
    EXPECT_EQ(line_of(s, 45), "    ");
    EXPECT_EQ(line_of(s, 46),
              R"(    FLINTBIN=$(find "$TEMP_DIR/flintbins" -type f -name "*$TARGET_PATTERN*" | head -n1))");
    // The name is what stands before the first dash: alpha-x86_64-unknown-linux-musl installs as
    // alpha.
    EXPECT_EQ(line_of(s, 61), R"(CORVEL_NAME=$(basename "$FLINTBIN" | cut -d'-' -f1))");
    EXPECT_EQ(line_of(s, 65), "echo \"\u2705 Installed to: $INSTALL_DIR/$CORVEL_NAME\"");
    EXPECT_EQ(line_of(s, 68), R"(echo "  export PATH=\"$INSTALL_DIR:\$PATH\"")");
    // The closing exit keeps bash from running on into whatever is appended after the script.
    EXPECT_TRUE(s.ends_with("\n\nexit 0\n"));
}

}  // namespace
}  // namespace tamsel::cradlebin

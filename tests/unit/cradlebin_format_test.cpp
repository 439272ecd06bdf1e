// The pieces of the cradleBin format: platform names, UTF-8 descriptions, the
// "created" stamp, the metadata document, the installer text and tar headers.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tamsel/cradlebin/archive.hpp"
#include "tamsel/cradlebin/format.hpp"
#include "tamsel/cradlebin/platform.hpp"
#include "tamsel/cradlebin/utf8.hpp"

namespace tamsel::cradlebin {
namespace {

// Gives an empty string when the file can't be opened, so a caller can't tell that from an empty
// file. The loop ends at the first read of zero bytes, be it end of file or a read error.
std::string read_file_or_empty(const char* path) {
    std::string data;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
        std::fclose(f);
    }
    return data;
}

TEST(Platform, DisplayAndTriples) {
    struct Case {
        Platform p;
        const char* display;
        const char* triple;
    };
    // Several pairs are not real targets; they show how the triple is put together. Linux, macOS
    // and Windows put the ABI text last, so Linux with Msvc gives linux-msvc. Android and the BSDs
    // ignore the ABI, and an unknown system gives unknown for both vendor and system.
    const Case cases[] = {
        {{Os::Linux, Arch::X86_64, Abi::Musl}, "linux/x86_64/musl", "x86_64-unknown-linux-musl"},
        {{Os::Linux, Arch::Aarch64, Abi::Msvc}, "linux/aarch64/msvc", "aarch64-unknown-linux-msvc"},
        {{Os::Android, Arch::Aarch64, Abi::Bionic}, "android/aarch64/bionic", "aarch64-linux-android"},
        {{Os::Android, Arch::Aarch64, Abi::Musl}, "android/aarch64/musl", "aarch64-linux-android"},
        {{Os::MacOS, Arch::Aarch64, Abi::Darwin}, "macos/aarch64/darwin", "aarch64-apple-darwin"},
        {{Os::MacOS, Arch::X86_64, Abi::Gnu}, "macos/x86_64/gnu", "x86_64-apple-gnu"},
        {{Os::Windows, Arch::X86_64, Abi::WindowsGnu}, "windows/x86_64/gnu", "x86_64-pc-windows-gnu"},
        {{Os::Windows, Arch::X86_64, Abi::Msvc}, "windows/x86_64/msvc", "x86_64-pc-windows-msvc"},
        {{Os::FreeBsd, Arch::X86_64, Abi::Gnu}, "freebsd/x86_64/gnu", "x86_64-unknown-freebsd"},
        {{Os::OpenBsd, Arch::X86_64, Abi::Unknown}, "openbsd/x86_64/unknown", "x86_64-unknown-openbsd"},
        {{Os::NetBsd, Arch::Powerpc64, Abi::Gnu}, "netbsd/powerpc64/gnu", "powerpc64-unknown-netbsd"},
        {{Os::Unknown, Arch::Riscv64, Abi::Musl}, "unknown/riscv64/musl", "riscv64-unknown-unknown"},
        {{Os::Linux, Arch::Unknown, Abi::Gnu}, "linux/unknown/gnu", "unknown-unknown-linux-gnu"},
        {{Os::Linux, Arch::Arm, Abi::Bionic}, "linux/arm/bionic", "arm-unknown-linux-bionic"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.p), c.display);
        EXPECT_EQ(target_triple(c.p), c.triple);
    }
    // The two values print alike, so the text can't be turned back into one Abi value. Code that
    // must tell MinGW from glibc has to compare the values.
    EXPECT_EQ(to_string(Abi::WindowsGnu), to_string(Abi::Gnu));
    EXPECT_NE(Abi::WindowsGnu, Abi::Gnu);
    // Checked at compile time: each enum must keep a one-byte underlying type.
    static_assert(sizeof(Os) == 1 && sizeof(Arch) == 1 && sizeof(Abi) == 1);
}

TEST(Platform, CurrentIsTheBuildTarget) {
#if defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__)
    // __GLIBC__ comes from the C library's headers, not from the compiler, so a musl build on the
    // same machine takes the other branch and is reported as skipped rather than passed.
    EXPECT_EQ(to_string(current_platform()), "linux/x86_64/gnu");
    EXPECT_EQ(target_triple(current_platform()), "x86_64-unknown-linux-gnu");
#else
    GTEST_SKIP() << "checked on x86_64 glibc Linux builds";
#endif
}

TEST(Utf8, DescribesTheFirstBadSequence) {
    struct Case {
        std::string text;
        const char* described;  // nullptr: valid
        const char* lossy;
    };
    // The length in the message is the part that could still have begun a character. E2 82 28
    // breaks at its third byte, so 2 bytes are bad, and the 28 is kept as an ordinary parenthesis.
    // Text that merely ends too early is called incomplete and gets no length. ED A0 (a
    // surrogate), C0 and F4 90 (above U+10FFFF) are ruled out by the second byte at the latest, so
    // only 1 byte counts as bad.
    const Case cases[] = {
        {"plain \xE2\x9C\x85 ok", nullptr, "plain \xE2\x9C\x85 ok"},
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD"},
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2", "ab\xEF\xBF\xBD"},
        {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1", "a\xEF\xBF\xBD"},
        {"\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"x\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1", "x\xEF\xBF\xBD("},
        {"\xF0\x90\x80\x28", "invalid utf-8 sequence of 3 bytes from index 0", "\xEF\xBF\xBD("},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const auto err = check_utf8(c.text);
        if (c.described == nullptr) {
            EXPECT_FALSE(err) << c.text;
        } else {
            ASSERT_TRUE(err) << c.text;
            EXPECT_EQ(err->describe(), c.described);
        }
        // Each bad sequence becomes one U+FFFD (EF BF BD), not each bad byte: F0 90 80 turns into
        // one, while ED A0 80 turns into three because no two of its bytes belong together. Valid
        // text comes back unchanged.
        EXPECT_EQ(lossy_utf8(c.text), c.lossy);
    }
}

TEST(Created, Rfc3339WithTheFewestFractionDigits) {
    using namespace std::chrono;
    // A whole second, so that each offset below is the entire fraction that gets printed.
    const sys_time<nanoseconds> base = sys_days{year{2026} / 1 / 5} + 14h + 3min + 27s;
    const std::pair<nanoseconds, const char*> cases[] = {
        {0ns, "2026-01-05T14:03:27+00:00"},
        {123ms, "2026-01-05T14:03:27.123+00:00"},
        {100ms, "2026-01-05T14:03:27.100+00:00"},
        {123456us, "2026-01-05T14:03:27.123456+00:00"},
        {1us, "2026-01-05T14:03:27.000001+00:00"},
        {123456700ns, "2026-01-05T14:03:27.123456700+00:00"},
        {1ns, "2026-01-05T14:03:27.000000001+00:00"},
    };
    for (const auto& [offset, text] : cases) {
        EXPECT_EQ(format_created(time_point_cast<system_clock::duration>(base + offset)), text);
    }
}

TEST(Metadata, WrittenInFixedOrderWithBasicStrings) {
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
    // Reading has to undo both the quoted key and the escapes, so equality here covers the parser
    // as well as the writer.
    auto back = metadata_from_toml(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
}

TEST(Metadata, SerializeFailures) {
    CradleMetadata bad_path{{"alpha", "1", "t", 1}, {{"x", "dist/\xFF"}}};
    // The message names the problem but not the architecture whose path is at fault.
    EXPECT_EQ(metadata_to_toml(bad_path).error().message(),
              "Failed to serialize metadata: path contains invalid UTF-8 characters");
    CradleMetadata too_many{{"alpha", "1", "t", std::uint64_t{1} << 63}, {}};
    const auto e = metadata_to_toml(too_many).error();
    EXPECT_EQ(e.kind(), CradleBinError::Kind::MetadataSerialize);
    // The range error carries a cause in addition to its kind.
    EXPECT_TRUE(e.cause());
}

TEST(Metadata, ReadingRules) {
    const std::string cradle = "[cradle]\ncorvel = \"a\"\nversion = \"1\"\ncreated = \"t\"\narchitecture_count = 3\n";
    struct Case {
        std::string text;
        const char* error;  // nullptr: reads
    };
    // Each failing case breaks one rule and otherwise stays valid TOML, so the message can only
    // come from the rule it tests. The type names in the messages are those of the value found,
    // such as date-time for a bare timestamp.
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
            EXPECT_EQ(m.error().message(), std::string("Failed to parse metadata: ") + c.error);
            EXPECT_EQ(m.error().cause(), c.error);
        }
    }
    auto syntax = metadata_from_toml("[cradle\n");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().kind(), CradleBinError::Kind::MetadataParse);
    EXPECT_NE(syntax.error().message().find("(line 1, column"), std::string::npos) << syntax.error().message();
}

std::string line_of(std::string_view text, int n) {
    std::size_t at = 0;
    // Each step moves just past the next newline, so after n - 1 steps the position is the start
    // of line n. A last line without a newline still works, as substr cuts the overlong length.
    for (int i = 1; i < n; ++i) at = text.find('\n', at) + 1;
    return std::string(text.substr(at, text.find('\n', at) - at));
}

// Lines are compared by number, so adding or removing a line in the script shifts all the checks
// after it, besides changing the size and newline count.
TEST(InstallerScript, TheTrickyLinesAreExact) {
    const std::string_view s = INSTALLER_SCRIPT;
    EXPECT_EQ(s.size(), 1612u);
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 70);
    EXPECT_EQ(s.find('\r'), std::string_view::npos);
    EXPECT_EQ(line_of(s, 1), "#!/bin/bash");
    EXPECT_EQ(line_of(s, 7), R"(INSTALL_DIR="${INSTALL_DIR:-$HOME/.local/bin}")");
    // The symbol is written as an escape, which keeps this source file ASCII; the check needs
    // narrow strings to be encoded as UTF-8.
    EXPECT_EQ(line_of(s, 9), "echo \"\U0001F9EC cradleBin Installer\"");
    EXPECT_EQ(line_of(s, 10), "echo \"" + std::string(22, '=') + "\"");
    EXPECT_EQ(line_of(s, 13), R"(OS=$(uname -s | tr '[:upper:]' '[:lower:]'))");
    EXPECT_EQ(line_of(s, 20), R"(    *) echo "ERROR: Unsupported architecture: $ARCH"; exit 1 ;;)");
    EXPECT_EQ(line_of(s, 27), R"(trap 'rm -rf "$TEMP_DIR"' EXIT)");
    EXPECT_EQ(line_of(s, 32), R"(PAYLOAD_LINE=$(grep -a -n "^__EMBEDDED_PAYLOAD__$" "$0" | cut -d: -f1))");
    EXPECT_EQ(line_of(s, 35), R"(tail -n +$PAYLOAD_LINE "$0" | tar xzf - -C "$TEMP_DIR")");
    EXPECT_EQ(line_of(s, 39), R"(for TARGET_PATTERN in \)");
    EXPECT_EQ(line_of(s, 44), R"(    "*"; do)");
    EXPECT_EQ(line_of(s, 45), "    ");
    EXPECT_EQ(line_of(s, 46),
              R"(    FLINTBIN=$(find "$TEMP_DIR/flintbins" -type f -name "*$TARGET_PATTERN*" | head -n1))");
    EXPECT_EQ(line_of(s, 61), R"(CORVEL_NAME=$(basename "$FLINTBIN" | cut -d'-' -f1))");
    EXPECT_EQ(line_of(s, 65), "echo \"\u2705 Installed to: $INSTALL_DIR/$CORVEL_NAME\"");
    // The first $INSTALL_DIR is expanded when the script runs, while \$PATH stays literal, so the
    // user sees a line that can be pasted into a shell profile.
    EXPECT_EQ(line_of(s, 68), R"(echo "  export PATH=\"$INSTALL_DIR:\$PATH\"")");
    EXPECT_TRUE(s.ends_with("\n\nexit 0\n"));
}

TEST(Tar, HeadersAndLongNames) {
    // The name field of a tar header holds 100 bytes. A name of exactly 100 fills it with no
    // closing NUL; one of 101 needs the GNU long-name entry in front.
    const std::string exact(100, 'n');
    const std::string longer(101, 'l');
    TarWriter tar;
    tar.append_file(exact, "abc");
    tar.append_file(longer, std::string(512, 'x'));
    tar.finish();
    const std::string& b = tar.bytes();
    ASSERT_EQ(b.size(), TarWriter::entry_size(exact, 3) + TarWriter::entry_size(longer, 512) + 1024);
    // Six blocks and the end mark: header and padded data for the first file, then long-name
    // header, padded name, own header and data for the second. The 512-byte content fills its
    // block exactly and gets no extra padding.
    ASSERT_EQ(b.size(), 512 + 512 + 512 + 512 + 512 + 512 + 1024);

    // The checksum is the sum of all header bytes with its own field, bytes 148 to 155, counted as
    // eight spaces. It is stored as six octal digits, a NUL and a space. Bytes must be added as
    // unsigned, or a negative char would lower the sum; the largest sum, 512 * 255, still fits in
    // six octal digits.
    const auto checksum_ok = [](std::string_view h) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
        return std::stoul(std::string(h.substr(148, 6)), nullptr, 8) == sum && h[154] == '\0' && h[155] == ' ';
    };
    const std::string_view first(b.data(), 512);
    EXPECT_EQ(first.substr(0, 100), exact);
    EXPECT_EQ(first.substr(100, 8), std::string_view("0000755\0", 8));
    // Owner and group IDs are left as zero bytes rather than written as octal digits.
    EXPECT_EQ(first.substr(108, 16), std::string(16, '\0'));
    // Sizes are eleven octal digits and a NUL. The comparison gives the length explicitly because
    // a plain literal would end at that NUL.
    EXPECT_EQ(first.substr(124, 12), std::string_view("00000000003\0", 12));
    EXPECT_EQ(first[156], '0');
    // GNU form of the magic: ustar, two spaces and a NUL. It goes with the long-name entries,
    // which are a GNU extension.
    EXPECT_EQ(first.substr(257, 8), std::string_view("ustar  \0", 8));
    EXPECT_EQ(first.substr(265, 64), std::string(64, '\0'));
    EXPECT_TRUE(checksum_ok(first));
    EXPECT_EQ(b.substr(512, 512), std::string("abc") + std::string(509, '\0'));

    // The second file starts at 1024, after one header and one data block. Its long name comes
    // first, as an entry of type L whose data is the name.
    const std::string_view link(b.data() + 1024, 512);
    EXPECT_EQ(link.substr(0, 14), std::string_view("././@LongLink\0", 14));
    EXPECT_EQ(link[156], 'L');
    EXPECT_EQ(link.substr(124, 12), std::string_view("00000000146\0", 12));  // 102 bytes: name and NUL
    EXPECT_TRUE(checksum_ok(link));
    EXPECT_EQ(b.substr(1536, 102), longer + '\0');
    const std::string_view own(b.data() + 2048, 512);
    // The real header still carries the first 100 bytes of the name, which a reader that knows the
    // L entry replaces with the full one.
    EXPECT_EQ(own.substr(0, 100), longer.substr(0, 100));
    EXPECT_TRUE(checksum_ok(own));
    // Two zero blocks mark the end of the archive.
    EXPECT_EQ(b.substr(b.size() - 1024), std::string(1024, '\0'));
}

// Inputs that make libdeflate choose every kind of block: stored (random bytes),
// fixed and dynamic Huffman codes, long runs, and machine code.
std::vector<std::string> sample_inputs() {
    std::vector<std::string> out;
    // The fixed seed gives the same bytes on every run, as the standard defines the output of this
    // generator.
    std::mt19937_64 rng(42);
    std::string random(1 << 20, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    out.push_back(random);
    out.push_back(std::string(1 << 20, 'a'));
    std::string text;
    // 7919 shares no factor with 1000, so the numbers go through all 1000 values before they
    // repeat: the text compresses well but is not one short cycle.
    for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
    out.push_back(text);
    std::string mixed;
    // One piece in three is random and the others are text, so the compressor has to switch the
    // kind of block within a stream.
    for (int i = 0; i < 24; ++i) mixed += (i % 3 == 0 ? random.substr(i * 4096, 70000) : text.substr(i * 5000, 90000));
    out.push_back(mixed);
    out.push_back(read_file_or_empty("/proc/self/exe").substr(0, 2 << 20));
    // One byte and no bytes at all are the smallest streams, and they also ask for more parts than
    // there is data.
    out.push_back("x");
    out.push_back("");
    return out;
}

// Decompressed by the system's gzip, which rejects anything but well-formed deflate data.
std::string gunzip(const std::string& gz) {
    // A writable array, as mkstemp replaces the X characters in place with the name it picks.
    char name[] = "/tmp/tamsel-gz-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, gz.data(), gz.size()), static_cast<ssize_t>(gz.size()));
    ::close(fd);
    std::string out;
    // Input comes through a redirect, so gzip needs no .gz suffix on the file name.
    if (std::FILE* p = ::popen((std::string("gzip -dc < ") + name).c_str(), "r")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        // gzip reports a bad checksum or length through its exit status, so this check matters
        // even when the output looks right.
        EXPECT_EQ(::pclose(p), 0);
    }
    ::unlink(name);
    return out;
}

TEST(Gzip, OneMemberWithTheFixedHeader) {
    for (unsigned parts : {1u, 2u, 3u, 0u}) {
        auto z = gzip_best(std::string(10000, 'a'), parts);
        ASSERT_TRUE(z);
        // Gzip magic, method 8 (deflate), no flags, a zero time stamp, 2 for the strongest
        // compression and 0xFF for an unknown system. With no time or name in it, the header is
        // the same on every run and for every number of parts.
        EXPECT_EQ(z->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
        EXPECT_LT(z->size(), 200u);
    }
}

TEST(Gzip, StreamsCompressedApartAreJoinedIntoOne) {
    for (const std::string& data : sample_inputs()) {
        for (unsigned parts : {1u, 2u, 5u}) {
            auto z = gzip_best(data, parts);
            ASSERT_TRUE(z);
            // Only the decompressed data is compared, as the compressed bytes may differ with the
            // number of parts.
            EXPECT_EQ(gunzip(*z), data) << data.size() << " bytes in " << parts << " parts";
        }
        // Every piece of libdeflate's own output must be walkable, or gzip_best would quietly fall back.
        auto whole = gzip_best(data, 1);
        ASSERT_TRUE(whole);
        // Leaves the bare deflate stream: 10 bytes of header are cut at the front and 8 bytes of
        // trailer, the CRC and the length, at the back.
        std::string raw = whole->substr(10, whole->size() - 18);
        // make_continuable changes its argument in place, and the untouched stream is needed again
        // below.
        std::string joined = raw;
        ASSERT_TRUE(make_continuable(joined)) << data.size();
        // These bytes are the length and its complement in an empty stored block. Such a block
        // ends on a byte boundary, so another stream can simply be appended.
        EXPECT_TRUE(joined.ends_with(std::string("\x00\x00\xff\xff", 4)));
        // The continued stream followed by the original decodes to the data twice.
        const std::string twice = data + data;
        std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
        gz += joined + raw;
        // The checksum and the length cover the joined data, so both are computed from the doubled
        // input, not taken from the single stream.
        const std::uint32_t crc = libdeflate_crc32(0, twice.data(), twice.size());
        for (std::uint32_t v : {crc, static_cast<std::uint32_t>(twice.size())}) {
            // Both trailer fields are little-endian: a length of 2 is written as 02 00 00 00.
            for (int k = 0; k < 4; ++k) gz.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
        }
        EXPECT_EQ(gunzip(gz), twice) << data.size();
    }
    // In 0x07 the low three bits are all set: a final block of type 3, which deflate reserves, so
    // the walk must fail on the first block.
    std::string not_deflate = "\x07garbage";
    EXPECT_FALSE(make_continuable(not_deflate));
    // On failure the argument must be left exactly as it was.
    EXPECT_EQ(not_deflate, "\x07garbage");
}

}  // namespace
}  // namespace tamsel::cradlebin

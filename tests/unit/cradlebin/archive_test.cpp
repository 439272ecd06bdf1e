// The tar writer and the gzip member joined from pieces.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tamsel/cradlebin/archive.hpp"

namespace tamsel::cradlebin {
namespace {

std::string read_file_or_empty(const char* path) {
    std::string data;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
        std::fclose(f);
    }
    return data;
}

TEST(Tar, HeadersAndLongNames) {
    const std::string exact(100, 'n');
    const std::string longer(101, 'l');
    TarWriter tar;
    tar.append_file(exact, "abc");
    tar.append_file(longer, std::string(512, 'x'));
    tar.finish();
    const std::string& b = tar.bytes();
    ASSERT_EQ(b.size(), TarWriter::entry_size(exact, 3) + TarWriter::entry_size(longer, 512) + 1024);
    ASSERT_EQ(b.size(), 512 + 512 + 512 + 512 + 512 + 512 + 1024);

    const auto checksum_ok = [](std::string_view h) {
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i)
            sum += (i >= 148 && i < 156) ? unsigned{' '} : static_cast<unsigned char>(h[i]);
        return std::stoul(std::string(h.substr(148, 6)), nullptr, 8) == sum && h[154] == '\0' && h[155] == ' ';
    };
    const std::string_view first(b.data(), 512);
    EXPECT_EQ(first.substr(0, 100), exact);
    EXPECT_EQ(first.substr(100, 8), std::string_view("0000755\0", 8));
    EXPECT_EQ(first.substr(108, 16), std::string(16, '\0'));
    EXPECT_EQ(first.substr(124, 12), std::string_view("00000000003\0", 12));
    EXPECT_EQ(first[156], '0');
    EXPECT_EQ(first.substr(257, 8), std::string_view("ustar  \0", 8));
    EXPECT_EQ(first.substr(265, 64), std::string(64, '\0'));
    EXPECT_TRUE(checksum_ok(first));
    EXPECT_EQ(b.substr(512, 512), std::string("abc") + std::string(509, '\0'));

    const std::string_view link(b.data() + 1024, 512);
    EXPECT_EQ(link.substr(0, 14), std::string_view("././@LongLink\0", 14));
    EXPECT_EQ(link[156], 'L');
    EXPECT_EQ(link.substr(124, 12), std::string_view("00000000146\0", 12));  // 102 bytes: name and NUL
    EXPECT_TRUE(checksum_ok(link));
    EXPECT_EQ(b.substr(1536, 102), longer + '\0');
    const std::string_view own(b.data() + 2048, 512);
    EXPECT_EQ(own.substr(0, 100), longer.substr(0, 100));
    EXPECT_TRUE(checksum_ok(own));
    EXPECT_EQ(b.substr(b.size() - 1024), std::string(1024, '\0'));
}

// Inputs that make libdeflate choose every kind of block: stored (random bytes),
// fixed and dynamic Huffman codes, long runs, and machine code.
std::vector<std::string> sample_inputs() {
    std::vector<std::string> out;
    std::mt19937_64 rng(42);
    std::string random(1 << 20, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    out.push_back(random);
    out.push_back(std::string(1 << 20, 'a'));
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of text\n";
    out.push_back(text);
    std::string mixed;
    for (std::size_t i = 0; i < 24; ++i)
        mixed += (i % 3 == 0 ? random.substr(i * 4096, 70000) : text.substr(i * 5000, 90000));
    out.push_back(mixed);
    out.push_back(read_file_or_empty("/proc/self/exe").substr(0, 2 << 20));
    out.push_back("x");
    out.push_back("");
    return out;
}

// Decompressed by the system's gzip, which rejects anything but well-formed deflate data.
std::string gunzip(const std::string& gz) {
    char name[] = "/tmp/tamsel-gz-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, gz.data(), gz.size()), static_cast<ssize_t>(gz.size()));
    ::close(fd);
    std::string out;
    if (std::FILE* p = ::popen((std::string("gzip -dc < ") + name).c_str(), "r")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0);
    }
    ::unlink(name);
    return out;
}

TEST(Gzip, OneMemberWithTheFixedHeader) {
    for (unsigned workers : {1u, 2u, 3u, 0u}) {
        auto z = gzip_best(std::string(10000, 'a'), workers);
        ASSERT_TRUE(z);
        EXPECT_EQ(z->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
        EXPECT_LT(z->size(), 200u);
    }
}

TEST(Gzip, StreamsCompressedApartAreJoinedIntoOne) {
    for (const std::string& data : sample_inputs()) {
        for (std::size_t piece : {std::size_t{300'000}, std::size_t{65'536}, std::size_t{4} << 20}) {
            auto z = gzip_best(data, 2, piece);
            ASSERT_TRUE(z);
            EXPECT_EQ(gunzip(*z), data) << data.size() << " bytes in pieces of " << piece;
        }
        // Every piece of libdeflate's own output must be walkable, or gzip_best would quietly fall back.
        auto whole = gzip_best(data, 1);
        ASSERT_TRUE(whole);
        std::string raw = whole->substr(10, whole->size() - 18);
        std::string joined = raw;
        ASSERT_TRUE(make_continuable(joined)) << data.size();
        EXPECT_TRUE(joined.ends_with(std::string("\x00\x00\xff\xff", 4)));
        // The continued stream followed by the original decodes to the data twice.
        const std::string twice = data + data;
        std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
        gz += joined + raw;
        const std::uint32_t crc = libdeflate_crc32(0, twice.data(), twice.size());
        for (std::uint32_t v : {crc, static_cast<std::uint32_t>(twice.size())}) {
            for (int k = 0; k < 4; ++k) gz.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
        }
        EXPECT_EQ(gunzip(gz), twice) << data.size();
    }
    std::string not_deflate = "\x07garbage";
    EXPECT_FALSE(make_continuable(not_deflate));
    EXPECT_EQ(not_deflate, "\x07garbage");
}

TEST(Gzip, SameBytesWhateverTheNumberOfWorkersOrHowTheInputArrives) {
    const std::string data = sample_inputs()[3] + sample_inputs()[2];
    constexpr std::size_t piece = 100'000;
    const auto one = gzip_best(data, 1, piece);
    ASSERT_TRUE(one);
    for (unsigned workers : {2u, 3u, 8u}) {
        // Written in odd-sized chunks that straddle the piece boundaries.
        std::string out;
        GzipStream gz(
            [&](std::string_view bytes) -> Result<void> {
                out.append(bytes);
                return {};
            },
            workers, piece);
        for (std::size_t at = 0; at < data.size(); at += 77'777) {
            ASSERT_TRUE(gz.write(std::string_view(data).substr(at, 77'777)));
        }
        ASSERT_TRUE(gz.finish());
        EXPECT_EQ(out, *one) << workers << " workers";
    }
    // An input of exactly one piece, and none at all.
    for (const std::string& exact : {std::string(piece, 'q'), std::string()}) {
        const auto z = gzip_best(exact, 3, piece);
        ASSERT_TRUE(z);
        EXPECT_EQ(gunzip(*z), exact);
    }
}

TEST(Gzip, AFailingSinkStopsTheStream) {
    int calls = 0;
    GzipStream gz(
        [&](std::string_view) -> Result<void> {
            if (++calls == 2) return std::unexpected(CradleBinError::io(base::IoError::from_errno(ENOSPC)));
            return {};
        },
        2, 1000);
    Result<void> r;
    for (int i = 0; i < 50 && r; ++i) r = gz.write(std::string(1000, static_cast<char>('a' + i % 26)));
    if (r) r = gz.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: No space left on device (os error 28)");
    EXPECT_FALSE(gz.write("more"));
}

}  // namespace
}  // namespace tamsel::cradlebin

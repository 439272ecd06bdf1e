// The tar writer and the gzip member joined from pieces, and the readers that check a payload.
#include "tamsel/cradlebin/archive.hpp"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include "tamsel/base/pool.hpp"

namespace tamsel::cradlebin {
namespace {

// A file that cannot be opened gives an empty string, which the round-trip tests accept like any
// other input. Reading until fread returns 0 needs no file size.
std::string read_file_or_empty(const char* path) {
    std::string data;
    if (std::FILE* f = std::fopen(path, "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
        std::fclose(f);
    }
    return data;
}

// A name of exactly 100 bytes fills the header's name field with no terminating NUL; one byte more
// needs a long-name entry ahead of the real one. The 4096 bytes are 1024 for the first file
// (header, one data block), 2048 for the second (long-name header, name block, own header, one
// data block) and 1024 of zeros at the end.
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

    // The checksum is the sum of the header's 512 bytes with its own eight-byte field, bytes 148
    // to 155, counted as spaces. It is stored as six octal digits, a NUL and a space, so stoul
    // gets just the six digits.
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

    // The first entry takes two blocks, so the long-name header starts at byte 1024, the name
    // itself at 1536 and the file's own header at 2048.
    const std::string_view link(b.data() + 1024, 512);
    EXPECT_EQ(link.substr(0, 14), std::string_view("././@LongLink\0", 14));
    EXPECT_EQ(link[156], 'L');
    // Octal 146 is 64 + 32 + 6.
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
    // Callers pick entries by position, [2] for the text and [3] for the mixture, so the order of
    // the push_back calls matters.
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
    // Eight slices of 70,000 random bytes are mixed with sixteen of 90,000 text bytes, 2,000,000
    // in all. The last offsets, 21 * 4096 and 23 * 5000, leave room for a full slice in the 1 MiB
    // sources, so substr does not shorten one.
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
    // popen gives a pipe in one direction, so the compressed bytes reach gzip through a temporary
    // file and the result comes back through the pipe.
    char name[] = "/tmp/tamsel-gz-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, gz.data(), gz.size()), static_cast<ssize_t>(gz.size()));
    ::close(fd);
    std::string out;
    if (std::FILE* p = ::popen((std::string("gzip -dc < ") + name).c_str(), "r")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        // gzip exits with a non-zero status on corrupt or truncated data, so this check catches
        // faults that the text alone might not show.
        EXPECT_EQ(::pclose(p), 0);
    }
    ::unlink(name);
    return out;
}

// The header must not vary with the number of workers, and 0 is accepted as that number. Its time
// bytes are zero, so they do not record when the data was packed.
TEST(Gzip, OneMemberWithTheFixedHeader) {
    for (unsigned workers : {1u, 2u, 3u, 0u}) {
        auto z = gzip_best(std::string(10000, 'a'), workers);
        ASSERT_TRUE(z);
        EXPECT_EQ(z->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
        EXPECT_LT(z->size(), 200u);
    }
}

// 4 MiB is larger than any sample, so that size covers a single piece; the other two cut the large
// samples into several.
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
        // A gzip member is a 10-byte header, the deflate stream and an 8-byte trailer, so taking
        // off 18 bytes leaves the raw stream.
        std::string raw = whole->substr(10, whole->size() - 18);
        std::string joined = raw;
        ASSERT_TRUE(make_continuable(joined)) << data.size();
        // These four bytes are the length fields of an empty stored block, which ends on a byte
        // boundary; the next stream can be appended without shifting bits.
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
    // The low three bits of 0x07 announce a final block of the reserved type 3, which no valid
    // deflate stream contains. On failure the string must come back unchanged.
    std::string not_deflate = "\x07garbage";
    EXPECT_FALSE(make_continuable(not_deflate));
    EXPECT_EQ(not_deflate, "\x07garbage");
}

// A piece compressed after the bytes before it, with what encodes them left out, decodes behind them
// to the piece: wherever the cut falls (in stored data, in Huffman-coded data, inside a match, in the
// final block) and whatever blocks follow it, which are moved to other bit offsets.
TEST(Gzip, APrimerIsLeftOutOfThePiecesStream) {
    const std::string random = sample_inputs()[0].substr(0, 150'000);
    const std::string text = sample_inputs()[2].substr(0, 150'000);
    const std::string runs = std::string(40'000, 'a') + std::string(40'000, 'b');
    // clang-format off
    const std::vector<std::string> inputs = {
        random, text, runs, text.substr(0, 40'000) + random, random.substr(0, 40'000) + text,
        sample_inputs()[3].substr(0, 250'000),
    };
    // clang-format on
    const auto decoder = libdeflate_alloc_decompressor();
    for (const int level : {1, 9}) {
        const auto compressor = libdeflate_alloc_compressor(level);
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const std::string& input = inputs[k];
            std::string stream(libdeflate_deflate_compress_bound(compressor, input.size()), '\0');
            stream.resize(
                libdeflate_deflate_compress(compressor, input.data(), input.size(), stream.data(), stream.size()));
            for (const std::size_t primer :
                 {std::size_t{1}, std::size_t{3'001}, std::size_t{32'768}, input.size() - 1}) {
                for (const StreamEnd end : {StreamEnd::last, StreamEnd::continued}) {
                    const std::string_view data = std::string_view(input).substr(primer);
                    const auto piece = strip_primer(stream, primer, data, end);
                    ASSERT_TRUE(piece) << k << " " << primer;
                    // The primer as stored blocks in front, as the pieces before would have put it.
                    std::string whole;
                    for (std::size_t at = 0; at < primer; at += 0xFFFF) {
                        const std::size_t n = std::min<std::size_t>(0xFFFF, primer - at);
                        const char header[5] = {0, static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                                                static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
                        whole.append(header, 5).append(input, at, n);
                    }
                    whole += *piece;
                    if (end == StreamEnd::continued) {
                        EXPECT_TRUE(piece->ends_with(std::string("\x00\x00\xff\xff", 4)));
                        whole.append("\x03\x00", 2);
                    }
                    std::string out(input.size() + 1, '\0');
                    std::size_t used = 0, got = 0;
                    EXPECT_EQ(libdeflate_deflate_decompress_ex(decoder, whole.data(), whole.size(), out.data(),
                                                               out.size(), &used, &got),
                              LIBDEFLATE_SUCCESS);
                    out.resize(got);
                    EXPECT_TRUE(out == input) << "input " << k << ", level " << level << ", primer " << primer;
                    EXPECT_EQ(used, whole.size());
                }
            }
        }
        libdeflate_free_compressor(compressor);
    }
    libdeflate_free_decompressor(decoder);
    // Nothing to leave out, nothing left, or not deflate data.
    EXPECT_FALSE(strip_primer("\x03\x00", 0, "x", StreamEnd::last));
    EXPECT_FALSE(strip_primer("\x03\x00", 1, "", StreamEnd::last));
    EXPECT_FALSE(strip_primer("\x07garbage", 3, "x", StreamEnd::last));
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
        // With pieces of 100,000 and writes of 77,777, the second write runs from 77,777 to
        // 155,554 and crosses the first boundary.
        for (std::size_t at = 0; at < data.size(); at += 77'777) {
            ASSERT_TRUE(gz.write(std::string_view(data).substr(at, 77'777)));
        }
        ASSERT_TRUE(gz.finish());
        EXPECT_EQ(out, *one) << workers << " workers";
    }
    // An input of exactly one piece, and none at all.
    for (const std::string& exact : {std::string(piece, 'q'), std::string()}) {
        // Both inputs must still give a complete member: in one the data stops right on a piece
        // boundary, in the other there is no data to compress.
        const auto z = gzip_best(exact, 3, piece);
        ASSERT_TRUE(z);
        EXPECT_EQ(gunzip(*z), exact);
    }
}

// In the pieces `create` uses: the same bytes on one worker, on one per core and on more workers
// than cores, which nothing caps. The input spans pieces that take very different times (random,
// runs, text, code), so on many workers they finish out of order.
TEST(Gzip, DefaultPiecesGiveTheSameBytesOnOneCoreAndOnAll) {
    const std::vector<std::string> inputs = sample_inputs();
    std::string data;
    for (std::size_t i = 0; data.size() < 5 * GzipStream::DEFAULT_PIECE_SIZE + 12'345; ++i) data += inputs[i % 5];
    const auto one = gzip_best(data, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(gunzip(*one), data);
    const unsigned cores = base::available_cores();
    for (const unsigned workers : {0u, 2 * cores + 9}) {
        const auto z = gzip_best(data, workers);
        ASSERT_TRUE(z);
        EXPECT_EQ(*z, *one) << workers << " workers";
    }
    const auto ignore = [](std::string_view) -> Result<void> { return {}; };
    EXPECT_EQ(GzipStream(ignore).workers(), cores);
    EXPECT_EQ(GzipStream(ignore, 2 * cores + 9).workers(), 2 * cores + 9);
}

// --- No payload marker line in what the stream writes ---------------------------------------

constexpr std::string_view MARKER_LINE = "\n__EMBEDDED_PAYLOAD__\n";

// Lines that are exactly the marker, counted as the installer's grep counts them: split at line feeds.
std::size_t count_marker_lines(std::string_view bytes) {
    std::size_t n = 0;
    for (std::size_t from = 0;;) {
        const std::size_t lf = bytes.find('\n', from);
        if (bytes.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from) ==
            "__EMBEDDED_PAYLOAD__")
            ++n;
        if (lf == std::string_view::npos) return n;
        from = lf + 1;
    }
}

// The payload as the file holds it, behind the marker line of its own: that one line and no other.
std::size_t marker_lines_in_file(std::string_view payload) {
    return count_marker_lines(std::string("__EMBEDDED_PAYLOAD__\n").append(payload));
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// Random bytes, which deflate stores raw, with the marker line planted where it is hardest: across
// every piece boundary at every offset, at the start, all through the pieces, two sharing a line
// feed; and at the end of the data, where the CRC-32's first byte is a line feed, so that the
// trailer would end the line.
TEST(Gzip, NoLineOfThePayloadIsTheMarkerWhereverTheDataHoldsIt) {
    constexpr std::size_t piece = 150'000;
    std::string data = random_bytes(24 * piece, 1);
    std::vector<std::size_t> planted;
    const auto plant = [&](std::size_t at, std::string_view line = MARKER_LINE) {
        data.replace(at, line.size(), line);
        planted.push_back(at);
    };
    for (std::size_t k = 1; k <= 22; ++k) plant(k * piece - (k - 1));  // the line starts 0..21 bytes before
    plant(0);
    for (std::size_t at = 1000; at + 100 < data.size(); at += 47'000) plant(at);
    plant(23 * piece + 7, "\n__EMBEDDED_PAYLOAD__\n__EMBEDDED_PAYLOAD__\n");
    for (std::uint64_t seed = 0;; ++seed) {
        const std::string end = random_bytes(100, seed) + "\n__EMBEDDED_PAYLOAD__";
        if ((libdeflate_crc32(libdeflate_crc32(0, data.data(), data.size()), end.data(), end.size()) & 0xFF) == '\n') {
            plant(data.size(), end);
            break;
        }
    }
    ASSERT_GT(count_marker_lines(data), 100u);

    const auto one = gzip_best(data, 1, piece);
    ASSERT_TRUE(one);
    EXPECT_EQ(marker_lines_in_file(*one), 1u);
    EXPECT_EQ(gunzip(*one), data);
    for (unsigned workers : {3u, 8u}) {
        const auto z = gzip_best(data, workers, piece);
        ASSERT_TRUE(z);
        EXPECT_EQ(*z, *one) << workers << " workers";
    }
    // A cut costs five bytes, and only where a line was: against the same data with every planted
    // line one byte off, which deflate stores as it is.
    std::string defused = data;
    for (const std::size_t at : planted) defused[at + 1] = 'x';
    const auto plain = gzip_best(defused, 1, piece);
    ASSERT_TRUE(plain);
    EXPECT_LE(one->size(), plain->size() + 5 * count_marker_lines(data));
}

// Fixed Huffman codes written bit by bit, for a stream that libdeflate would never make.
struct BitWriter {
    std::string out;
    std::uint32_t acc = 0;
    unsigned n = 0;
    void bits(std::uint32_t v, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) {
                out.push_back(static_cast<char>(acc));
                acc = n = 0;
            }
        }
    }
    // A Huffman code goes most significant bit first.
    void code(std::uint32_t c, unsigned len) {
        for (unsigned i = len; i-- > 0;) bits((c >> i) & 1u, 1);
    }
    void literal(unsigned char b) { b < 144 ? code(0x30 + b, 8) : code(0x190 + b - 144, 9); }
};

// A marker line inside Huffman-coded bits: one fixed-code block whose bytes, from a byte boundary,
// are the marker line itself (they decode as literals and two matches). No cut of stored data can
// remove it; the piece is encoded another way.
TEST(Gzip, AMarkerLineInHuffmanCodedBitsIsEncodedAnotherWay) {
    BitWriter w;
    w.bits(1, 1);  // BFINAL
    w.bits(1, 2);  // fixed codes
    // 3 + 45 bits: a byte boundary, then history enough for the matches.
    for (int i = 0; i < 5; ++i) w.literal(static_cast<unsigned char>(200 + i));
    for (int i = 0; i < 512; ++i) w.literal(static_cast<unsigned char>('a' + i % 26));
    ASSERT_EQ(w.n, 0u);
    std::string stream = w.out;
    stream += MARKER_LINE;
    stream += '\0';  // the end-of-block code, begun inside the marker's last byte
    const auto decoded = [](const std::string& raw) {
        std::string out(1 << 12, '\0');
        std::size_t n = 0;
        const auto d = libdeflate_alloc_decompressor();
        const auto r = libdeflate_deflate_decompress(d, raw.data(), raw.size(), out.data(), out.size(), &n);
        libdeflate_free_decompressor(d);
        out.resize(r == LIBDEFLATE_SUCCESS ? n : 0);
        return out;
    };
    const std::string data = decoded(stream);
    ASSERT_GT(data.size(), 512u);
    ASSERT_EQ(count_marker_lines(stream), 1u);

    // As the last piece, with the trailer after it.
    const std::string trailer = "TRAILER!";
    const std::string last = without_marker_lines(stream, data, trailer);
    EXPECT_EQ(marker_lines_in_file(last), 1u);
    ASSERT_TRUE(last.ends_with(trailer));
    EXPECT_EQ(decoded(last.substr(0, last.size() - trailer.size())), data);
    EXPECT_LT(last.size(), stream.size()) << "compressed again, not stored";
    // As a piece that is continued: still continuable, ending with the 0xFF that shields the next piece.
    std::string continued = stream;
    ASSERT_TRUE(make_continuable(continued));
    const std::string middle = without_marker_lines(continued, data);
    EXPECT_EQ(marker_lines_in_file(middle), 1u);
    EXPECT_TRUE(middle.ends_with('\xff'));
    EXPECT_EQ(decoded(middle + std::string("\x03\x00", 2)), data);
    EXPECT_LT(middle.size(), continued.size());
}

TEST(Gzip, AFailingSinkStopsTheStream) {
    int calls = 0;
    GzipStream gz(
        [&](std::string_view) -> Result<void> {
            // The sink accepts one call and refuses the second, as a disk that fills up during the
            // build would.
            if (++calls == 2) return std::unexpected(CradleBinError::io(base::IoError::from_errno(ENOSPC)));
            return {};
        },
        2, 1000);
    Result<void> r;
    // With two workers the refusal may surface some writes after it happened, or not before
    // finish(). The loop stops at the first error, and finish() is called just when no write has
    // failed.
    for (int i = 0; i < 50 && r; ++i) r = gz.write(std::string(1000, static_cast<char>('a' + i % 26)));
    if (r) r = gz.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: No space left on device (os error 28)");
    EXPECT_FALSE(gz.write("more"));
}

// --- The readers ---------------------------------------------------------------------------

// One header block. `magic` 6+2 bytes; `sum` replaces the checksum field when given.
std::string header(std::string_view name, std::string_view size_field, char type,
                   std::string_view magic = std::string_view("ustar  \0", 8), std::string_view prefix = {},
                   std::optional<std::string> sum = std::nullopt) {
    // Each replace puts in as many bytes as it takes out, so the block stays 512 long and short
    // values keep their zero padding. A given sum must therefore be exactly eight bytes.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 8, std::string("0000755\0", 8));
    h.replace(124, size_field.size(), size_field);
    h[156] = type;
    h.replace(257, magic.size(), magic);
    h.replace(345, prefix.size(), prefix);
    h.replace(148, 8, "        ");
    unsigned total = 0;
    for (char c : h) total += static_cast<unsigned char>(c);
    h.replace(148, 8, sum.value_or(fmt::format("{:06o}", total) + std::string("\0 ", 2)));
    return h;
}

std::string octal_size(std::uint64_t n) { return fmt::format("{:011o}", n); }
std::string padded(std::string content) {
    content.append((512 - content.size() % 512) % 512, '\0');
    return content;
}
// A pax header: 'x' for the next entry, 'g' for every one after it.
std::string pax(std::string_view records, char type = 'x') {
    return header("PaxHeaders/x", octal_size(records.size()), type) + padded(std::string(records));
}
// One pax record: its length counts its own digits.
std::string record(std::string_view key, std::string_view value) {
    const std::string body = fmt::format(" {}={}\n", key, value);
    std::size_t n = body.size();
    while (std::to_string(n).size() + body.size() != n) n = std::to_string(n).size() + body.size();
    return std::to_string(n) + body;
}
// The header with its checksum made right again after a change.
std::string with_checksum(std::string h) {
    h.replace(148, 8, "        ");
    unsigned total = 0;
    for (char c : h) total += static_cast<unsigned char>(c);
    h.replace(148, 8, fmt::format("{:06o}", total) + std::string("\0 ", 2));
    return h;
}
// The header with `bytes` at `at` and its checksum made right: the first block of `entry`, the rest kept.
std::string with_field(std::string entry, std::size_t at, std::string_view bytes) {
    entry.replace(at, bytes.size(), bytes);
    return with_checksum(entry.substr(0, 512)) + entry.substr(512);
}
const std::string END(1024, '\0');

// Feeds `data` in pieces of `piece` bytes; the entries seen, then "ok" or the fault.
std::vector<std::string> read_tar(std::string_view data, std::size_t piece) {
    std::vector<std::string> seen;
    TarReader tar([&](const TarReader::Entry& e) -> std::expected<void, std::string> {
        seen.push_back(fmt::format("{} {:?} {}", e.name, e.type, e.size));
        return {};
    });
    std::expected<void, std::string> r;
    for (std::size_t at = 0; r && at < data.size(); at += piece) r = tar.feed(data.substr(at, piece));
    if (r) r = tar.finish();
    seen.push_back(r ? "ok" : r.error());
    return seen;
}

TEST(TarReader, NamesAndSizesFromEveryHeaderFormHoweverTheStreamIsCut) {
    const std::string long_name = "flintbins/" + std::string(120, 'l');
    std::string archive = TarWriter::entry_header("flintbins/a", 3) + padded("abc");
    archive += TarWriter::entry_header(long_name, 600) + padded(std::string(600, 'x'));
    // POSIX ustar: the prefix field holds the leading directories.
    archive += header("b", octal_size(1), '0',
                      std::string_view("ustar\0"
                                       "00",
                                       8),
                      "flintbins/deep") +
               padded("b");
    // pax: path and size override the header's; unknown records are skipped.
    archive +=
        pax(record("mtime", "1700000000.123456789") + record("path", "flintbins/pax-name") + record("size", "1000000"));
    archive += header("short", octal_size(7), '0') + padded(std::string(1000000, 'p'));
    // GNU base-256 size, a directory (no data whatever its size field says) and a symbolic link.
    archive +=
        header("flintbins/big", std::string("\x80\0\0\0\0\0\0\0\0\0\x02\x01", 12), '0') + padded(std::string(513, 'q'));
    archive += header("flintbins/", octal_size(512), '5');
    archive += header("link", octal_size(0), '2');
    archive += END + std::string(5000, '\0');
    const std::vector<std::string> want = {
        "flintbins/a '0' 3",
        long_name + " '0' 600",
        "flintbins/deep/b '0' 1",
        "flintbins/pax-name '0' 1000000",
        "flintbins/big '0' 513",
        "flintbins/ '5' 0",
        "link '2' 0",
        "ok",
    };
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{511}, std::size_t{513}, archive.size()}) {
        EXPECT_EQ(read_tar(archive, piece), want) << "pieces of " << piece;
    }
}

// What `tar x` (GNU tar 1.34) reads as an entry's data and name, each checked against it: a header that
// an entry's size field covers is read as a header when tar reads no data for that entry.
TEST(TarReader, DataAndNamesAsGnuTarExtractsThem) {
    const std::string a = header("flintbins/a", octal_size(3), '0') + padded("abc");
    std::string sparse = header("s", octal_size(3), 'S');
    sparse[482] = '\x01';
    std::string more(512, '\0'), last(512, '\0');
    more[504] = '\x01';
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::string> want;
    };
    // clang-format off
    const Case cases[] = {
        {"hard link sized over a header", header("l", octal_size(512), '1') + a,
         {"l '1' 0", "flintbins/a '0' 3"}},
        {"hard link with a size field that is not a number", header("l", "zzzzzzzzzzz", '1') + a,
         {"l '1' 0", "flintbins/a '0' 3"}},
        {"pax size on a hard link", pax(record("size", "1024")) + header("l", octal_size(0), '1') + a,
         {"l '1' 0", "flintbins/a '0' 3"}},
        {"symbolic link, devices, directory and FIFO sized over a header",
         header("t2", octal_size(512), '2') + a + header("t3", octal_size(512), '3') + a +
             header("t4", octal_size(512), '4') + a + header("t5", octal_size(512), '5') + a +
             header("t6", octal_size(1024), '6') + a,
         {"t2 '2' 0", "flintbins/a '0' 3", "t3 '3' 0", "flintbins/a '0' 3", "t4 '4' 0", "flintbins/a '0' 3",
          "t5 '5' 0", "flintbins/a '0' 3", "t6 '6' 0", "flintbins/a '0' 3"}},
        {"regular files named with a slash are directories",
         header("d/", octal_size(512), '0') + a + header("e/", octal_size(512), '7') + a,
         {"d/ '5' 0", "flintbins/a '0' 3", "e/ '5' 0", "flintbins/a '0' 3"}},
        {"contiguous and unknown types carry their data",
         header("c", octal_size(3), '7') + padded("abc") + header("z", octal_size(3), 'Z') + padded("abc") +
             header("v", octal_size(3), 'V') + padded("abc"),
         {"c '7' 3", "z 'Z' 3", "v 'V' 3"}},
        {"old GNU sparse file with extension blocks", with_checksum(sparse) + more + last + padded("abc") + a,
         {"s 'S' 3", "flintbins/a '0' 3"}},
        {"pax sparse file under its real name",
         pax(record("GNU.sparse.major", "1") + record("GNU.sparse.name", "flintbins/real")) +
             header("flintbins/GNUSparseFile.0/real", octal_size(3), '0') + padded("abc"),
         {"flintbins/real 'S' 3"}},
        {"global records for every entry after them, until the next global header",
         pax(record("path", "flintbins/g") + record("size", "3"), 'g') + header("a", octal_size(0), '0') +
             padded("abc") + header("b", octal_size(0), '0') + padded("abc") + pax(record("comment", "x"), 'g') +
             header("c", octal_size(0), '0'),
         {"flintbins/g '0' 3", "flintbins/g '0' 3", "c '0' 0"}},
        {"an entry's own records over the global ones",
         pax(record("path", "g"), 'g') + pax(record("path", "own")) + a + a, {"own '0' 3", "g '0' 3"}},
        {"a pax header replaces the one before it", pax(record("path", "p")) + pax(record("mtime", "1")) + a,
         {"flintbins/a '0' 3"}},
        {"a pax path over a long name, before or after it",
         pax(record("path", "p")) + TarWriter::entry_header(std::string(101, 'x'), 3) + padded("abc") +
             TarWriter::entry_header(std::string(101, 'y'), 3).substr(0, 1024) + pax(record("path", "q")) +
             TarWriter::entry_header(std::string(101, 'y'), 3).substr(1024) + padded("abc"),
         {"p '0' 3", "q '0' 3"}},
        {"ustar prefix whatever the version, and none with GNU's magic",
         header("b", octal_size(1), '0', std::string_view("ustar\0  ", 8), "pre") + padded("b") +
             header("c", octal_size(1), '0', std::string_view("ustar  \0", 8), "pre") + padded("c"),
         {"pre/b '0' 1", "c '0' 1"}},
        {"old Solaris pax header", pax(record("path", "solaris"), 'X') + a, {"solaris '0' 3"}},
        {"pax values end at a NUL",
         pax(record("path", std::string("p\0q", 3)) + record("size", std::string("3\0x", 3))) +
             header("n", octal_size(0), '0') + padded("abc"),
         {"p '0' 3"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::vector<std::string> want = c.want;
        want.push_back("ok");
        const std::string data = c.data + END;
        for (std::size_t piece : {std::size_t{1}, std::size_t{511}, data.size()}) {
            EXPECT_EQ(read_tar(data, piece), want) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(TarReader, TheSinksFaultStopsIt) {
    const std::string a = header("flintbins/a", octal_size(3), '0') + padded("abc");
    int calls = 0;
    TarReader tar([&](const TarReader::Entry& e) -> std::expected<void, std::string> {
        if (++calls == 2) return std::unexpected(e.name + " refused");
        return {};
    });
    const auto r = tar.feed(a + a + a + END);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "flintbins/a refused");
    EXPECT_EQ(calls, 2);
}

TEST(TarReader, FaultsSayWhereAndWhat) {
    const std::string file = TarWriter::entry_header("f", 3) + padded("abc");
    std::string high_sum = header("\xff\xff", octal_size(0), '0');
    // Old writers summed signed bytes: 0xFF counts -1 twice instead of 255.
    unsigned unsigned_total = 0;
    for (std::size_t i = 0; i < 512; ++i)
        unsigned_total += i >= 148 && i < 156 ? 32u : static_cast<unsigned char>(high_sum[i]);
    const std::string signed_sum = header("\xff\xff", octal_size(0), '0', std::string_view("ustar  \0", 8), {},
                                          fmt::format("{:06o}", unsigned_total - 512) + std::string("\0 ", 2));
    std::string sparse_extended = header("s", octal_size(0), 'S');
    sparse_extended[482] = '\x01';
    sparse_extended = with_checksum(sparse_extended);
    struct Case {
        const char* name;
        std::string data;
        std::string want;
    };
    // clang-format off
    const Case cases[] = {
        {"signed checksum", signed_sum + END, "ok"},
        {"checksum blanks only", header("f", octal_size(0), '0', std::string_view("ustar  \0", 8), {}, "        ") + END,
         "tar header at byte 0 has a wrong checksum"},
        {"negative base-256 size", file + header("g", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), '0') + END,
         "tar header at byte 1024 has an invalid size field"},
        {"size with a stray letter", header("g", "0000000001x", '0') + END, "tar header at byte 0 has an invalid size field"},
        {"mode with a stray letter", with_field(file, 100, std::string("0000758\0", 8)) + END,
         "tar header at byte 0 has an invalid mode field"},
        {"mode of blanks", with_field(file, 100, "        ") + END, "tar header at byte 0 has an invalid mode field"},
        {"uid of letters", file + with_field(file, 108, std::string("zzzzzzz\0", 8)) + END,
         "tar header at byte 1024 has an invalid uid field"},
        {"uid with a high byte tar does not read as base-256", with_field(file, 108, std::string("\x81\0\0\0\0\0\0\0", 8)) + END,
         "tar header at byte 0 has an invalid uid field"},
        {"uid past 32 bits", with_field(file, 108, std::string("\x80\0\0\x01\0\0\0\0", 8)) + END,
         "tar header at byte 0 has an invalid uid field"},
        {"negative gid", with_field(file, 116, std::string(8, '\xff')) + END, "tar header at byte 0 has an invalid gid field"},
        {"mtime of letters", with_field(file, 136, std::string("zzzzzzzzzzz\0", 12)) + END,
         "tar header at byte 0 has an invalid mtime field"},
        {"numbers as tar reads them: NULs, a blank after the digits, base-256, a negative time",
         with_field(with_field(with_field(file, 100, std::string("755 zzzz", 8)), 108, std::string("\x80\0\0\0\0\0\0\x05", 8)),
                    136, std::string(12, '\xff')) + END, "ok"},
        {"cut inside a sparse file's extension blocks", sparse_extended + std::string(512, '\x01'),
         "tar archive is cut short inside the header at byte 1024"},
        {"long name too long", header("././@LongLink", octal_size((1 << 20) + 1), 'L'),
         "tar header at byte 0 announces a long name or pax header of 1048577 bytes"},
        {"pax length past the end", pax("99 path=x\n") + file + END, "pax header at byte 0 is malformed"},
        {"pax record without =", pax("8 pathx\n") + file + END, "pax header at byte 0 is malformed"},
        {"pax size not a number", pax("11 size=1x\n") + file + END, "pax header at byte 0 is malformed"},
        {"empty", "", "tar archive is empty"},
        {"cut inside a header", file + file.substr(0, 100), "tar archive is cut short inside the header at byte 1024"},
        {"cut inside a long name", TarWriter::entry_header(std::string(200, 'n'), 1).substr(0, 700),
         "tar archive is cut short inside the long name or pax header at byte 0"},
        {"cut inside the padding", file.substr(0, 600), "tar archive is cut short inside the content of \"f\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{512}, std::max<std::size_t>(c.data.size(), 1)}) {
            EXPECT_EQ(read_tar(c.data, piece).back(), c.want) << c.name << ", pieces of " << piece;
        }
    }
}

// Feeds `data` in pieces; the bytes that came out, then "ok" or the fault.
std::pair<std::string, std::string> read_gzip(std::string_view data, std::size_t piece,
                                              std::uint64_t* members = nullptr) {
    std::string out;
    GunzipReader gz([&](std::string_view bytes) { out.append(bytes); });
    std::expected<void, std::string> r;
    for (std::size_t at = 0; r && at < data.size(); at += piece) r = gz.feed(data.substr(at, piece));
    if (r) r = gz.finish();
    if (members != nullptr) *members = gz.members();
    return {out, r ? "ok" : r.error()};
}

TEST(GunzipReader, MembersAndWhatFollowsThemHoweverTheStreamIsCut) {
    const std::string one = sample_inputs()[2].substr(0, 300000), two = "second member";
    const std::string a = *gzip_best(one, 1), b = *gzip_best(two, 1);
    const std::pair<std::string, std::string> cases[] = {
        {a + b + std::string(3000, '\0'), "ok"},
        {a + std::string(10, '\0') + "x",
         fmt::format("trailing garbage after the gzip data, at payload byte {}", a.size() + 10)},
        {a + "#!/bin/bash\n", fmt::format("trailing garbage after the gzip data, at payload byte {}", a.size())},
        {a + b.substr(0, 1), "gzip data is cut short inside member 2"},
        {a + b.substr(0, b.size() - 1), "gzip data is cut short inside member 2"},
    };
    // Zero bytes after a member are padding, and the position of a fault counts them: ten zeros
    // and then x fail at a.size() + 10. One byte of a second header is enough to count as member
    // 2.
    for (const auto& [data, want] : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{4099}, data.size()}) {
            std::uint64_t members = 0;
            const auto [out, result] = read_gzip(data, piece, &members);
            EXPECT_EQ(result, want) << "pieces of " << piece;
            // Output is compared just for the good case; the padding adds neither bytes nor a
            // member.
            if (want == "ok") {
                EXPECT_EQ(out, one + two);
                EXPECT_EQ(members, 2u);
            }
        }
    }
}

std::string little_endian32(std::uint32_t v) {
    std::string out;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return out;
}

std::string crc32_of(std::string_view data) {
    return little_endian32(static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size())));
}

// A member as other compressors write it: every optional header field (an extra field with a
// zero byte in it, a name, a comment, the header's CRC) around libdeflate's raw stream at level 6.
std::string member_with_every_field(std::string_view data) {
    std::string head("\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\x03", 10);
    head.append("\x05\0a\0b\0cname\0comment\0", 20);  // XLEN 5 and the extra field, then name and comment
    head += crc32_of(head).substr(0, 2);
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::string raw(libdeflate_deflate_compress_bound(c, data.size()), '\0');
    raw.resize(libdeflate_deflate_compress(c, data.data(), data.size(), raw.data(), raw.size()));
    libdeflate_free_compressor(c);
    return head + raw + crc32_of(data) + little_endian32(static_cast<std::uint32_t>(data.size()));
}

TEST(GunzipReader, EveryKindOfBlockAndHeaderFieldHoweverTheStreamIsCut) {
    std::vector<std::string> inputs = sample_inputs();
    // A long run: a little input fills the reader's output buffer many times over.
    inputs.push_back(std::string((3 << 20) + 5, 'z'));
    for (const std::string& data : inputs) {
        const std::string gz = *gzip_best(data, 1) + member_with_every_field(data) + std::string(20, '\0');
        std::vector<std::size_t> pieces = {4099, 65539, gz.size()};
        // A byte at a time, where that stays quick.
        if (gz.size() < 100'000) pieces.push_back(1);
        for (std::size_t piece : pieces) {
            std::uint64_t members = 0;
            const auto [out, result] = read_gzip(gz, piece, &members);
            EXPECT_EQ(result, "ok") << data.size() << " bytes in pieces of " << piece;
            EXPECT_TRUE(out == data + data) << data.size() << " bytes in pieces of " << piece;
            EXPECT_EQ(members, 2u);
        }
    }
}

#ifdef TAMSEL_INFLATE_ISAL
constexpr bool ISAL = true;
#else
constexpr bool ISAL = false;
#endif

// ISA-L has one code for any fault in a block header and one for an undefined code in the
// data, where zlib names each; the other faults read the same.
std::string inflate_fault(std::string_view zlib, std::string_view isal) {
    return fmt::format("gzip member 1 is damaged: {}", ISAL ? isal : zlib);
}

TEST(GunzipReader, FaultsInTheFramingAndInTheDeflateData) {
    const std::string good = *gzip_best("framing", 1);
    const std::string head = good.substr(0, 10), body = good.substr(10, good.size() - 18);
    const std::string trailer = good.substr(good.size() - 8);
    const auto flip = [](std::string s, std::size_t at, int bit) {
        s[at] = static_cast<char>(s[at] ^ bit);
        return s;
    };
    // A header, then deflate data broken as given, then enough zeros that no case ends for want of input.
    const auto broken = [&](std::string_view deflate) { return head + std::string(deflate) + std::string(16, '\0'); };
    std::string hcrc_head = std::string("\x1f\x8b\x08\x02\x00\x00\x00\x00\x00\x03", 10);
    hcrc_head += flip(crc32_of(hcrc_head).substr(0, 2), 0, 1);
    const std::size_t crc_at = good.size() - 8, size_at = good.size() - 4;
    struct Case {
        const char* name;
        std::string data;
        std::string want;
    };
    // clang-format off
    const Case cases[] = {
        {"nothing", "", "Payload is empty"},
        {"second byte of the magic", flip(good, 1, 1), "Payload is not gzip data"},
        {"method 9", flip(good, 2, 1), "gzip member 1 is damaged: unknown compression method"},
        {"a reserved flag", flip(good, 3, 0x80), "gzip member 1 is damaged: unknown header flags set"},
        {"header CRC", hcrc_head + body + trailer, "gzip member 1 is damaged: header crc mismatch"},
        {"method of the second member", good + flip(good, 2, 1), "gzip member 2 is damaged: unknown compression method"},
        {"CRC-32", flip(good, crc_at, 1), "gzip member 1: CRC-32 does not match the data"},
        {"length", flip(good, size_at, 1), "gzip member 1: length in the trailer does not match the data"},
        // zlib checks the CRC-32 as soon as it has it.
        {"CRC-32 and length", flip(flip(good, crc_at, 1), size_at, 1), "gzip member 1: CRC-32 does not match the data"},
        {"CRC-32, cut in the length", flip(good, crc_at, 1).substr(0, size_at + 2),
         "gzip member 1: CRC-32 does not match the data"},
        {"cut in the name", std::string("\x1f\x8b\x08\x08\x00\x00\x00\x00\x00\x03nam", 13),
         "gzip data is cut short inside member 1"},
        {"cut in the extra field", std::string("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\x03\x09\x00xy", 14),
         "gzip data is cut short inside member 1"},
        {"cut in the header CRC", hcrc_head.substr(0, 11), "gzip data is cut short inside member 1"},
        {"block type 3", broken("\x07"), inflate_fault("invalid block type", "invalid block header")},
        {"stored block lengths", broken(std::string_view("\x01\x01\x00\x00\x00", 5)),
         inflate_fault("invalid stored block lengths", "invalid block header")},
        {"287 literal/length codes", broken("\xf5"),
         inflate_fault("too many length or distance symbols", "invalid block header")},
        {"distance before the start", broken("\x03\x02"),
         inflate_fault("invalid distance too far back", "invalid distance too far back")},
        {"distance code 30", broken("\x4b\x04\x3e"),
         inflate_fault("invalid distance code", "invalid literal/length or distance code")},
        {"length code 286", broken("\x4b\x1c\x03"),
         inflate_fault("invalid literal/length code", "invalid literal/length or distance code")},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::max<std::size_t>(c.data.size(), 1)}) {
            EXPECT_EQ(read_gzip(c.data, piece).second, c.want) << c.name << ", pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace tamsel::cradlebin

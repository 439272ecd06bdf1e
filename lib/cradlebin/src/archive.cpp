#include "tamsel/cradlebin/archive.hpp"

#include <libdeflate.h>

#include <array>
#include <cstring>
#include <memory>

namespace tamsel::cradlebin {

namespace {

// Offsets of the ustar/GNU header fields that we fill.
constexpr std::size_t NAME = 0, NAME_LEN = 100;
constexpr std::size_t MODE = 100, UID = 108, GID = 116, SIZE = 124, MTIME = 136, CHKSUM = 148;
constexpr std::size_t TYPEFLAG = 156, MAGIC = 257;

constexpr std::size_t round_up(std::uint64_t n) {
    return static_cast<std::size_t>((n + TarWriter::block - 1) / TarWriter::block * TarWriter::block);
}

// Zero-padded octal that fills the field but its last byte, which stays NUL. Sizes
// that do not fit (8 GiB and more in the size field) use GNU's base-256 form.
void put_number(char* field, std::size_t width, std::uint64_t value) {
    const std::size_t digits = width - 1;
    if (digits * 3 >= 64 || value < (std::uint64_t{1} << (digits * 3))) {
        for (std::size_t i = digits; i-- > 0;) {
            field[i] = static_cast<char>('0' + (value & 7));
            value >>= 3;
        }
        field[digits] = '\0';
        return;
    }
    std::memset(field, 0, width);
    field[0] = static_cast<char>(0x80);
    for (std::size_t i = width; i-- > 1 && value != 0;) {
        field[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

constexpr std::string_view LONG_LINK_NAME = "././@LongLink";

}  // namespace

std::size_t TarWriter::entry_size(std::string_view name, std::uint64_t size) {
    std::size_t n = block + round_up(size);
    if (name.size() > NAME_LEN) n += block + round_up(name.size() + 1);
    return n;
}

void TarWriter::append_header(std::string_view name, std::uint64_t size, char type, std::string_view mode,
                              bool owner_zero) {
    std::array<char, block> h{};
    std::memcpy(h.data() + NAME, name.data(), std::min(name.size(), NAME_LEN));
    std::memcpy(h.data() + MODE, mode.data(), mode.size());
    if (!owner_zero) {
        // GNU tar's own long-name entries carry octal zeros here.
        put_number(h.data() + UID, 8, 0);
        put_number(h.data() + GID, 8, 0);
    }
    put_number(h.data() + SIZE, 12, size);
    put_number(h.data() + MTIME, 12, 0);
    h[TYPEFLAG] = type;
    // GNU magic "ustar " and version " \0".
    std::memcpy(h.data() + MAGIC, "ustar  ", 8);
    // The checksum is taken with its own field read as blanks, and written as six
    // octal digits, a NUL and a blank.
    std::memset(h.data() + CHKSUM, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    put_number(h.data() + CHKSUM, 7, sum);
    h[CHKSUM + 7] = ' ';
    buffer_.append(h.data(), h.size());
}

void TarWriter::append_padded(std::string_view data) {
    buffer_.append(data);
    buffer_.append(round_up(data.size()) - data.size(), '\0');
}

void TarWriter::append_file(std::string_view name, std::string_view content) {
    if (name.size() > NAME_LEN) {
        std::string long_name(name);
        long_name.push_back('\0');
        append_header(LONG_LINK_NAME, long_name.size(), 'L', "0000644", false);
        append_padded(long_name);
    }
    // Owner ids and names stay zero bytes: the archive says nothing about who built it.
    append_header(name, content.size(), '0', "0000755", true);
    append_padded(content);
}

void TarWriter::finish() { buffer_.append(trailer_size, '\0'); }

Result<std::string> gzip_best(std::string_view data) {
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(9));
    if (!compressor) return std::unexpected(CradleBinError::archive_creation(IoError::from_errno(ENOMEM)));
    const std::size_t bound = libdeflate_gzip_compress_bound(compressor.get(), data.size());
    std::string out;
    std::size_t written = 0;
    out.resize_and_overwrite(bound, [&](char* p, std::size_t n) {
        written = libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), p, n);
        return written;
    });
    if (written == 0) return std::unexpected(CradleBinError::archive_creation(IoError::other("compression failed")));
    return out;
}

}  // namespace tamsel::cradlebin

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/archive.hpp"

// GNU tar framing both ways: the writer of the payload's entries and the reader that
// checks a payload's tar stream as GNU tar would list it.

namespace tamsel::cradlebin {

namespace {

// Offsets of the ustar/GNU header fields that we fill.
constexpr std::size_t NAME = 0, NAME_LEN = 100;
constexpr std::size_t MODE = 100, UID = 108, GID = 116, SIZE = 124, MTIME = 136, CHKSUM = 148;
constexpr std::size_t TYPEFLAG = 156, MAGIC = 257, PREFIX = 345, PREFIX_LEN = 155;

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

std::size_t TarWriter::padding(std::uint64_t size) { return round_up(size) - static_cast<std::size_t>(size); }

namespace {

void append_header(std::string& out, std::string_view name, std::uint64_t size, char type, std::string_view mode,
                   bool owner_zero) {
    std::array<char, TarWriter::block> h{};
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
    out.append(h.data(), h.size());
}

}  // namespace

std::string TarWriter::entry_header(std::string_view name, std::uint64_t size) {
    std::string out;
    if (name.size() > NAME_LEN) {
        std::string long_name(name);
        long_name.push_back('\0');
        append_header(out, LONG_LINK_NAME, long_name.size(), 'L', "0000644", false);
        out += long_name;
        out.append(padding(long_name.size()), '\0');
    }
    // Owner ids and names stay zero bytes: the archive says nothing about who built it.
    append_header(out, name, size, '0', "0000755", true);
    return out;
}

void TarWriter::append_file(std::string_view name, std::string_view content) {
    buffer_ += entry_header(name, content.size());
    buffer_.append(content);
    buffer_.append(padding(content.size()), '\0');
}

void TarWriter::finish() { buffer_.append(trailer_size, '\0'); }

// --- Reading a tar stream back ---------------------------------------------------------

namespace {

// POSIX ustar's magic; GNU tar reads the prefix field whenever the magic is this, whatever the version,
// and writes "ustar  " NUL itself, with no prefix field.
constexpr std::string_view POSIX_MAGIC("ustar\0", 6);
// A long name or pax header longer than this is taken as damage, not as a name.
constexpr std::uint64_t MAX_EXTENSION = std::uint64_t{1} << 20;
// An old GNU sparse header says at this byte that an extension block follows it, and each extension block
// says so at its own byte 504.
constexpr std::size_t SPARSE_EXTENDED = 482, EXTENSION_EXTENDED = 504;

// A numeric header field as GNU tar reads it: leading blanks, octal digits, then
// NULs or blanks; or, with the high bit of the first byte set, a base-256 number.
std::optional<std::uint64_t> header_number(const char* field, std::size_t width) {
    const auto* f = reinterpret_cast<const unsigned char*>(field);
    std::uint64_t value = 0;
    if ((f[0] & 0x80) != 0) {
        if ((f[0] & 0x40) != 0) return std::nullopt;  // negative
        value = f[0] & 0x3F;
        for (std::size_t i = 1; i < width; ++i) {
            if (value > (UINT64_MAX >> 8)) return std::nullopt;
            value = value << 8 | f[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < width && f[i] == ' ') ++i;
    const std::size_t first = i;
    for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (value > (UINT64_MAX >> 3)) return std::nullopt;
        value = value << 3 | (f[i] - '0');
    }
    if (i == first) return std::nullopt;
    for (; i < width; ++i) {
        if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
    }
    return value;
}

// Another numeric field of an entry's header as GNU tar reads it: one leading NUL skipped, then blanks,
// then octal digits ended by the field's end, a NUL or a blank; or base-256 after a first byte of 0x80
// (positive) or 0xFF (negative). A field of NULs reads as 0. Anything else, or a field of blanks only, is an
// error that fails tar's extraction. Values past 64 bits are taken as errors too.
std::optional<std::int64_t> tar_number(const char* field, std::size_t width) {
    const auto* f = reinterpret_cast<const unsigned char*>(field);
    const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t i = f[0] == '\0' ? 1 : 0;
    while (i < width && blank(f[i])) ++i;
    if (i == width) return std::nullopt;
    if (f[i] == 0x80 || f[i] == 0xFF) {
        std::int64_t value = f[i] == 0xFF ? -1 : 0;
        for (++i; i < width; ++i) {
            if (value > (INT64_MAX >> 8) || value < (INT64_MIN >> 8)) return std::nullopt;
            value = value * 256 + f[i];
        }
        return value;
    }
    std::int64_t value = 0;
    for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) value = value * 8 + (f[i] - '0');
    if (i < width && f[i] != '\0' && !blank(f[i])) return std::nullopt;
    return value;
}

std::string field_text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

bool all_zero(std::string_view data) {
    return std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; });
}

bool is_regular_type(char type) { return type == '0' || type == '\0' || type == '7'; }

// `tar x` writes links, devices, directories and FIFOs without reading past their header: what their size
// field covers is read as the next header. Every other entry, of a type it knows or not, is followed by
// its data.
bool has_no_data(char type) { return type >= '1' && type <= '6'; }

}  // namespace

std::expected<void, std::string> TarReader::feed(std::string_view data) {
    while (!data.empty()) {
        switch (state_) {
            case State::ended: {
                // GNU tar pads an archive with zeros to its record size; anything else would never be extracted.
                const auto stray = std::find_if(data.begin(), data.end(), [](char c) { return c != '\0'; });
                if (stray != data.end()) {
                    return std::unexpected(fmt::format("tar archive has data after its end blocks, at byte {}",
                                                       offset_ + static_cast<std::uint64_t>(stray - data.begin())));
                }
                offset_ += data.size();
                return {};
            }
            case State::content:
            case State::extension: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
                if (state_ == State::extension && extension_.size() < extension_size_) {
                    const auto want = static_cast<std::size_t>(extension_size_ - extension_.size());
                    extension_.append(data.substr(0, std::min(n, want)));
                }
                left_ -= n;
                offset_ += n;
                data.remove_prefix(n);
                if (left_ == 0) {
                    if (state_ == State::extension) {
                        if (auto r = extension_done(); !r) return r;
                    }
                    state_ = State::header;
                }
                break;
            }
            case State::header:
            case State::sparse_map:
            case State::zeros: {
                const std::size_t n = std::min(block_.size() - filled_, data.size());
                std::memcpy(block_.data() + filled_, data.data(), n);
                filled_ += n;
                offset_ += n;
                data.remove_prefix(n);
                if (filled_ < block_.size()) break;
                filled_ = 0;
                block_at_ = offset_ - block_.size();
                if (state_ == State::sparse_map) {
                    if (block_[EXTENSION_EXTENDED] == '\0') {
                        left_ = round_up(sparse_size_);
                        state_ = left_ == 0 ? State::header : State::content;
                    }
                    break;
                }
                const bool zero = all_zero(std::string_view(block_.data(), block_.size()));
                if (state_ == State::zeros) {
                    // GNU tar stops at a lone zero block: what follows it would never be extracted.
                    if (!zero) {
                        return std::unexpected(fmt::format("tar archive has data after a lone zero block at byte {}",
                                                           block_at_ - block_.size()));
                    }
                    state_ = State::ended;
                } else if (zero) {
                    state_ = State::zeros;
                } else if (auto r = read_header(); !r) {
                    return r;
                }
                break;
            }
        }
    }
    return {};
}

std::expected<void, std::string> TarReader::read_header() {
    const char* h = block_.data();
    // The sum of the header's bytes with the checksum field read as blanks; GNU tar
    // also takes the sum of signed bytes that some old writers stored.
    std::uint64_t sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < block_.size(); ++i) {
        const char c = i >= CHKSUM && i < CHKSUM + 8 ? ' ' : h[i];
        sum += static_cast<unsigned char>(c);
        signed_sum += static_cast<signed char>(c);
    }
    const auto stored = header_number(h + CHKSUM, 8);
    if (!stored || (*stored != sum && static_cast<std::int64_t>(*stored) != signed_sum)) {
        return std::unexpected(fmt::format("tar header at byte {} has a wrong checksum", block_at_));
    }
    const char type = h[TYPEFLAG];
    // GNU tar takes a hard link's size as 0 without reading the field.
    auto size = type == '1' ? std::optional<std::uint64_t>(0) : header_number(h + SIZE, 12);
    if (!size || *size > UINT64_MAX - TarWriter::block) {
        return std::unexpected(fmt::format("tar header at byte {} has an invalid size field", block_at_));
    }
    // 'X' is the pax header of old Solaris tar, which GNU tar reads as one.
    if (type == 'L' || type == 'x' || type == 'X' || type == 'g') {
        if (*size > MAX_EXTENSION) {
            return std::unexpected(
                fmt::format("tar header at byte {} announces a long name or pax header of {} bytes", block_at_, *size));
        }
        extension_type_ = type == 'X' ? 'x' : type;
        extension_at_ = block_at_;
        extension_size_ = *size;
        extension_.clear();
        left_ = round_up(*size);
        state_ = State::extension;
        return left_ == 0 ? extension_done() : std::expected<void, std::string>{};
    }
    if (type == 'K') {
        // A long link target names no entry of its own.
        left_ = round_up(*size);
        state_ = left_ == 0 ? State::header : State::content;
        return {};
    }
    // tar reads these of every entry, whatever its type, and its extraction fails on one it cannot read.
    struct Field {
        std::size_t at, width;
        const char* what;
        std::int64_t low, high;
    };
    constexpr std::int64_t ID_MAX = UINT32_MAX;
    std::int64_t mode = 0;
    for (const Field& f : {Field{MODE, 8, "mode", INT64_MIN, INT64_MAX}, Field{UID, 8, "uid", 0, ID_MAX},
                           Field{GID, 8, "gid", 0, ID_MAX}, Field{MTIME, 12, "mtime", INT64_MIN, INT64_MAX}}) {
        const auto n = tar_number(h + f.at, f.width);
        if (!n || *n < f.low || *n > f.high) {
            return std::unexpected(fmt::format("tar header at byte {} has an invalid {} field", block_at_, f.what));
        }
        if (f.at == MODE) mode = *n;
    }
    std::string name;
    if (long_name_) {
        name = std::move(*long_name_);
    } else {
        name = field_text(h + NAME, NAME_LEN);
        if (std::string_view(h + MAGIC, POSIX_MAGIC.size()) == POSIX_MAGIC) {
            const std::string prefix = field_text(h + PREFIX, PREFIX_LEN);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
    }
    // Global records first, then the entry's own, with a sparse file's real name over any path.
    for (const Pax* pax : {&global_, &local_}) {
        if (pax->path) name = *pax->path;
    }
    for (const Pax* pax : {&global_, &local_}) {
        if (pax->sparse_name) name = *pax->sparse_name;
        if (pax->size) size = pax->size;
    }
    const bool sparse = local_.sparse || global_.sparse;
    long_name_.reset();
    local_ = Pax{};
    Entry entry{std::move(name), type, *size, static_cast<std::uint32_t>(mode & 07777)};
    if (sparse) {
        entry.type = 'S';
    } else if (is_regular_type(type) && entry.name.ends_with('/')) {
        // As BSD tar has it, a file whose name ends in a slash is a directory.
        entry.type = '5';
    }
    if (has_no_data(entry.type)) entry.size = 0;
    ++entries_;
    if (on_entry_) {
        if (auto r = on_entry_(entry); !r) return r;
    }
    current_ = std::move(entry.name);
    left_ = round_up(entry.size);
    if (type == 'S' && h[SPARSE_EXTENDED] != '\0') {
        // An old GNU sparse file continues its map in extension blocks before its data.
        sparse_size_ = entry.size;
        state_ = State::sparse_map;
        return {};
    }
    state_ = left_ == 0 ? State::header : State::content;
    return {};
}

namespace {

// Whether GNU tar takes the value of a pax record it reads as a number; tar fails the archive on
// one it cannot. A time is an optional "-" and digits within 64 bits, whatever follows them (a
// fraction); an owner or group id only digits, within 32 bits. Other keys are not numbers.
bool pax_number_reads(std::string_view key, std::string_view value) {
    const bool time = key == "mtime" || key == "atime" || key == "ctime";
    if (!time && key != "uid" && key != "gid") return true;
    const bool negative = time && value.starts_with('-');
    if (negative) value.remove_prefix(1);
    const std::size_t digits = std::min(value.find_first_not_of("0123456789"), value.size());
    if (digits == 0 || (!time && digits != value.size())) return false;
    const std::uint64_t most = time ? (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1) : UINT32_MAX;
    std::uint64_t n = 0;
    for (const char c : value.substr(0, digits)) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (most - d) / 10) return false;
        n = n * 10 + d;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> TarReader::extension_done() {
    state_ = State::header;
    if (extension_type_ == 'L') {
        long_name_ = extension_.substr(0, std::min(extension_.size(), extension_.find('\0')));
        return {};
    }
    // A pax header's records replace those of the one before it, of its own kind ('x' or 'g').
    Pax& pax = extension_type_ == 'g' ? global_ : local_;
    pax = Pax{};
    // pax records: "<length> <key>=<value>\n", the length counting the whole record.
    const auto malformed = [&] {
        return std::unexpected(fmt::format("pax header at byte {} is malformed", extension_at_));
    };
    std::string_view rest = extension_;
    while (!rest.empty()) {
        std::size_t length = 0, i = 0;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 19; ++i) {
            length = length * 10 + static_cast<std::size_t>(rest[i] - '0');
        }
        if (i == 0 || i >= rest.size() || rest[i] != ' ' || length <= i + 1 || length > rest.size() ||
            rest[length - 1] != '\n') {
            return malformed();
        }
        const std::string_view record = rest.substr(i + 1, length - i - 2);
        rest.remove_prefix(length);
        const std::size_t eq = record.find('=');
        if (eq == std::string_view::npos) return malformed();
        const std::string_view key = record.substr(0, eq);
        // GNU tar reads a value as a C string: it ends at its first NUL.
        std::string_view value = record.substr(eq + 1);
        value = value.substr(0, value.find('\0'));
        if (key == "path") {
            pax.path = std::string(value);
        } else if (key == "size") {
            std::uint64_t n = 0;
            if (value.empty() || value.size() > 19) return malformed();
            for (char c : value) {
                if (c < '0' || c > '9') return malformed();
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            pax.size = n;
        } else if (!pax_number_reads(key, value)) {
            return std::unexpected(
                fmt::format("pax header at byte {} has an invalid {} record", extension_at_, base::lossy_utf8(key)));
        } else if (key.starts_with("GNU.sparse.")) {
            pax.sparse = true;
            if (key == "GNU.sparse.name") pax.sparse_name = std::string(value);
        }
    }
    return {};
}

std::expected<void, std::string> TarReader::finish() const {
    switch (state_) {
        case State::ended: return {};
        case State::zeros: return std::unexpected("tar archive ends after one zero block instead of two");
        case State::content:
            return std::unexpected(fmt::format("tar archive is cut short inside the content of {:?}", current_));
        case State::extension:
            return std::unexpected(
                fmt::format("tar archive is cut short inside the long name or pax header at byte {}", extension_at_));
        case State::sparse_map:
            // Inside, or before, one of the extension blocks of a sparse file's header.
            return std::unexpected(
                fmt::format("tar archive is cut short inside the header at byte {}", offset_ - filled_));
        case State::header: break;
    }
    if (filled_ != 0)
        return std::unexpected(fmt::format("tar archive is cut short inside the header at byte {}", offset_ - filled_));
    if (offset_ == 0) return std::unexpected("tar archive is empty");
    return std::unexpected("tar archive ends without its two zero blocks");
}

}  // namespace tamsel::cradlebin

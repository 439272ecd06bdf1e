#include "tamsel/cradlebin/archive.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

namespace {

// --- Joining independently compressed deflate streams ------------------------------------
//
// libdeflate compresses a whole buffer into a complete deflate stream, whose last
// block carries the BFINAL bit and ends somewhere inside its last byte. To compress
// the pieces of a large archive on several cores and still write one gzip member,
// each piece but the last is walked block by block to find where its final block
// starts and where it ends; the BFINAL bit is cleared and an empty stored block
// (three zero bits, padding, 00 00 FF FF) brings the stream to a byte boundary, so
// the next piece's stream can follow directly. Each piece loses only the 32 KiB
// window of the piece before it.

class BitReader {
public:
    BitReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // The next `n` bits (n <= 32), LSB first, zeros past the end.
    std::uint32_t peek(unsigned n) const {
        const std::size_t byte = pos_ / 8;
        std::uint64_t word = 0;
        if (byte + 8 <= size_) {
            std::memcpy(&word, data_ + byte, 8);
        } else {
            for (std::size_t i = 0; byte + i < size_ && i < 8; ++i) word |= std::uint64_t{data_[byte + i]} << (8 * i);
        }
        return static_cast<std::uint32_t>((word >> (pos_ % 8)) & ((std::uint64_t{1} << n) - 1));
    }
    std::uint32_t bits(unsigned n) {
        const std::uint32_t v = peek(n);
        pos_ += n;
        return v;
    }
    void skip(std::size_t n) { pos_ += n; }
    void align() { pos_ = (pos_ + 7) / 8 * 8; }
    std::size_t pos() const { return pos_; }
    bool overrun() const { return pos_ > size_ * 8; }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A canonical Huffman code as a table indexed by the next `max_len` bits.
class Huffman {
public:
    bool build(const std::uint8_t* lengths, std::size_t count) {
        unsigned per_length[16] = {};
        max_len_ = 1;
        for (std::size_t i = 0; i < count; ++i) {
            ++per_length[lengths[i]];
            if (lengths[i] > max_len_) max_len_ = lengths[i];
        }
        per_length[0] = 0;
        unsigned next[16] = {};
        unsigned code = 0;
        for (unsigned len = 1; len < 16; ++len) {
            code = (code + per_length[len - 1]) << 1;
            next[len] = code;
        }
        table_.assign(std::size_t{1} << max_len_, 0);
        for (std::size_t sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            const unsigned c = next[len]++;
            if (c >= (1u << len)) return false;  // over-subscribed
            unsigned reversed = 0;
            for (unsigned i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
            for (std::size_t at = reversed; at < table_.size(); at += std::size_t{1} << len) {
                table_[at] = static_cast<std::uint32_t>(sym << 4 | len);
            }
        }
        return true;
    }
    // The next symbol, or -1 for a code that is not in the table.
    int decode(BitReader& in) const {
        const std::uint32_t entry = table_[in.peek(max_len_)];
        if ((entry & 15) == 0) return -1;
        in.skip(entry & 15);
        return static_cast<int>(entry >> 4);
    }

private:
    std::vector<std::uint32_t> table_;
    unsigned max_len_ = 1;
};

constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

bool read_dynamic_tables(BitReader& in, Huffman& lit, Huffman& dist) {
    const unsigned nlit = in.bits(5) + 257, ndist = in.bits(5) + 1, nclen = in.bits(4) + 4;
    std::uint8_t clen[19] = {};
    for (unsigned i = 0; i < nclen; ++i) clen[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(in.bits(3));
    Huffman cl;
    if (!cl.build(clen, 19)) return false;
    std::uint8_t lengths[320] = {};
    unsigned n = 0;
    while (n < nlit + ndist) {
        const int sym = cl.decode(in);
        if (sym < 0 || in.overrun()) return false;
        if (sym < 16) {
            lengths[n++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        unsigned repeat;
        std::uint8_t value = 0;
        if (sym == 16) {
            if (n == 0) return false;
            value = lengths[n - 1];
            repeat = 3 + in.bits(2);
        } else if (sym == 17) {
            repeat = 3 + in.bits(3);
        } else {
            repeat = 11 + in.bits(7);
        }
        if (n + repeat > nlit + ndist) return false;
        while (repeat-- > 0) lengths[n++] = value;
    }
    return lit.build(lengths, nlit) && dist.build(lengths + nlit, ndist);
}

struct FinalBlock {
    std::size_t header_bit;  // where the final block's BFINAL bit is
    std::size_t end_bit;     // just past its end-of-block code (or stored bytes)
};

// Walks a complete deflate stream; empty when it is not one.
std::optional<FinalBlock> find_final_block(std::string_view stream) {
    BitReader in(reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
    Huffman fixed_lit, fixed_dist;
    {
        std::uint8_t l[288];
        std::fill(l, l + 144, 8);
        std::fill(l + 144, l + 256, 9);
        std::fill(l + 256, l + 280, 7);
        std::fill(l + 280, l + 288, 8);
        std::uint8_t d[32];
        std::fill(d, d + 32, 5);
        fixed_lit.build(l, 288);
        fixed_dist.build(d, 32);
    }
    Huffman dyn_lit, dyn_dist;
    for (;;) {
        const std::size_t header = in.pos();
        const bool last = in.bits(1) != 0;
        const unsigned type = in.bits(2);
        if (type == 0) {
            in.align();
            const std::uint32_t len = in.bits(16), nlen = in.bits(16);
            if ((len ^ 0xFFFFu) != nlen) return std::nullopt;
            in.skip(std::size_t{len} * 8);
        } else if (type == 1 || type == 2) {
            if (type == 2 && !read_dynamic_tables(in, dyn_lit, dyn_dist)) return std::nullopt;
            const Huffman& lit = type == 1 ? fixed_lit : dyn_lit;
            const Huffman& dist = type == 1 ? fixed_dist : dyn_dist;
            for (;;) {
                const int sym = lit.decode(in);
                if (sym < 0 || sym > 285 || in.overrun()) return std::nullopt;
                if (sym < 256) continue;
                if (sym == 256) break;
                in.skip(LENGTH_EXTRA[sym - 257]);
                const int d = dist.decode(in);
                if (d < 0 || d > 29) return std::nullopt;
                in.skip(d < 4 ? 0u : static_cast<unsigned>(d / 2 - 1));
            }
        } else {
            return std::nullopt;
        }
        if (in.overrun()) return std::nullopt;
        if (last) {
            if ((in.pos() + 7) / 8 != stream.size()) return std::nullopt;
            return FinalBlock{header, in.pos()};
        }
    }
}

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, FreeCompressor>;

// A complete raw deflate stream of `data` at level 9; empty optional when memory ran out.
std::optional<std::string> deflate_best(std::string_view data) {
    Compressor c(libdeflate_alloc_compressor(9));
    if (!c) return std::nullopt;
    std::string out;
    std::size_t written = 0;
    out.resize_and_overwrite(libdeflate_deflate_compress_bound(c.get(), data.size()), [&](char* p, std::size_t n) {
        written = libdeflate_deflate_compress(c.get(), data.data(), data.size(), p, n);
        return written;
    });
    if (written == 0) return std::nullopt;
    return out;
}

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

constexpr unsigned MAX_WORKERS = 8;

// The data as non-final stored blocks: always continuable. Only for a piece whose
// compressed stream we could not walk, which would be a fault of ours.
std::string stored_blocks(std::string_view data) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
        // BFINAL 0, BTYPE 00 and the padding to the byte boundary: one zero byte.
        const char header[5] = {0, static_cast<char>(n & 0xFF), static_cast<char>(n >> 8),
                                static_cast<char>(~n & 0xFF), static_cast<char>((~n >> 8) & 0xFF)};
        out.append(header, 5);
        out.append(data.substr(at, n));
    }
    return out;
}

// A piece as a raw deflate stream; all but the last made continuable.
std::optional<std::string> compress_piece(std::string_view data, bool last) {
    auto out = deflate_best(data);
    if (out && !last && !make_continuable(*out)) out = stored_blocks(data);
    return out;
}

std::unexpected<CradleBinError> out_of_memory() {
    return std::unexpected(CradleBinError::archive_creation(base::IoError::from_errno(ENOMEM)));
}

}  // namespace

bool make_continuable(std::string& stream) {
    const auto block = find_final_block(stream);
    if (!block) return false;
    auto* bytes = reinterpret_cast<unsigned char*>(stream.data());
    bytes[block->header_bit / 8] &= static_cast<unsigned char>(~(1u << (block->header_bit % 8)));
    const std::size_t end = block->end_bit;
    if (end % 8 != 0) bytes[end / 8] &= static_cast<unsigned char>((1u << (end % 8)) - 1);
    stream.resize((end + 3 + 7) / 8, '\0');
    stream.append("\x00\x00\xff\xff", 4);
    return true;
}

struct GzipStream::Impl {
    struct Job {
        std::string input;
        bool last = false;
        bool done = false;
        std::optional<std::string> output;
    };

    ByteSink sink;
    std::size_t piece_size;
    std::size_t max_in_flight = 2;
    std::string buffer;
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    bool header_written = false;
    bool broken = false;

    std::mutex mutex;
    std::condition_variable work_ready, job_done;
    std::deque<std::shared_ptr<Job>> queue;     // waiting for a worker
    std::deque<std::shared_ptr<Job>> in_order;  // submitted and not yet written
    bool stopping = false;
    std::vector<std::jthread> workers;  // last: joined before the rest goes

    void work() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            std::optional<std::string> out;
            try {
                out = compress_piece(job->input, job->last);
            } catch (const std::bad_alloc&) {
                out.reset();
            }
            {
                std::lock_guard lock(mutex);
                job->output = std::move(out);
                std::string().swap(job->input);
                job->done = true;
            }
            job_done.notify_all();
        }
    }

    Result<void> emit(std::string_view bytes) {
        if (!header_written) {
            header_written = true;
            // ID1 ID2, deflate, no flags, MTIME 0, XFL 2 (slowest, best), OS 255 (unknown).
            if (auto r = sink(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10)); !r) return r;
        }
        return sink(bytes);
    }

    // Writes finished pieces in order, waiting for them, until at most `keep` are left.
    Result<void> write_until(std::size_t keep) {
        for (;;) {
            std::shared_ptr<Job> front;
            {
                std::unique_lock lock(mutex);
                if (in_order.size() <= keep) return {};
                job_done.wait(lock, [&] { return in_order.front()->done; });
                front = std::move(in_order.front());
                in_order.pop_front();
            }
            if (!front->output) return out_of_memory();
            if (auto r = emit(*front->output); !r) return r;
        }
    }

    Result<void> submit(std::string piece, bool last) {
        if (auto r = write_until(max_in_flight - 1); !r) return r;
        auto job = std::make_shared<Job>();
        job->input = std::move(piece);
        job->last = last;
        if (workers.empty()) {
            // No thread could be started: the caller's thread does the work.
            job->output = compress_piece(job->input, last);
            job->done = true;
            std::lock_guard lock(mutex);
            in_order.push_back(std::move(job));
            return {};
        }
        {
            std::lock_guard lock(mutex);
            queue.push_back(job);
            in_order.push_back(std::move(job));
        }
        work_ready.notify_one();
        return {};
    }
};

GzipStream::GzipStream(ByteSink sink, unsigned workers, std::size_t piece_size) : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::move(sink);
    impl_->piece_size = std::max<std::size_t>(piece_size, 1);
    if (workers == 0) workers = std::min(available_cores(), MAX_WORKERS);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            impl_->workers.emplace_back([impl = impl_.get()] { impl->work(); });
        } catch (const std::system_error&) {
            break;  // fewer workers: the bytes come out the same
        }
    }
    impl_->max_in_flight = impl_->workers.size() + 2;
}

GzipStream::~GzipStream() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->work_ready.notify_all();
    impl_->workers.clear();
}

unsigned GzipStream::workers() const { return static_cast<unsigned>(impl_->workers.size()); }

Result<void> GzipStream::write(std::string_view data) {
    Impl& s = *impl_;
    if (s.broken) return std::unexpected(CradleBinError::archive_creation(base::IoError::other("stream broken")));
    s.crc = libdeflate_crc32(s.crc, data.data(), data.size());
    s.total += data.size();
    while (!data.empty()) {
        // A full piece goes out only once more data follows it, so the last piece is never empty.
        if (s.buffer.size() == s.piece_size) {
            std::string piece = std::move(s.buffer);
            s.buffer = std::string();
            if (auto r = s.submit(std::move(piece), false); !r) {
                s.broken = true;
                return r;
            }
        }
        if (s.buffer.capacity() < s.piece_size) s.buffer.reserve(s.piece_size);
        const std::size_t n = std::min(data.size(), s.piece_size - s.buffer.size());
        s.buffer.append(data.substr(0, n));
        data.remove_prefix(n);
    }
    return {};
}

Result<void> GzipStream::finish() {
    Impl& s = *impl_;
    if (s.broken) return std::unexpected(CradleBinError::archive_creation(base::IoError::other("stream broken")));
    s.broken = true;  // nothing more after this
    if (auto r = s.submit(std::move(s.buffer), true); !r) return r;
    if (auto r = s.write_until(0); !r) return r;
    std::string trailer;
    for (const std::uint32_t v : {s.crc, static_cast<std::uint32_t>(s.total)}) {
        for (int k = 0; k < 4; ++k) trailer.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    }
    return s.emit(trailer);
}

Result<std::string> gzip_best(std::string_view data, unsigned workers, std::size_t piece_size) {
    std::string out;
    GzipStream gz(
        [&](std::string_view bytes) -> Result<void> {
            out.append(bytes);
            return {};
        },
        workers, piece_size);
    if (auto r = gz.write(data); !r) return std::unexpected(r.error());
    if (auto r = gz.finish(); !r) return std::unexpected(r.error());
    return out;
}

// --- Reading a payload back ---------------------------------------------------------------

namespace {

// POSIX ustar's magic and version; GNU tar writes "ustar  " NUL and has no prefix field.
constexpr std::string_view POSIX_MAGIC("ustar\00000", 8);
// A long name or pax header longer than this is taken as damage, not as a name.
constexpr std::uint64_t MAX_EXTENSION = std::uint64_t{1} << 20;

std::unexpected<std::string> fault(std::string text) { return std::unexpected(std::move(text)); }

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

std::string field_text(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

bool all_zero(std::string_view data) {
    return std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; });
}

// Regular files, links, devices, directories and FIFOs; every type but a directory
// is followed by as many bytes as its size field says, as GNU tar skips them.
bool is_entry_type(char type) { return type == '\0' || (type >= '0' && type <= '7'); }

}  // namespace

CheckResult TarReader::feed(std::string_view data) {
    while (!data.empty()) {
        switch (state_) {
            case State::ended: {
                // GNU tar pads an archive with zeros to its record size; anything else would never be extracted.
                const auto stray = std::find_if(data.begin(), data.end(), [](char c) { return c != '\0'; });
                if (stray != data.end()) {
                    return fault(fmt::format("tar archive has data after its end blocks, at byte {}",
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
            case State::zeros: {
                const std::size_t n = std::min(block_.size() - filled_, data.size());
                std::memcpy(block_.data() + filled_, data.data(), n);
                filled_ += n;
                offset_ += n;
                data.remove_prefix(n);
                if (filled_ < block_.size()) break;
                filled_ = 0;
                block_at_ = offset_ - block_.size();
                const bool zero = all_zero(std::string_view(block_.data(), block_.size()));
                if (state_ == State::zeros) {
                    // GNU tar stops at a lone zero block: what follows it would never be extracted.
                    if (!zero) {
                        return fault(fmt::format("tar archive has data after a lone zero block at byte {}",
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

CheckResult TarReader::read_header() {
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
        return fault(fmt::format("tar header at byte {} has a wrong checksum", block_at_));
    }
    auto size = header_number(h + SIZE, 12);
    if (!size || *size > UINT64_MAX - TarWriter::block) {
        return fault(fmt::format("tar header at byte {} has an invalid size field", block_at_));
    }
    const char type = h[TYPEFLAG];
    if (type == 'L' || type == 'x') {
        if (*size > MAX_EXTENSION) {
            return fault(
                fmt::format("tar header at byte {} announces a long name or pax header of {} bytes", block_at_, *size));
        }
        extension_type_ = type;
        extension_at_ = block_at_;
        extension_size_ = *size;
        extension_.clear();
        left_ = round_up(*size);
        state_ = State::extension;
        return left_ == 0 ? extension_done() : CheckResult{};
    }
    if (type == 'K' || type == 'g') {
        // A long link target and global pax records name no entry of their own.
        left_ = round_up(*size);
        state_ = left_ == 0 ? State::header : State::content;
        return {};
    }
    if (!is_entry_type(type)) {
        return fault(
            fmt::format("tar header at byte {} has an entry type this reader does not know ({:?})", block_at_, type));
    }
    std::string name;
    if (next_name_) {
        name = std::move(*next_name_);
    } else {
        name = field_text(h + NAME, NAME_LEN);
        // POSIX ustar (magic "ustar" NUL, version "00") keeps the start of a long name in the prefix field.
        if (std::string_view(h + MAGIC, POSIX_MAGIC.size()) == POSIX_MAGIC) {
            const std::string prefix = field_text(h + PREFIX, PREFIX_LEN);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
    }
    if (next_size_) size = next_size_;
    next_name_.reset();
    next_size_.reset();
    ++entries_;
    if (on_entry_) on_entry_(Entry{name, type, *size});
    current_ = std::move(name);
    left_ = type == '5' ? 0 : round_up(*size);
    state_ = left_ == 0 ? State::header : State::content;
    return {};
}

CheckResult TarReader::extension_done() {
    state_ = State::header;
    if (extension_type_ == 'L') {
        next_name_ = extension_.substr(0, std::min(extension_.size(), extension_.find('\0')));
        return {};
    }
    // pax records: "<length> <key>=<value>\n", the length counting the whole record.
    const auto malformed = [&] { return fault(fmt::format("pax header at byte {} is malformed", extension_at_)); };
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
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            next_name_ = std::string(value);
        } else if (key == "size") {
            std::uint64_t n = 0;
            if (value.empty() || value.size() > 19) return malformed();
            for (char c : value) {
                if (c < '0' || c > '9') return malformed();
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            next_size_ = n;
        }
    }
    return {};
}

CheckResult TarReader::finish() const {
    switch (state_) {
        case State::ended: return {};
        case State::zeros: return fault("tar archive ends after one zero block instead of two");
        case State::content: return fault(fmt::format("tar archive is cut short inside the content of {:?}", current_));
        case State::extension:
            return fault(
                fmt::format("tar archive is cut short inside the long name or pax header at byte {}", extension_at_));
        case State::header: break;
    }
    if (filled_ != 0)
        return fault(fmt::format("tar archive is cut short inside the header at byte {}", offset_ - filled_));
    if (offset_ == 0) return fault("tar archive is empty");
    return fault("tar archive ends without its two zero blocks");
}

struct GunzipReader::Impl {
    static constexpr std::size_t OUT_SIZE = std::size_t{256} << 10;

    enum class State { member, between, zeros, failed };

    Sink sink;
    z_stream z{};
    bool initialized = false;
    State state = State::member;
    std::uint64_t members = 1;
    std::uint64_t consumed = 0;   // compressed bytes taken
    std::uint64_t member_at = 0;  // where the current member started
    std::uint64_t uncompressed = 0;
    std::unique_ptr<unsigned char[]> out{new unsigned char[OUT_SIZE]};

    CheckResult fail(std::string text) {
        state = State::failed;
        return fault(std::move(text));
    }

    CheckResult data_error() {
        const std::string_view msg = z.msg != nullptr ? z.msg : "invalid data";
        if (msg == "incorrect header check") {
            if (members == 1) return fail("Payload is not gzip data");
            return fail(fmt::format("trailing garbage after the gzip data, at payload byte {}", member_at));
        }
        if (msg == "incorrect data check") {
            return fail(fmt::format("gzip member {}: CRC-32 does not match the data", members));
        }
        if (msg == "incorrect length check") {
            return fail(fmt::format("gzip member {}: length in the trailer does not match the data", members));
        }
        return fail(fmt::format("gzip member {} is damaged: {}", members, msg));
    }
};

GunzipReader::GunzipReader(Sink sink) : impl_(std::make_unique<Impl>()) {
    impl_->sink = std::move(sink);
    // 16 + 15: a gzip wrapper only, with the largest window.
    impl_->initialized = inflateInit2(&impl_->z, 16 + MAX_WBITS) == Z_OK;
}

GunzipReader::~GunzipReader() {
    if (impl_->initialized) inflateEnd(&impl_->z);
}

std::uint64_t GunzipReader::members() const { return impl_->members; }
std::uint64_t GunzipReader::uncompressed() const { return impl_->uncompressed; }

CheckResult GunzipReader::feed(std::string_view data) {
    Impl& s = *impl_;
    if (!s.initialized) return s.fail("out of memory while decompressing the payload");
    while (!data.empty()) {
        switch (s.state) {
            case Impl::State::failed: return fault("gzip data already found damaged");
            case Impl::State::between:
                // gzip ignores zero bytes after the last member (tape padding); anything else starts a member.
                if (data.front() == '\0') {
                    s.state = Impl::State::zeros;
                } else {
                    inflateReset(&s.z);
                    ++s.members;
                    s.member_at = s.consumed;
                    s.state = Impl::State::member;
                }
                continue;
            case Impl::State::zeros: {
                const auto stray = std::find_if(data.begin(), data.end(), [](char c) { return c != '\0'; });
                if (stray != data.end()) {
                    return s.fail(fmt::format("trailing garbage after the gzip data, at payload byte {}",
                                              s.consumed + static_cast<std::uint64_t>(stray - data.begin())));
                }
                s.consumed += data.size();
                return {};
            }
            case Impl::State::member: break;
        }
        const auto avail = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT_MAX));
        s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        s.z.avail_in = avail;
        s.z.next_out = s.out.get();
        s.z.avail_out = static_cast<uInt>(Impl::OUT_SIZE);
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        const std::size_t used = avail - s.z.avail_in;
        const std::size_t produced = Impl::OUT_SIZE - s.z.avail_out;
        data.remove_prefix(used);
        s.consumed += used;
        if (produced > 0) {
            s.uncompressed += produced;
            s.sink(std::string_view(reinterpret_cast<const char*>(s.out.get()), produced));
        }
        switch (rc) {
            case Z_OK: break;
            case Z_STREAM_END: s.state = Impl::State::between; break;
            case Z_BUF_ERROR:
                // No progress was possible with input and room for output: never expected, but never a loop.
                if (used == 0 && produced == 0) return s.fail(fmt::format("gzip member {} is damaged", s.members));
                break;
            case Z_MEM_ERROR: return s.fail("out of memory while decompressing the payload");
            default: return s.data_error();
        }
    }
    return {};
}

CheckResult GunzipReader::finish() {
    Impl& s = *impl_;
    switch (s.state) {
        case Impl::State::failed: return fault("gzip data already found damaged");
        case Impl::State::member:
            if (s.consumed == 0) return fault("Payload is empty");
            return fault(fmt::format("gzip data is cut short inside member {}", s.members));
        case Impl::State::between:
        case Impl::State::zeros: return {};
    }
    return {};
}

}  // namespace tamsel::cradlebin

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <libdeflate.h>

#include "tamsel/base/pool.hpp"
#include "tamsel/cradlebin/archive.hpp"
#include "tamsel/cradlebin/format.hpp"

// The gzip stream that compresses pieces on a pool of workers and joins them into one
// member. The reader is in gunzip.cpp.

namespace tamsel::cradlebin {

namespace {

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

// Where a marker line is cut: between "__EMBEDDED" and "_PAYLOAD__". What a cut puts there starts
// with a stored block's 0x00 or 0x01, which ends the first half's line, and is at most five bytes,
// too few to make the second half a whole marker again.
constexpr std::size_t MARKER_CUT = 10;

std::vector<std::size_t> cuts_for(const std::vector<std::size_t>& lines) {
    std::vector<std::size_t> cuts;
    cuts.reserve(lines.size());
    for (const std::size_t at : lines) cuts.push_back(at + MARKER_CUT);
    return cuts;
}

// The data as stored blocks, holding no marker line by their make: a block is at most 32767 bytes,
// so the byte before its data (NLEN's high byte) is 0x80 or more; each block after the first starts
// with a 0x00; each marker line of the data is cut. No line of marker text then crosses a header,
// and none is left inside a block. They end with an empty stored block (continuable, and the 0xFF
// that ends every piece but the last) or, for the last piece, an empty final block of fixed codes,
// so their end does not run into what follows either. For a piece whose compressed stream we could
// not walk, which would be a fault of ours, and as the last resort against a marker line.
std::string stored_blocks(std::string_view data, bool last) {
    constexpr std::size_t MAX_BLOCK = 0x7FFF;
    const std::vector<std::size_t> cuts = cuts_for(marker_lines(data));
    std::string out;
    out.reserve(data.size() + 5 * (data.size() / MAX_BLOCK + cuts.size() + 2));
    auto cut = cuts.begin();
    for (std::size_t at = 0; at < data.size();) {
        std::size_t to = std::min(data.size(), at + MAX_BLOCK);
        if (cut != cuts.end() && *cut <= to) to = *cut++;
        const std::size_t n = to - at;
        // BFINAL 0, BTYPE 00 and the padding to the byte boundary: one zero byte.
        const char header[5] = {0, static_cast<char>(n & 0xFF), static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
                                static_cast<char>((~n >> 8) & 0xFF)};
        out.append(header, 5);
        out.append(data.substr(at, n));
        at = to;
    }
    if (last) {
        out.append("\x03\x00", 2);  // BFINAL 1, BTYPE 01, end of block
    } else {
        out.append("\x00\x00\x00\xff\xff", 5);
    }
    return out;
}

// The data compressed in `parts` apart and joined: other block boundaries, other bits.
std::optional<std::string> compressed_in_parts(std::string_view data, std::size_t parts, bool last) {
    std::string out;
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t from = data.size() * i / parts, to = data.size() * (i + 1) / parts;
        const std::string_view part = data.substr(from, to - from);
        auto stream = deflate_best(part);
        if (!stream) return std::nullopt;
        if (!(last && i + 1 == parts) && !make_continuable(*stream)) *stream = stored_blocks(part, false);
        out += *stream;
    }
    return out;
}

// The input before a piece that is compressed with it and then left out of its stream (see
// strip_primer), so that a piece's first matches find most of what they would in one stream.
// Without it each piece starts with an empty window, a loss that grows as pieces get smaller and is
// largest where the input repeats itself at a distance. Half of deflate's window: it is compressed
// with every piece, and the whole of it cost 5 % more time at 512 KiB pieces for 0.05 % of payload.
constexpr std::size_t PRIMER_SIZE = std::size_t{16} << 10;

// The piece on its own, for a primed stream we could not walk, which would be a fault of ours.
std::optional<std::string> compress_alone(std::string_view data, StreamEnd end) {
    auto out = deflate_best(data);
    if (out && end == StreamEnd::continued && !make_continuable(*out)) out = stored_blocks(data, false);
    return out;
}

// A piece as the bytes it puts in the file: all but the last made continuable. `input` is the
// piece's primer, `primer` bytes, then its data.
std::optional<std::string> compress_piece(std::string_view input, std::size_t primer,
                                          std::optional<std::string_view> trailer) {
    auto out = deflate_best(input);
    if (!out) return std::nullopt;
    const std::string_view data = input.substr(primer);
    const StreamEnd end = trailer ? StreamEnd::last : StreamEnd::continued;
    if (primer > 0) {
        // A string of its own size, as it may wait behind slower pieces.
        auto stripped = strip_primer(*out, primer, data, end);
        if (!stripped) stripped = compress_alone(data, end);
        if (!stripped) return std::nullopt;
        out = std::move(stripped);
    } else if (end == StreamEnd::continued && !make_continuable(*out)) {
        out = stored_blocks(data, false);
    }
    return without_marker_lines(std::move(*out), data, trailer);
}

std::unexpected<CradleBinError> out_of_memory() {
    return std::unexpected(CradleBinError::archive_creation(base::IoError::from_errno(ENOMEM)));
}

}  // namespace

std::string without_marker_lines(std::string stream, std::string_view data, std::optional<std::string_view> trailer) {
    const bool last = trailer.has_value();
    const AtEnd at_end = last ? AtEnd::file : AtEnd::more;
    // The bytes of `s` when they hold no marker line as they are, or once its stored blocks are cut.
    const auto clear = [&](std::string s) -> std::optional<std::string> {
        if (last) s.append(*trailer);
        const auto lines = marker_lines(s, at_end);
        if (lines.empty()) return s;
        if (last) s.resize(s.size() - trailer->size());
        if (!split_stored_blocks(s, cuts_for(lines))) return std::nullopt;
        if (last) s.append(*trailer);
        if (!marker_lines(s, at_end).empty()) return std::nullopt;
        return s;
    };
    if (auto bytes = clear(std::move(stream))) return std::move(*bytes);
    // The line is in Huffman-coded bits, or the cut made another: never seen, but possible.
    for (std::size_t parts = 2; parts <= 8 && parts <= data.size(); ++parts) {
        if (auto again = compressed_in_parts(data, parts, last)) {
            if (auto bytes = clear(std::move(*again))) return std::move(*bytes);
        }
    }
    std::string stored = stored_blocks(data, last);
    if (last) stored.append(*trailer);
    return stored;
}

struct GzipStream::Impl {
    Impl(ByteSink out, unsigned workers, std::size_t piece)
        : sink(std::move(out)),
          piece_size(std::max<std::size_t>(piece, 1)),
          pool(workers, base::Order::finished),
          max_unfinished(pool.threads() + 2),
          max_waiting(2 * pool.threads() + 2) {}

    ByteSink sink;
    std::size_t piece_size;
    std::string buffer;      // the primer, then the piece being filled
    std::size_t primed = 0;  // bytes of primer at its front
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    bool header_written = false;
    bool broken = false;
    // Each job compresses one piece; results come back as they finish and are written in the order
    // the pieces were cut. Fewer workers than asked for give the same bytes.
    base::JobPool<std::optional<std::string>> pool;
    // Pieces submitted and not taken back: their input is what is held, so two more than there are
    // workers, and a worker that is done finds the next piece ready.
    std::size_t max_unfinished;
    // Pieces compressed and waiting for one cut before them that takes longer: they hold only their
    // compressed bytes, so there may be more of them, and the workers go on past a slow piece instead
    // of waiting for it.
    std::size_t max_waiting;
    std::map<std::size_t, std::string> waiting;
    std::size_t written = 0;  // pieces written

    Result<void> emit(std::string_view bytes) {
        if (!header_written) {
            header_written = true;
            // ID1 ID2, deflate, no flags, MTIME 0, XFL 2 (slowest, best), OS 255 (unknown).
            if (auto r = sink(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10)); !r) return r;
        }
        return sink(bytes);
    }

    // Takes the next piece to finish, waiting for it, and writes what can be written in order.
    // Only while a piece is pending, as one is whenever one waits: the one it waits for.
    Result<void> take_one() {
        auto [index, output] = pool.take();
        if (!output) return out_of_memory();
        waiting.emplace(index, std::move(*output));
        for (auto next = waiting.begin(); next != waiting.end() && next->first == written; next = waiting.begin()) {
            if (auto r = emit(next->second); !r) return r;
            waiting.erase(next);
            ++written;
        }
        return {};
    }

    // `piece`: its primer, `primer` bytes, then its data. `trailer`: the gzip trailer, given with the
    // last piece, whose bytes it ends.
    Result<void> submit(std::string piece, std::size_t primer, std::optional<std::string> trailer = std::nullopt) {
        while (pool.pending() >= max_unfinished || waiting.size() >= max_waiting) {
            if (auto r = take_one(); !r) return r;
        }
        pool.submit([piece = std::move(piece), primer,
                     trailer = std::move(trailer)](std::stop_token) -> std::optional<std::string> {
            try {
                return compress_piece(piece, primer, trailer);
            } catch (const std::bad_alloc&) {
                return std::nullopt;
            }
        });
        return {};
    }

    Result<void> write_all() {
        while (pool.pending() > 0) {
            if (auto r = take_one(); !r) return r;
        }
        return {};
    }
};

GzipStream::GzipStream(ByteSink sink, unsigned workers, std::size_t piece_size)
    : impl_(std::make_unique<Impl>(std::move(sink), workers != 0 ? workers : base::available_cores(), piece_size)) {}

GzipStream::~GzipStream() = default;

unsigned GzipStream::workers() const { return static_cast<unsigned>(impl_->pool.threads()); }

std::uint64_t GzipStream::input_held() const { return std::uint64_t{impl_->max_unfinished} * impl_->piece_size; }

Result<void> GzipStream::write(std::string_view data) {
    Impl& s = *impl_;
    if (s.broken) return std::unexpected(CradleBinError::archive_creation(base::IoError::other("stream broken")));
    s.crc = libdeflate_crc32(s.crc, data.data(), data.size());
    s.total += data.size();
    while (!data.empty()) {
        // A full piece goes out only once more data follows it, so the last piece is never empty.
        if (s.buffer.size() - s.primed == s.piece_size) {
            // The next piece is compressed after the input just before it.
            const std::size_t primer = std::min(PRIMER_SIZE, s.buffer.size());
            std::string next;
            next.reserve(PRIMER_SIZE + s.piece_size);
            next.append(s.buffer, s.buffer.size() - primer, primer);
            if (auto r = s.submit(std::exchange(s.buffer, std::move(next)), s.primed); !r) {
                s.broken = true;
                return r;
            }
            s.primed = primer;
        }
        if (s.buffer.capacity() < PRIMER_SIZE + s.piece_size) s.buffer.reserve(PRIMER_SIZE + s.piece_size);
        const std::size_t n = std::min(data.size(), s.piece_size - (s.buffer.size() - s.primed));
        s.buffer.append(data.substr(0, n));
        data.remove_prefix(n);
    }
    return {};
}

Result<void> GzipStream::finish() {
    Impl& s = *impl_;
    if (s.broken) return std::unexpected(CradleBinError::archive_creation(base::IoError::other("stream broken")));
    s.broken = true;  // nothing more after this
    // The trailer goes with the last piece: its bytes and the trailer's end the file together.
    std::string trailer;
    for (const std::uint32_t v : {s.crc, static_cast<std::uint32_t>(s.total)}) {
        for (int k = 0; k < 4; ++k) trailer.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    }
    if (auto r = s.submit(std::move(s.buffer), s.primed, std::move(trailer)); !r) return r;
    return s.write_all();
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

}  // namespace tamsel::cradlebin

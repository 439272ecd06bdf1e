#pragma once
// The payload archive of a cradleBin: GNU tar framing, compressed as one gzip
// member at level 9 by a stream that works on several cores, and the streaming
// readers that check a payload without holding it.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/cradlebin/error.hpp"

namespace tamsel::cradlebin {

// GNU tar framing. Every entry is a regular file with mode 0755, modification time 0
// and empty owner fields; names over 100 bytes go into a GNU long-name entry in front
// of the file's own header.
class TarWriter {
public:
    static constexpr std::size_t block = 512;

    // Bytes a file entry of this name and size takes, long-name entry included.
    static std::size_t entry_size(std::string_view name, std::uint64_t size);
    // Bytes of the two zero blocks that end an archive.
    static constexpr std::size_t trailer_size = 2 * block;
    // What goes in front of a file's content: its header, after a long-name entry if needed.
    static std::string entry_header(std::string_view name, std::uint64_t size);
    // Zero bytes that bring a content of this size to a block boundary.
    static std::size_t padding(std::uint64_t size);

    // An archive in one growing buffer (for small archives and tests).
    void reserve(std::size_t bytes) { buffer_.reserve(bytes); }
    void append_file(std::string_view name, std::string_view content);
    // Two zero blocks; the archive is complete after this.
    void finish();

    const std::string& bytes() const { return buffer_; }
    std::string take() { return std::move(buffer_); }

private:
    std::string buffer_;
};

// Where compressed bytes go, in order; called on the thread that feeds the stream.
using ByteSink = std::function<Result<void>(std::string_view)>;

// One gzip member, written as a stream: deflate level 9, a header with no name or comment, MTIME 0,
// XFL 2, OS 255. The input is cut into pieces of a fixed size, whatever the number of workers; each
// piece is compressed on its own by a pool of workers, after the 16 KiB of input before it so that
// its first matches find most of what they would in one stream, and the pieces are joined into one
// deflate stream in order (see deflate_join.cpp). So the same input gives the same bytes on any
// machine. At most workers + 2 pieces are held at once, and behind a slow piece the compressed bytes
// of at most 2 x workers + 2 that come after it. No line of what it writes is exactly the payload
// marker, which the installer looks for in the whole file: each piece is checked after compressing
// and, where its bytes would hold one, encoded another way (see without_marker_lines).
class GzipStream {
public:
    // Small enough that the slow pieces near the end of an input are spread over many cores instead of
    // leaving most of them idle, and that a piece per core is little memory; large enough that the
    // primer each piece is compressed after costs little time.
    static constexpr std::size_t DEFAULT_PIECE_SIZE = std::size_t{512} << 10;

    // `workers`: 0 for one per available core.
    explicit GzipStream(ByteSink sink, unsigned workers = 0, std::size_t piece_size = DEFAULT_PIECE_SIZE);
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    ~GzipStream();

    Result<void> write(std::string_view data);
    // The last piece and the trailer. Nothing may be written after it.
    Result<void> finish();

    unsigned workers() const;
    // How much input the stream takes in before a write waits for a worker: a piece for each and those
    // queued behind them.
    std::uint64_t input_held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole of `data` as one gzip member, as GzipStream writes it.
Result<std::string> gzip_best(std::string_view data, unsigned workers = 0,
                              std::size_t piece_size = GzipStream::DEFAULT_PIECE_SIZE);

// Makes a complete raw deflate stream continuable: its final block's BFINAL bit is
// cleared and an empty stored block brings it to a byte boundary, so another
// stream can follow it. False (and `stream` unchanged) when it is not a complete stream.
bool make_continuable(std::string& stream);

// How a piece's deflate stream ends: with the final block, or continuable by the next piece's.
enum class StreamEnd { last, continued };

// A complete raw deflate stream of `primer` bytes followed by `data`, made into one of `data` alone
// that follows a stream whose output ends with those bytes: what encodes them is left out (a match
// that runs on into `data` leaves its bytes there to a stored block in front), and what is kept may
// reach back into them, as the decoder holds them in its window. So a piece compressed after the
// bytes before it keeps the matches that reach them. It ends as `end` says: with its final block in
// its last byte, or continuable as make_continuable leaves a stream. Empty when `stream` cannot be
// walked or holds nothing of `data`.
std::optional<std::string> strip_primer(std::string_view stream, std::size_t primer, std::string_view data,
                                        StreamEnd end);

// Cuts the stored blocks of a complete or continued deflate stream at these byte offsets, each
// strictly inside a stored block's data: the block ends there and a new stored block (a 0x00 or,
// for the parts of a final block, the last one 0x01, then LEN and NLEN) carries on with the rest.
// False (and `stream` unchanged) when the stream cannot be walked or a cut is not inside stored data.
bool split_stored_blocks(std::string& stream, std::vector<std::size_t> cuts);

// The bytes one piece puts in the file: its deflate stream `stream` of `data` and, for the last
// piece (whose bytes end the file), the gzip `trailer`. When they would hold a line that is exactly
// the payload marker, the data is encoded another way that holds none: the stored blocks cut inside
// the marker, else compressed again in parts, else stored in blocks laid out so that none can arise.
// A piece is judged on its own: the gzip header and every piece but the last end with 0xFF (an
// empty stored block's NLEN), which is no part of a marker line, so no such line runs between pieces.
std::string without_marker_lines(std::string stream, std::string_view data,
                                 std::optional<std::string_view> trailer = std::nullopt);

// Reads a tar stream fed in pieces of any size, as GNU tar 1.34 extracts it (`tar x`, what the
// installer runs): every header's checksum and size field, every entry's content and padding, and the
// end: two zero blocks and nothing after them but zeros. An entry's name is, in tar's order, a pax
// GNU.sparse.name, a pax path (of its own pax header, then of the last global one), a GNU long name, or
// the ustar prefix and name field. Its data is what `tar x` reads after the header: none for links,
// devices, FIFOs and directories whatever their size field says; for the rest the pax size (its own,
// then the global one) or the size field. Holds one header, one long name and two sets of pax records
// at a time, so memory does not grow with the archive. A fault is a sentence for the user; the reader
// stops at the first.
class TarReader {
public:
    struct Entry {
        std::string name;
        // What tar extracts it as: the header's typeflag, but '5' for a regular file whose name ends in
        // "/" and 'S' for a file with pax sparse records.
        char type;
        std::uint64_t size;  // of its data, padding aside
        std::uint32_t mode;  // its permission bits, 07777 at most
    };
    // Called for each entry once its header is read, before its content; its fault stops the reader.
    using EntrySink = std::function<std::expected<void, std::string>(const Entry&)>;

    explicit TarReader(EntrySink on_entry) : on_entry_(std::move(on_entry)) {}
    std::expected<void, std::string> feed(std::string_view data);
    // The stream has ended: fails unless it ended after the two zero blocks.
    std::expected<void, std::string> finish() const;
    std::uint64_t entries() const { return entries_; }

private:
    enum class State { header, sparse_map, content, extension, zeros, ended };
    // What pax records say of the entries they apply to.
    struct Pax {
        std::optional<std::string> path, sparse_name;
        std::optional<std::uint64_t> size;
        bool sparse = false;  // any GNU.sparse record
    };
    std::expected<void, std::string> read_header();
    std::expected<void, std::string> extension_done();

    EntrySink on_entry_;
    State state_ = State::header;
    std::array<char, TarWriter::block> block_{};
    std::size_t filled_ = 0;
    std::uint64_t offset_ = 0;    // bytes of the stream read so far
    std::uint64_t block_at_ = 0;  // where the last whole block started
    std::uint64_t left_ = 0;      // content and padding of the current entry still to come
    std::uint64_t entries_ = 0;
    char extension_type_ = 0;  // 'L', 'x' or 'g' while one is read
    std::uint64_t extension_at_ = 0;
    std::uint64_t extension_size_ = 0;
    std::string extension_;  // its content
    std::optional<std::string> long_name_;
    Pax local_;                      // of the next entry
    Pax global_;                     // of every entry after the last global header
    std::uint64_t sparse_size_ = 0;  // content of an old GNU sparse file, after its extension blocks
    std::string current_;            // the entry whose content is being read, for messages
};

// Reads a gzip stream fed in pieces of any size, as `gzip -t` does: one member or
// more, each member's CRC-32 and length checked, nothing after the last but zero
// bytes. The uncompressed bytes go to `sink` as they come. A fault is a sentence for the
// user; the reader stops at the first.
class GunzipReader {
public:
    using Sink = std::function<void(std::string_view)>;

    explicit GunzipReader(Sink sink);
    GunzipReader(const GunzipReader&) = delete;
    GunzipReader& operator=(const GunzipReader&) = delete;
    ~GunzipReader();

    std::expected<void, std::string> feed(std::string_view data);
    // The stream has ended: fails if it stopped inside a member or garbage followed the last one.
    std::expected<void, std::string> finish();
    std::uint64_t members() const;
    std::uint64_t uncompressed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel::cradlebin

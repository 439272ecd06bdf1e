#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "tamsel/cradlebin/archive.hpp"

// Joining independently compressed deflate streams.
//
// libdeflate compresses a whole buffer into a complete deflate stream, whose last
// block carries the BFINAL bit and ends somewhere inside its last byte. To compress
// the pieces of a large archive on several cores and still write one gzip member,
// each piece but the last is walked block by block to find where its final block
// starts and where it ends; the BFINAL bit is cleared and an empty stored block
// (three zero bits, padding, 00 00 FF FF) brings the stream to a byte boundary, so
// the next piece's stream can follow directly. So that a piece does not start with an
// empty window, it is compressed after the input before it, and what encodes that is
// left out of its stream again (strip_primer). The walk needs a Huffman
// decoder of its own: it decodes the symbols only to step over them (up to a cut, to
// count the bytes they stand for) and produces no output.
//
// The same walk finds a stream's stored blocks, so that one can be cut in two where its raw
// bytes would put the payload marker line in the file.

namespace tamsel::cradlebin {

namespace {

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

constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What a code's symbols are to the walk: the alphabet decides their extra bits and which end a block.
enum class Alphabet { code_lengths, literal_length, distance };

// A canonical Huffman code as tables indexed by the next bits: a first table of at most FIRST_BITS
// bits, small enough to stay in the L1 cache, and behind it one table per prefix of the longer codes.
// Each entry says how many bits its symbol takes with its extra bits, so that the walk steps over a
// literal or a whole match in one lookup each for its length and its distance.
class Huffman {
public:
    enum Kind : std::uint32_t { symbol, length, end_of_block, invalid, second_table };

    // The entry for the bits at the reader, or one of kind `invalid` for a code not in the table.
    std::uint32_t lookup(const BitReader& in) const {
        const std::uint32_t e = table_[in.peek(first_bits_)];
        if (kind(e) != second_table) [[likely]]
            return e;
        return table_[offset(e) + (in.peek(first_bits_ + bits(e)) >> first_bits_)];
    }
    static Kind kind(std::uint32_t e) { return static_cast<Kind>((e >> 5) & 7); }
    // Bits the symbol takes with its extra bits; for a second table, the bits that index it.
    static unsigned bits(std::uint32_t e) { return e & 31; }
    static unsigned value(std::uint32_t e) { return (e >> 8) & 0x3FF; }
    // Bits of the code alone, its extra bits aside.
    static unsigned code_bits(std::uint32_t e) { return (e >> 18) & 15; }

    bool build(const std::uint8_t* lengths, std::size_t count, Alphabet alphabet) {
        constexpr unsigned FIRST_BITS = 10;
        unsigned per_length[16] = {};
        unsigned max_len = 1;
        for (std::size_t i = 0; i < count; ++i) {
            ++per_length[lengths[i]];
            max_len = std::max<unsigned>(max_len, lengths[i]);
        }
        per_length[0] = 0;
        unsigned next[16] = {};
        unsigned code = 0;
        for (unsigned len = 1; len < 16; ++len) {
            code = (code + per_length[len - 1]) << 1;
            next[len] = code;
        }
        first_bits_ = std::min(max_len, FIRST_BITS);
        table_.assign(std::size_t{1} << first_bits_, entry(invalid, 0, 0));
        // Codes by their bits as read (reversed), the symbol with its length.
        struct Code {
            unsigned reversed, len, sym;
        };
        std::vector<Code> codes;
        codes.reserve(count);
        for (std::size_t sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            const unsigned c = next[len]++;
            if (c >= (1u << len)) return false;  // over-subscribed
            unsigned reversed = 0;
            for (unsigned i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
            codes.push_back({reversed, len, static_cast<unsigned>(sym)});
        }
        const unsigned first_mask = (1u << first_bits_) - 1;
        // The second tables: one per first-table index that longer codes start with, as long as the
        // longest of them needs.
        for (const Code& c : codes) {
            if (c.len <= first_bits_) continue;
            std::uint32_t& head = table_[c.reversed & first_mask];
            const unsigned wanted = c.len - first_bits_;
            if (kind(head) != second_table || bits(head) < wanted) head = entry(second_table, wanted, 0);
        }
        for (std::size_t at = 0; at <= first_mask; ++at) {
            const std::uint32_t head = table_[at];
            if (kind(head) != second_table) continue;
            const std::size_t where = table_.size();
            if (where >= (std::size_t{1} << 14)) return false;  // more than its offset field holds
            table_.resize(where + (std::size_t{1} << bits(head)), entry(invalid, 0, 0));
            table_[at] = head | static_cast<std::uint32_t>(where << 18);
        }
        for (const Code& c : codes) {
            const std::uint32_t e = symbol_entry(c.sym, c.len, alphabet);
            if (c.len <= first_bits_) {
                for (std::size_t at = c.reversed; at <= first_mask; at += std::size_t{1} << c.len) table_[at] = e;
                continue;
            }
            const std::uint32_t head = table_[c.reversed & first_mask];
            const std::size_t size = std::size_t{1} << bits(head);
            for (std::size_t at = c.reversed >> first_bits_; at < size; at += std::size_t{1} << (c.len - first_bits_)) {
                table_[offset(head) + at] = e;
            }
        }
        return true;
    }

private:
    static std::uint32_t entry(Kind k, unsigned bits, unsigned value, unsigned code_bits = 0) {
        return static_cast<std::uint32_t>(bits) | static_cast<std::uint32_t>(k) << 5 |
               static_cast<std::uint32_t>(value) << 8 | static_cast<std::uint32_t>(code_bits) << 18;
    }
    static std::size_t offset(std::uint32_t e) { return e >> 18; }
    static std::uint32_t symbol_entry(unsigned sym, unsigned len, Alphabet alphabet) {
        switch (alphabet) {
            case Alphabet::code_lengths: return entry(symbol, len, sym, len);
            case Alphabet::literal_length:
                if (sym < 256) return entry(symbol, len, sym, len);
                if (sym == 256) return entry(end_of_block, len, sym, len);
                if (sym > 285) return entry(invalid, 0, sym);
                return entry(length, len + LENGTH_EXTRA[sym - 257], sym, len);
            case Alphabet::distance:
                if (sym > 29) return entry(invalid, 0, sym);
                return entry(symbol, len + (sym < 4 ? 0u : sym / 2 - 1), sym, len);
        }
        return entry(invalid, 0, sym);
    }

    std::vector<std::uint32_t> table_;
    unsigned first_bits_ = 1;
};

bool read_dynamic_tables(BitReader& in, Huffman& lit, Huffman& dist) {
    const unsigned nlit = in.bits(5) + 257, ndist = in.bits(5) + 1, nclen = in.bits(4) + 4;
    std::uint8_t clen[19] = {};
    for (unsigned i = 0; i < nclen; ++i) clen[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(in.bits(3));
    Huffman cl;
    if (!cl.build(clen, 19, Alphabet::code_lengths)) return false;
    std::uint8_t lengths[320] = {};
    unsigned n = 0;
    while (n < nlit + ndist) {
        const std::uint32_t e = cl.lookup(in);
        if (Huffman::kind(e) != Huffman::symbol) return false;
        in.skip(Huffman::bits(e));
        if (in.overrun()) return false;
        const unsigned sym = Huffman::value(e);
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
    return lit.build(lengths, nlit, Alphabet::literal_length) && dist.build(lengths + nlit, ndist, Alphabet::distance);
}

struct Block {
    std::size_t header_bit;  // where its BFINAL bit is
    bool last;
    bool stored = false;
    std::size_t stored_at = 0;    // a stored block's data: its first byte
    std::size_t stored_size = 0;  // and its length
    std::size_t end_bit = 0;      // just past its end-of-block code (or stored bytes)
};

// Where a stream is cut to leave out what encodes its first output bytes (see strip_primer).
struct Cut {
    bool made = false;
    std::size_t block = 0;                   // the block it falls in
    std::size_t head_from = 0, head_to = 0;  // that block's header, when it is Huffman-coded
    std::size_t resume_bit = 0;              // where the rest of that block starts
    std::size_t stored = 0;                  // bytes of output past the cut that the rest of it lacks
};

// Steps over the symbols of a Huffman-coded block up to and past its end-of-block code.
// Whether a symbol is a literal or a length is as good as random, so it is not branched on: the
// bits after every symbol are looked up as a distance, and skipped only after a length.
bool skip_symbols(BitReader& in, const Huffman& lit, const Huffman& dist) {
    for (;;) {
        const std::uint32_t e = lit.lookup(in);
        const auto kind = Huffman::kind(e);
        in.skip(Huffman::bits(e));
        if (kind > Huffman::length) [[unlikely]] {
            return kind == Huffman::end_of_block;
        }
        const std::uint32_t d = dist.lookup(in);
        const bool match = kind == Huffman::length;
        if (match && Huffman::kind(d) != Huffman::symbol) [[unlikely]]
            return false;
        in.skip(match ? Huffman::bits(d) : 0);
        if (in.overrun()) [[unlikely]]
            return false;
    }
}

enum class Tracked { block_ended, cut, fault };

// Decodes symbols counting the output they make until `out` reaches `until` (a cut) or the block ends.
Tracked track_symbols(BitReader& in, const Huffman& lit, const Huffman& dist, std::size_t& out, std::size_t until) {
    for (;;) {
        const std::uint32_t e = lit.lookup(in);
        switch (Huffman::kind(e)) {
            case Huffman::symbol:
                in.skip(Huffman::bits(e));
                ++out;
                break;
            case Huffman::length: {
                in.skip(Huffman::code_bits(e));
                const unsigned sym = Huffman::value(e) - 257;
                out += LENGTH_BASE[sym] + in.bits(LENGTH_EXTRA[sym]);
                const std::uint32_t d = dist.lookup(in);
                if (Huffman::kind(d) != Huffman::symbol) return Tracked::fault;
                in.skip(Huffman::bits(d));
                break;
            }
            case Huffman::end_of_block: in.skip(Huffman::bits(e)); return Tracked::block_ended;
            default: return Tracked::fault;
        }
        if (in.overrun()) return Tracked::fault;
        if (out >= until) return Tracked::cut;
    }
}

// Walks a deflate stream block by block: a complete one, whose final block ends in its last byte, or
// a continued one, whose last block is not final and ends exactly at its end. Empty when it is neither.
// With `primer`, also finds where the output passes its first `primer` bytes, into `cut`.
std::optional<std::vector<Block>> walk_blocks(std::string_view stream, std::size_t primer = 0, Cut* cut = nullptr) {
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
        fixed_lit.build(l, 288, Alphabet::literal_length);
        fixed_dist.build(d, 32, Alphabet::distance);
    }
    Huffman dyn_lit, dyn_dist;
    std::vector<Block> blocks;
    std::size_t out = 0;  // output bytes before the block, while the cut is still ahead
    bool cutting = cut != nullptr && primer > 0;
    while (!stream.empty()) {
        Block block{in.pos(), in.bits(1) != 0};
        const unsigned type = in.bits(2);
        if (type == 0) {
            in.align();
            const std::uint32_t len = in.bits(16), nlen = in.bits(16);
            if ((len ^ 0xFFFFu) != nlen) return std::nullopt;
            block.stored = true;
            block.stored_at = in.pos() / 8;
            block.stored_size = len;
            in.skip(std::size_t{len} * 8);
            if (cutting && out + len >= primer) {
                *cut = Cut{true, blocks.size(), 0, 0, in.pos(), out + len - primer};
                cutting = false;
            }
            out += len;
        } else if (type == 1 || type == 2) {
            if (type == 2 && !read_dynamic_tables(in, dyn_lit, dyn_dist)) return std::nullopt;
            const Huffman& lit = type == 1 ? fixed_lit : dyn_lit;
            const Huffman& dist = type == 1 ? fixed_dist : dyn_dist;
            bool ended = false;
            if (cutting) {
                const std::size_t symbols_at = in.pos();
                switch (track_symbols(in, lit, dist, out, primer)) {
                    case Tracked::fault: return std::nullopt;
                    case Tracked::block_ended: ended = true; break;
                    case Tracked::cut:
                        *cut = Cut{true, blocks.size(), block.header_bit, symbols_at, in.pos(), out - primer};
                        cutting = false;
                        break;
                }
            }
            if (!ended && !skip_symbols(in, lit, dist)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (in.overrun()) return std::nullopt;
        block.end_bit = in.pos();
        blocks.push_back(block);
        if (block.last) {
            if ((in.pos() + 7) / 8 != stream.size()) return std::nullopt;
            return blocks;
        }
        if (in.pos() == stream.size() * 8) return blocks;
    }
    return std::nullopt;
}

// Bits appended to a string, LSB first, as deflate packs them.
class BitWriter {
public:
    explicit BitWriter(std::size_t reserve) { out_.reserve(reserve); }
    void bits(std::uint32_t v, unsigned n) {
        acc_ |= std::uint64_t{v} << n_;
        n_ += n;
        while (n_ >= 8) {
            out_.push_back(static_cast<char>(acc_ & 0xFF));
            acc_ >>= 8;
            n_ -= 8;
        }
    }
    // Zero bits up to the next byte boundary.
    void align() {
        if (n_ > 0) bits(0, 8 - n_);
    }
    // Whole bytes; only at a byte boundary.
    void bytes(std::string_view b) { out_.append(b); }
    // The bits of `src` from bit `from` up to bit `to`: up to a byte boundary of `src` one by one,
    // then whole bytes, eight at a time, shifted by the bits this writer has pending.
    void copy(std::string_view src, std::size_t from, std::size_t to) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(src.data());
        for (; from < to && from % 8 != 0; ++from) bits(static_cast<unsigned>(bytes[from / 8] >> (from % 8)) & 1u, 1);
        std::size_t at = from / 8;
        const std::size_t whole = to > from ? (to - from) / 8 : 0;
        if (n_ == 0) {
            out_.append(src.substr(at, whole));
            at += whole;
        } else {
            const std::size_t end = at + whole;
            for (; at + 8 <= end; at += 8) {
                std::uint64_t word;
                std::memcpy(&word, bytes + at, 8);
                const std::uint64_t out = acc_ | word << n_;
                acc_ = word >> (64 - n_);
                char eight[8];
                std::memcpy(eight, &out, 8);
                out_.append(eight, 8);
            }
            for (; at < end; ++at) bits(bytes[at], 8);
        }
        if (to > from && to % 8 != 0) bits(bytes[at] & ((1u << (to % 8)) - 1), static_cast<unsigned>(to % 8));
    }
    std::string take() {
        align();
        return std::move(out_);
    }

private:
    std::string out_;
    std::uint64_t acc_ = 0;
    unsigned n_ = 0;
};

void put_length(std::string& out, std::size_t size) {
    for (const std::size_t v : {size, ~size}) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
}

}  // namespace

bool make_continuable(std::string& stream) {
    const auto blocks = walk_blocks(stream);
    if (!blocks || !blocks->back().last) return false;
    const Block& block = blocks->back();
    auto* bytes = reinterpret_cast<unsigned char*>(stream.data());
    bytes[block.header_bit / 8] &= static_cast<unsigned char>(~(1u << (block.header_bit % 8)));
    const std::size_t end = block.end_bit;
    if (end % 8 != 0) bytes[end / 8] &= static_cast<unsigned char>((1u << (end % 8)) - 1);
    stream.resize((end + 3 + 7) / 8, '\0');
    stream.append("\x00\x00\xff\xff", 4);
    return true;
}

bool split_stored_blocks(std::string& stream, std::vector<std::size_t> cuts) {
    if (cuts.empty()) return true;
    const auto blocks = walk_blocks(stream);
    if (!blocks) return false;
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Each cut with the block whose stored data it falls strictly inside.
    std::vector<std::size_t> owner;
    std::size_t b = 0;
    for (const std::size_t cut : cuts) {
        while (b < blocks->size() && ((*blocks)[b].end_bit + 7) / 8 <= cut) ++b;
        if (b == blocks->size()) return false;
        const Block& block = (*blocks)[b];
        if (block.stored_size == 0 || cut <= block.stored_at || cut >= block.stored_at + block.stored_size)
            return false;
        owner.push_back(b);
    }
    std::string out;
    out.reserve(stream.size() + 5 * cuts.size());
    std::size_t copied = 0;  // bytes of `stream` already in `out`
    for (std::size_t i = 0; i < cuts.size();) {
        const std::size_t current = owner[i];
        const Block& block = (*blocks)[current];
        // Its header bits stay where they are, less BFINAL, which goes to the last of its parts.
        const std::size_t header_at = out.size() + block.header_bit / 8 - copied;
        out.append(stream, copied, block.stored_at - 4 - copied);
        out[header_at] = static_cast<char>(out[header_at] & ~(1 << (block.header_bit % 8)));
        const std::size_t end = block.stored_at + block.stored_size;
        std::size_t from = block.stored_at;
        for (bool first = true; from < end; first = false) {
            const std::size_t to = i < cuts.size() && owner[i] == current ? cuts[i++] : end;
            if (!first) out.push_back(block.last && to == end ? '\x01' : '\x00');
            put_length(out, to - from);
            out.append(stream, from, to - from);
            from = to;
        }
        copied = end;
    }
    out.append(stream, copied);
    stream = std::move(out);
    return true;
}

std::optional<std::string> strip_primer(std::string_view stream, std::size_t primer, std::string_view data,
                                        StreamEnd end) {
    if (primer == 0 || data.empty()) return std::nullopt;
    Cut cut;
    const auto blocks = walk_blocks(stream, primer, &cut);
    if (!blocks || !blocks->back().last || !cut.made || cut.stored > data.size()) return std::nullopt;
    const bool continued = end == StreamEnd::continued;
    BitWriter out(stream.size() + cut.stored + 32);
    // A stored block starts at a byte boundary wherever it lands, so it is written again, not moved.
    const auto put_stored = [&](std::string_view bytes, bool final) {
        out.bits(final ? 1 : 0, 3);
        out.align();
        std::string length;
        put_length(length, bytes.size());
        out.bytes(length);
        out.bytes(bytes);
    };
    // Bits of Huffman-coded blocks move as they are, but for the final block's BFINAL in a stream that
    // is continued.
    const auto put_bits = [&](const Block& b, std::size_t from, std::size_t to) {
        if (continued && b.last && from == b.header_bit) {
            out.bits(0, 1);
            ++from;
        }
        out.copy(stream, from, to);
    };
    const Block& at = (*blocks)[cut.block];
    if (at.stored) {
        // Cut inside stored data: what is left of the block.
        const bool ends_stream = at.last && !continued;
        if (cut.stored > 0 || ends_stream) put_stored(data.substr(0, cut.stored), ends_stream);
    } else {
        // Cut inside Huffman-coded data: the bytes of a match that ran on past the primer, then the
        // block's header again and its symbols after the cut.
        if (cut.stored > 0) put_stored(data.substr(0, cut.stored), false);
        put_bits(at, cut.head_from, cut.head_to);
        out.copy(stream, cut.resume_bit, at.end_bit);
    }
    for (std::size_t i = cut.block + 1; i < blocks->size(); ++i) {
        const Block& b = (*blocks)[i];
        if (b.stored) {
            put_stored(stream.substr(b.stored_at, b.stored_size), b.last && !continued);
        } else {
            put_bits(b, b.header_bit, b.end_bit);
        }
    }
    if (continued) {
        out.bits(0, 3);
        out.align();
        out.bytes(std::string_view("\x00\x00\xff\xff", 4));
    }
    return out.take();
}

}  // namespace tamsel::cradlebin

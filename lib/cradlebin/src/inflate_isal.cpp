#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <new>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include "inflate.hpp"

// Raw deflate through ISA-L's streaming inflate, about twice as fast as zlib's. The gzip
// framing around it stays ours (gunzip.cpp): ISA-L's own gzip mode gives one code for a wrong
// CRC-32 and a wrong length, and it lets reserved header flags through, which zlib refuses.

namespace tamsel::cradlebin::detail {

struct RawInflate::State {
    inflate_state s;
    std::array<char, 8> ahead{};
    std::size_t ahead_size = 0;
};

RawInflate::RawInflate() : state_(new (std::nothrow) State) {
    if (state_) reset();
}

RawInflate::~RawInflate() = default;

bool RawInflate::ready() const { return state_ != nullptr; }

void RawInflate::reset() {
    isal_inflate_init(&state_->s);
    state_->s.crc_flag = ISAL_DEFLATE;  // the CRC-32 is taken by the framing, over the bytes it hands on
    state_->ahead_size = 0;
}

namespace {

// ISA-L says less than zlib: a fault in a block header (its type, a stored block's
// lengths, the code length sets) is one code, and so is an undefined code in the data.
// Where the fault is one zlib names, the words are zlib's.
const char* reason(int rc) {
    switch (rc) {
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        case ISAL_INVALID_BLOCK: return "invalid block header";
        case ISAL_INVALID_SYMBOL: return "invalid literal/length or distance code";
        default: return "invalid data";
    }
}

}  // namespace

std::expected<RawInflate::Step, RawInflate::Failure> RawInflate::step(std::string_view in,
                                                                      std::span<unsigned char> out) {
    inflate_state& s = state_->s;
    const auto avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(in.size(), UINT32_MAX));
    const auto avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
    // ISA-L only reads its input; the pointer is not const in its interface.
    s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
    s.avail_in = avail_in;
    s.next_out = out.data();
    s.avail_out = avail_out;
    const int rc = isal_inflate(&s);
    if (rc < 0) return std::unexpected(Failure{Fault::damaged, reason(rc)});
    Step step{avail_in - s.avail_in, avail_out - s.avail_out, s.block_state == ISAL_BLOCK_FINISH};
    if (step.ended) {
        // The 64-bit buffer holds the rest of the stream's last byte, then whole bytes read
        // ahead: eight at most, so no more than a gzip trailer, never bytes past this member.
        const int held = std::max(s.read_in_length, 0);
        std::uint64_t bits = s.read_in >> (held % 8);
        state_->ahead_size = std::min(static_cast<std::size_t>(held / 8), state_->ahead.size());
        for (std::size_t k = 0; k < state_->ahead_size; ++k, bits >>= 8) {
            state_->ahead[k] = static_cast<char>(bits & 0xFF);
        }
        s.read_in = 0;
        s.read_in_length = 0;
    }
    return step;
}

std::string_view RawInflate::read_ahead() const { return {state_->ahead.data(), state_->ahead_size}; }

std::uint32_t RawInflate::crc32(std::uint32_t crc, std::string_view data) {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace tamsel::cradlebin::detail

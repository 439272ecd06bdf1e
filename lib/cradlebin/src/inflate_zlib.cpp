#include <algorithm>
#include <climits>
#include <new>

#include <zlib.h>

#include "inflate.hpp"

// Raw deflate through zlib: the fallback for a build without ISA-L.

namespace tamsel::cradlebin::detail {

struct RawInflate::State {
    z_stream z{};
    bool initialized = false;
};

RawInflate::RawInflate() : state_(new (std::nothrow) State) {
    // -15: raw deflate with the largest window; the gzip framing is the reader's.
    if (state_) state_->initialized = inflateInit2(&state_->z, -MAX_WBITS) == Z_OK;
}

RawInflate::~RawInflate() {
    if (state_ && state_->initialized) inflateEnd(&state_->z);
}

bool RawInflate::ready() const { return state_ && state_->initialized; }

void RawInflate::reset() { inflateReset(&state_->z); }

std::expected<RawInflate::Step, RawInflate::Failure> RawInflate::step(std::string_view in,
                                                                      std::span<unsigned char> out) {
    z_stream& z = state_->z;
    const auto avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    const auto avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = avail_in;
    z.next_out = out.data();
    z.avail_out = avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const Step step{avail_in - z.avail_in, avail_out - z.avail_out, rc == Z_STREAM_END};
    switch (rc) {
        case Z_OK:
        case Z_STREAM_END:
        // No progress possible: the reader sees a step that took and gave nothing.
        case Z_BUF_ERROR: return step;
        case Z_MEM_ERROR: return std::unexpected(Failure{Fault::out_of_memory, "out of memory"});
        default: return std::unexpected(Failure{Fault::damaged, z.msg != nullptr ? z.msg : "invalid data"});
    }
}

// zlib gives back every byte it took past the stream's end.
std::string_view RawInflate::read_ahead() const { return {}; }

std::uint32_t RawInflate::crc32(std::uint32_t crc, std::string_view data) {
    return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace tamsel::cradlebin::detail

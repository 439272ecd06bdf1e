#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "inflate.hpp"
#include "tamsel/cradlebin/archive.hpp"

// The reader that checks a payload's gzip data as `gzip -t` does. The gzip framing (header,
// CRC-32, length, what follows the last member) is read here, with zlib's checks in zlib's
// order and words, so a fault reads the same whichever library inflates the deflate data.

namespace tamsel::cradlebin {

namespace {

// FLG bits of a gzip header.
constexpr unsigned HEADER_CRC = 0x02, EXTRA = 0x04, NAME = 0x08, COMMENT = 0x10, RESERVED = 0xE0;

std::uint32_t little_endian(const std::array<unsigned char, 8>& b, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t k = n; k-- > 0;) v = (v << 8) | b[k];
    return v;
}

}  // namespace

struct GunzipReader::Impl {
    // Output taken per decoder call: it stays in the core's cache for the CRC-32 and the tar reader,
    // and 1 or 4 MiB measured no faster with ISA-L.
    static constexpr std::size_t OUT_SIZE = std::size_t{256} << 10;

    // Where the reader is in the stream: the fields of a member in order, then what follows it.
    enum class State {
        magic,
        method,  // CM and FLG
        rest,    // MTIME, XFL, OS
        extra_length,
        extra,
        name,
        comment,
        header_crc,
        body,
        data_crc,
        data_size,
        between,  // after a member
        zeros,    // after a zero byte that followed a member
        failed
    };

    Sink sink;
    detail::RawInflate inflate;
    std::unique_ptr<unsigned char[]> out{new unsigned char[OUT_SIZE]};
    State state = State::magic;
    std::uint64_t members = 1;
    std::uint64_t consumed = 0;   // compressed bytes taken
    std::uint64_t member_at = 0;  // where the current member started
    std::uint64_t uncompressed = 0;

    // The current member.
    unsigned flags = 0;
    std::uint32_t header_check = 0;  // CRC-32 of the header so far
    std::uint32_t extra_left = 0;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;  // modulo 2^32, as the trailer has it
    std::array<unsigned char, 8> field{};
    std::size_t filled = 0;

    std::expected<void, std::string> fail(std::string text) {
        state = State::failed;
        return std::unexpected(std::move(text));
    }

    std::expected<void, std::string> damaged(std::string_view why) {
        return fail(fmt::format("gzip member {} is damaged: {}", members, why));
    }

    void start_member() {
        state = State::magic;
        flags = 0;
        header_check = 0;
        crc = 0;
        size = 0;
        filled = 0;
    }

    // Takes `n` bytes of `data` as part of the header.
    void take_header(std::string_view& data, std::size_t n) {
        header_check = detail::RawInflate::crc32(header_check, data.substr(0, n));
        take(data, n);
    }

    void take(std::string_view& data, std::size_t n) {
        data.remove_prefix(n);
        consumed += n;
    }

    // Adds bytes of `data` to the fixed-size field being read; true once it has `n`.
    bool fill(std::string_view& data, std::size_t n) {
        const std::size_t k = std::min(n - filled, data.size());
        std::copy_n(data.begin(), k, field.data() + filled);
        filled += k;
        // The header's own CRC covers every header field before it.
        if (state < State::header_crc) {
            take_header(data, k);
        } else {
            take(data, k);
        }
        if (filled < n) return false;
        filled = 0;
        return true;
    }

    // The header field after `done`, skipping those the flags leave out.
    State after(State done) const {
        switch (done) {
            case State::rest:
                if (flags & EXTRA) return State::extra_length;
                [[fallthrough]];
            case State::extra:
                if (flags & NAME) return State::name;
                [[fallthrough]];
            case State::name:
                if (flags & COMMENT) return State::comment;
                [[fallthrough]];
            case State::comment:
                if (flags & HEADER_CRC) return State::header_crc;
                [[fallthrough]];
            default: return State::body;
        }
    }

    // A zero-terminated field, its terminator included.
    void skip_string(std::string_view& data, State done) {
        const std::size_t end = data.find('\0');
        if (end == std::string_view::npos) {
            take_header(data, data.size());
            return;
        }
        take_header(data, end + 1);
        state = after(done);
    }

    std::expected<void, std::string> read_body(std::string_view& data) {
        for (;;) {
            const auto step = inflate.step(data, {out.get(), OUT_SIZE});
            if (!step) {
                if (step.error().fault == detail::RawInflate::Fault::out_of_memory) {
                    return fail("out of memory while decompressing the payload");
                }
                return damaged(step.error().reason);
            }
            take(data, step->used);
            if (step->produced > 0) {
                const std::string_view bytes(reinterpret_cast<const char*>(out.get()), step->produced);
                crc = detail::RawInflate::crc32(crc, bytes);
                size += static_cast<std::uint32_t>(step->produced);
                uncompressed += step->produced;
                sink(bytes);
            }
            if (step->ended) {
                state = State::data_crc;
                // What the decoder read ahead is the trailer's, and counted there.
                const std::string ahead(inflate.read_ahead());
                consumed -= ahead.size();
                std::string_view again = ahead;
                while (!again.empty()) {
                    if (auto r = next(again); !r) return r;
                }
                return {};
            }
            // A full output may leave decoded bytes inside the decoder: ask again, even with no input left.
            if (step->produced == OUT_SIZE) continue;
            if (data.empty()) return {};
            // Neither input taken nor output given: never expected, but never a loop.
            if (step->used == 0 && step->produced == 0) return fail(fmt::format("gzip member {} is damaged", members));
        }
    }

    // Reads from `data` up to the end of the current field or of `data`.
    std::expected<void, std::string> next(std::string_view& data) {
        switch (state) {
            case State::failed: return std::unexpected("gzip data already found damaged");
            case State::magic:
                if (!fill(data, 2)) return {};
                if (field[0] != 0x1F || field[1] != 0x8B) {
                    if (members == 1) return fail("Payload is not gzip data");
                    return fail(fmt::format("trailing garbage after the gzip data, at payload byte {}", member_at));
                }
                state = State::method;
                return {};
            case State::method:
                if (!fill(data, 2)) return {};
                if (field[0] != 8) return damaged("unknown compression method");
                flags = field[1];
                if (flags & RESERVED) return damaged("unknown header flags set");
                state = State::rest;
                return {};
            case State::rest:
                if (!fill(data, 6)) return {};
                state = after(State::rest);
                return {};
            case State::extra_length:
                if (!fill(data, 2)) return {};
                extra_left = little_endian(field, 2);
                state = State::extra;
                return {};
            case State::extra: {
                const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(extra_left, data.size()));
                take_header(data, n);
                extra_left -= n;
                if (extra_left == 0) state = after(State::extra);
                return {};
            }
            case State::name: skip_string(data, State::name); return {};
            case State::comment: skip_string(data, State::comment); return {};
            case State::header_crc:
                if (!fill(data, 2)) return {};
                if (little_endian(field, 2) != (header_check & 0xFFFF)) return damaged("header crc mismatch");
                state = State::body;
                return {};
            case State::body: return read_body(data);
            case State::data_crc:
                if (!fill(data, 4)) return {};
                if (little_endian(field, 4) != crc) {
                    return fail(fmt::format("gzip member {}: CRC-32 does not match the data", members));
                }
                state = State::data_size;
                return {};
            case State::data_size:
                if (!fill(data, 4)) return {};
                if (little_endian(field, 4) != size) {
                    return fail(fmt::format("gzip member {}: length in the trailer does not match the data", members));
                }
                state = State::between;
                return {};
            case State::between:
                // gzip ignores zero bytes after the last member (tape padding); anything else starts a member.
                if (data.front() == '\0') {
                    state = State::zeros;
                } else {
                    ++members;
                    member_at = consumed;
                    start_member();
                    inflate.reset();
                }
                return {};
            case State::zeros: {
                const auto stray = std::find_if(data.begin(), data.end(), [](char c) { return c != '\0'; });
                if (stray != data.end()) {
                    return fail(fmt::format("trailing garbage after the gzip data, at payload byte {}",
                                            consumed + static_cast<std::uint64_t>(stray - data.begin())));
                }
                take(data, data.size());
                return {};
            }
        }
        return {};
    }
};

GunzipReader::GunzipReader(Sink sink) : impl_(std::make_unique<Impl>()) { impl_->sink = std::move(sink); }

GunzipReader::~GunzipReader() = default;

std::uint64_t GunzipReader::members() const { return impl_->members; }
std::uint64_t GunzipReader::uncompressed() const { return impl_->uncompressed; }

std::expected<void, std::string> GunzipReader::feed(std::string_view data) {
    Impl& s = *impl_;
    if (!s.inflate.ready()) return s.fail("out of memory while decompressing the payload");
    while (!data.empty()) {
        if (auto r = s.next(data); !r) return r;
    }
    return {};
}

std::expected<void, std::string> GunzipReader::finish() {
    Impl& s = *impl_;
    switch (s.state) {
        case Impl::State::failed: return std::unexpected("gzip data already found damaged");
        case Impl::State::between:
        case Impl::State::zeros: return {};
        default:
            if (s.consumed == 0) return std::unexpected("Payload is empty");
            return std::unexpected(fmt::format("gzip data is cut short inside member {}", s.members));
    }
}

}  // namespace tamsel::cradlebin

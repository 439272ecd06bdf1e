#pragma once
// The fast first pass of a PatternSet: the places where one of its patterns could be, found a
// vector of bytes at a time, each then checked byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/scan/matcher.hpp"

namespace tamsel::scan {

// Teddy, as Hyperscan and ripgrep's aho-corasick call it: each pattern is known by a window of up
// to three of its bytes, the rarest ones in Rust sources, and the patterns are put in eight
// buckets. For every position of the text, two table lookups per window byte (its low and its
// high four bits, 32 positions per instruction) say which buckets' windows may start there; only
// those positions are compared with the bucket's patterns. A bucket whose patterns have all been
// found drops out, and the search ends once every pattern has been found. The answer is exactly
// that of one substring search per pattern.
class Prefilter {
public:
    enum class Use {
        when_faster,  // only with the vector instructions, and when few positions are expected to need a look
        always,       // whenever the patterns allow it, without vectors too (for tests: slow)
    };

    // None when no pattern is non-empty, or the use is not met. Empty patterns are left out.
    static std::optional<Prefilter> build(std::span<const std::string_view> patterns, Use use);

    // Which non-empty patterns occur in `text` (bit i for pattern i); `ascii` is set to whether
    // no byte of it is above 0x7F.
    PatternMask find(std::string_view text, bool& ascii) const;

    // The share of positions that a text of Rust-like bytes is expected to make us look at.
    double expected_looks() const { return expected_looks_; }

private:
    static constexpr std::size_t BUCKETS = 8;
    static constexpr std::size_t MAX_WINDOW = 3;
    struct Member {
        std::uint32_t pattern;
        std::uint32_t offset;  // of the window in the pattern
        // The pattern's first eight bytes (fewer in a shorter one, as the mask says), in the order
        // a load from memory puts them, so that most places fail on one comparison.
        std::uint64_t head;
        std::uint64_t head_mask;
    };
    Prefilter() = default;
    void check(const unsigned char* p, std::size_t n, std::size_t at, unsigned buckets, PatternMask& found,
               unsigned& live) const;
    void run_plain(const unsigned char* p, std::size_t n, PatternMask& found, unsigned& live) const;
    // Looks at every window start; returns how far every byte has been seen for `high`.
    template <std::size_t Width>
    std::size_t run_avx2(const unsigned char* p, std::size_t n, PatternMask& found, unsigned& live, bool& high) const;

    // low_[j][v] holds the buckets of the windows whose byte j has v as its low four bits; high_ the same
    // for the high four bits.
    alignas(16) std::array<std::array<std::uint8_t, 16>, MAX_WINDOW> low_{};
    alignas(16) std::array<std::array<std::uint8_t, 16>, MAX_WINDOW> high_{};
    std::size_t width_ = 0;
    std::array<std::vector<Member>, BUCKETS> members_;
    std::array<PatternMask, BUCKETS> bucket_patterns_{};
    unsigned buckets_ = 0;  // the buckets in use
    std::vector<std::string> texts_;
    double expected_looks_ = 0;
    bool vectors_ = false;
};

}  // namespace tamsel::scan

#include "tamsel/scan/prefilter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tamsel::scan {

namespace {

// How rare each byte is in Rust sources: 8 x -log2 of its share of the bytes of the crate sources
// Debian ships (29 MB of them), so that the sum over a window is the rarity of the window, as if
// its bytes were independent. Bytes never seen there count as 198.
// clang-format off
constexpr std::array<std::uint8_t, 256> RARITY{
    198, 186, 190, 190, 198, 198, 198, 198, 198, 172,  40, 198, 198,  84, 198, 198,  // 0x00
    198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198,  // 0x10
     17,  70,  65,  76,  85, 119,  70,  61,  51,  51,  72,  84,  48,  68,  57,  49,  // 0x20
     51,  61,  65,  68,  70,  76,  73,  80,  73,  80,  45,  56,  72,  57,  64,  91,  // 0x30
    115,  57,  69,  59,  55,  52,  64,  69,  70,  55, 101,  80,  60,  66,  58,  56,  // 0x40
     60,  95,  54,  53,  53,  63,  71,  69,  83,  73,  97,  70,  81,  70, 108,  44,  // 0x50
     68,  42,  54,  46,  50,  35,  50,  58,  55,  43,  93,  65,  46,  52,  41,  43,  // 0x60
     48,  80,  42,  41,  37,  45,  64,  63,  58,  62,  75,  62,  82,  62, 131, 190,  // 0x70
    102, 116, 116, 115, 112, 113, 116, 116, 117, 118, 115, 118, 115, 117, 118, 116,  // 0x80
     98, 101, 115, 115, 116, 117, 110, 121, 117, 112, 115, 115, 113, 103, 104, 105,  // 0x90
    109, 117, 119, 118, 114, 116, 115, 115, 114, 115, 113, 115, 113, 114, 114, 116,  // 0xA0
    110, 113, 108, 111, 115, 115, 116, 118, 109, 106, 110, 112, 113, 112, 115, 109,  // 0xB0
    198, 198, 130, 127, 122, 122, 126, 123, 123, 133, 146, 138, 198, 133, 127, 125,  // 0xC0
    140, 127, 123, 122, 123, 137, 146, 145, 142, 144, 174, 138, 149, 159, 154, 142,  // 0xD0
    100,  94,  98, 120, 153, 172, 198, 180, 198, 160,  99, 125, 125, 130, 186, 112,  // 0xE0
     88, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198,  // 0xF0
};
// clang-format on

double share(unsigned char byte) { return std::exp2(-RARITY[byte] / 8.0); }

// Past this share of positions looked at, the automaton's one step a byte is as quick.
constexpr double WORTH_IT = 1.0 / 64;

bool has_avx2() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The buckets' windows as their tables see them: per window byte, which low and high halves occur.
struct Nibbles {
    std::array<std::uint16_t, 3> low{};
    std::array<std::uint16_t, 3> high{};
    bool used = false;

    void add(std::string_view window) {
        for (std::size_t j = 0; j < window.size(); ++j) {
            const auto b = static_cast<unsigned char>(window[j]);
            low[j] = static_cast<std::uint16_t>(low[j] | 1u << (b & 15u));
            high[j] = static_cast<std::uint16_t>(high[j] | 1u << (b >> 4));
        }
        used = true;
    }
    // The share of positions where the tables let a window of this bucket start.
    double looks(std::size_t width) const {
        if (!used) return 0;
        double p = 1;
        for (std::size_t j = 0; j < width; ++j) {
            double s = 0;
            for (unsigned b = 0; b < 256; ++b) {
                if ((low[j] >> (b & 15u) & 1u) != 0 && (high[j] >> (b >> 4) & 1u) != 0)
                    s += share(static_cast<unsigned char>(b));
            }
            p *= s;
        }
        return p;
    }
};

}  // namespace

std::optional<Prefilter> Prefilter::build(std::span<const std::string_view> patterns, Use use) {
    Prefilter f;
    f.vectors_ = has_avx2();
    if (use == Use::when_faster && !f.vectors_) return std::nullopt;

    std::size_t shortest = 0;
    for (auto p : patterns) {
        if (!p.empty() && (shortest == 0 || p.size() < shortest)) shortest = p.size();
    }
    if (shortest == 0) return std::nullopt;
    f.width_ = std::min(shortest, MAX_WINDOW);

    // Each pattern's rarest window, the first of equals; patterns with the same window go together.
    std::map<std::string, std::vector<Member>> windows;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string_view p = patterns[i];
        f.texts_.emplace_back(p);
        if (p.empty()) continue;
        std::size_t best = 0;
        unsigned best_rarity = 0;
        for (std::size_t at = 0; at + f.width_ <= p.size(); ++at) {
            unsigned rarity = 0;
            for (std::size_t j = 0; j < f.width_; ++j) rarity += RARITY[static_cast<unsigned char>(p[at + j])];
            if (rarity > best_rarity) {
                best = at;
                best_rarity = rarity;
            }
        }
        windows[std::string(p.substr(best, f.width_))].push_back(
            {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(best)});
    }

    // The commonest windows first, each into the bucket it makes least worse: eight windows or
    // fewer get a bucket each, and more share with those that have the most bits in common.
    std::vector<const std::pair<const std::string, std::vector<Member>>*> order;
    for (const auto& w : windows) order.push_back(&w);
    const auto rarity = [&](const std::string& w) {
        unsigned r = 0;
        for (char c : w) r += RARITY[static_cast<unsigned char>(c)];
        return r;
    };
    std::ranges::stable_sort(order, {}, [&](const auto* w) { return rarity(w->first); });
    std::array<Nibbles, BUCKETS> nibbles{};
    for (const auto* w : order) {
        std::size_t best = 0;
        double best_cost = 0;
        for (std::size_t b = 0; b < BUCKETS; ++b) {
            Nibbles with = nibbles[b];
            with.add(w->first);
            const double cost = with.looks(f.width_) - nibbles[b].looks(f.width_);
            if (b == 0 || cost < best_cost) {
                best = b;
                best_cost = cost;
            }
        }
        nibbles[best].add(w->first);
        const auto bit = static_cast<std::uint8_t>(1u << best);
        for (std::size_t j = 0; j < f.width_; ++j) {
            const auto c = static_cast<unsigned char>(w->first[j]);
            f.low_[j][c & 15u] |= bit;
            f.high_[j][c >> 4] |= bit;
        }
        for (const Member& m : w->second) {
            f.members_[best].push_back(m);
            f.bucket_patterns_[best] |= PatternMask{1} << m.pattern;
        }
        f.buckets_ |= bit;
    }
    for (const auto& n : nibbles) f.expected_looks_ += n.looks(f.width_);
    if (use == Use::when_faster && f.expected_looks_ > WORTH_IT) return std::nullopt;
    return f;
}

void Prefilter::check(const unsigned char* p, std::size_t n, std::size_t at, unsigned buckets, PatternMask& found,
                      unsigned& live) const {
    for (; buckets != 0; buckets &= buckets - 1) {
        const auto b = static_cast<std::size_t>(std::countr_zero(buckets));
        for (const Member& m : members_[b]) {
            const PatternMask bit = PatternMask{1} << m.pattern;
            if ((found & bit) != 0 || at < m.offset) continue;
            const std::string& text = texts_[m.pattern];
            const std::size_t start = at - m.offset;
            if (text.size() <= n - start && std::memcmp(p + start, text.data(), text.size()) == 0) found |= bit;
        }
        if ((found & bucket_patterns_[b]) == bucket_patterns_[b]) live &= ~(1u << b);
    }
}

Prefilter::Stop Prefilter::run_plain(const unsigned char* p, std::size_t n, std::size_t from, PatternMask& found,
                                     unsigned& live) const {
    std::size_t at = from;
    for (; at + width_ <= n; ++at) {
        unsigned buckets = live;
        for (std::size_t j = 0; j < width_; ++j)
            buckets &= static_cast<unsigned>(low_[j][p[at + j] & 15u] & high_[j][p[at + j] >> 4]);
        if (buckets != 0) [[unlikely]] {
            check(p, n, at, buckets, found, live);
            if (live == 0) return {at + 1, true};
        }
    }
    return {at, false};
}

#if defined(__x86_64__)
template <std::size_t Width>
__attribute__((target("avx2"))) Prefilter::Stop Prefilter::run_avx2(const unsigned char* p, std::size_t n,
                                                                    PatternMask& found, unsigned& live,
                                                                    bool& high) const {
    const __m256i halves = _mm256_set1_epi8(0x0f);
    __m256i low[Width];
    __m256i upper[Width];
    for (std::size_t j = 0; j < Width; ++j) {
        low[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low_[j].data())));
        upper[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high_[j].data())));
    }
    // Dropping a bucket from the first table drops it from the answer.
    __m256i low0 = _mm256_and_si256(low[0], _mm256_set1_epi8(static_cast<char>(live)));
    __m256i seen = _mm256_setzero_si256();
    // The buckets whose windows may start at each of the 32 positions from `at`.
    const auto buckets_at = [&](std::size_t at) __attribute__((target("avx2"))) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
        seen = _mm256_or_si256(seen, v);
        __m256i r = _mm256_and_si256(_mm256_shuffle_epi8(low0, _mm256_and_si256(v, halves)),
                                     _mm256_shuffle_epi8(upper[0], _mm256_and_si256(_mm256_srli_epi16(v, 4), halves)));
        for (std::size_t j = 1; j < Width; ++j) {
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + j));
            r = _mm256_and_si256(r, _mm256_shuffle_epi8(low[j], _mm256_and_si256(v, halves)));
            r = _mm256_and_si256(r, _mm256_shuffle_epi8(upper[j], _mm256_and_si256(_mm256_srli_epi16(v, 4), halves)));
        }
        return r;
    };
    // Checks the places of one block; false once every pattern is found.
    const auto check_block = [&](std::size_t at, __m256i r) __attribute__((target("avx2"))) {
        alignas(32) std::uint8_t buckets[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), r);
        auto places = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(r, _mm256_setzero_si256())));
        for (; places != 0; places &= places - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(places));
            check(p, n, at + k, buckets[k] & live, found, live);
        }
        low0 = _mm256_and_si256(low[0], _mm256_set1_epi8(static_cast<char>(live)));
        return live != 0;
    };
    std::size_t at = 0;
    Stop stop{0, false};
    // Two blocks a round, so that the lookups of one overlap those of the other.
    for (; at + 64 + Width - 1 <= n; at += 64) {
        const __m256i r0 = buckets_at(at);
        const __m256i r1 = buckets_at(at + 32);
        if (!_mm256_testz_si256(_mm256_or_si256(r0, r1), _mm256_or_si256(r0, r1))) [[unlikely]] {
            if (!_mm256_testz_si256(r0, r0) && !check_block(at, r0)) {
                stop = {at + 64, true};
                break;
            }
            // A bucket dropped in the first block may still be in the second's answer: check_block masks it.
            if (!_mm256_testz_si256(r1, r1) && !check_block(at + 32, r1)) {
                stop = {at + 64, true};
                break;
            }
        }
    }
    if (!stop.done && at + 32 + Width - 1 <= n) {
        const __m256i r = buckets_at(at);
        if (!_mm256_testz_si256(r, r) && !check_block(at, r)) {
            stop = {at + 32, true};
        } else {
            at += 32;
        }
    }
    if (!stop.done) stop.next = at;
    high = high || _mm256_movemask_epi8(seen) != 0;
    return stop;
}
#endif

namespace {

// Whether any byte of p[0, n) is above 0x7F, eight at a time.
bool any_high(const unsigned char* p, std::size_t n) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        seen |= word;
    }
    for (; i < n; ++i) seen |= p[i];
    return (seen & 0x8080808080808080u) != 0;
}

}  // namespace

PatternMask Prefilter::find(std::string_view text, bool& ascii) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    PatternMask found = 0;
    unsigned live = buckets_;
    bool high = false;
    Stop stop{0, false};
#if defined(__x86_64__)
    if (vectors_) {
        switch (width_) {
            case 1: stop = run_avx2<1>(p, n, found, live, high); break;
            case 2: stop = run_avx2<2>(p, n, found, live, high); break;
            default: stop = run_avx2<3>(p, n, found, live, high); break;
        }
    }
#endif
    const std::size_t covered = stop.next;
    if (!stop.done) stop = run_plain(p, n, stop.next, found, live);
    // The vector loop has seen every byte before where it stopped; the rest is looked at here.
    ascii = !high && !any_high(p + covered, n - covered);
    return found;
}

}  // namespace tamsel::scan

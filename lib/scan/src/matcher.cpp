#include "tamsel/scan/matcher.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "tamsel/scan/prefilter.hpp"

namespace tamsel::scan {

namespace {

unsigned char byte_of(char c) { return static_cast<unsigned char>(c); }

}  // namespace

PatternSet::PatternSet(std::span<const std::string_view> patterns, Search search) : count_(patterns.size()) {
    if (patterns.size() > MAX_PATTERNS) throw std::length_error("a pattern set holds at most 64 patterns");
    if (search != Search::automaton) {
        const auto use = search == Search::automatic ? Prefilter::Use::when_faster : Prefilter::Use::always;
        if (auto built = Prefilter::build(patterns, use))
            prefilter_ = std::make_shared<const Prefilter>(std::move(*built));
    }

    // Class 0 is every byte that no pattern holds; each byte that one does gets a class of its own.
    for (auto pattern : patterns) {
        for (char c : pattern) {
            if (class_of_[byte_of(c)] == 0) class_of_[byte_of(c)] = static_cast<std::uint8_t>(classes_++);
        }
    }
    const std::size_t width = classes_;

    // The trie: one row of children per node, -1 where there is none.
    std::vector<std::int32_t> child;
    std::vector<PatternMask> ends;
    const auto add_node = [&] {
        child.resize(child.size() + width, -1);
        ends.push_back(0);
        return static_cast<std::int32_t>(ends.size() - 1);
    };
    add_node();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const PatternMask bit = PatternMask{1} << i;
        if (patterns[i].empty()) {
            empty_ |= bit;
            continue;
        }
        longest_ = std::max(longest_, patterns[i].size());
        std::int32_t node = 0;
        for (char c : patterns[i]) {
            const std::size_t slot = static_cast<std::size_t>(node) * width + class_of_[byte_of(c)];
            if (child[slot] < 0) {
                const std::int32_t made = add_node();
                child[slot] = made;
            }
            node = child[slot];
        }
        ends[static_cast<std::size_t>(node)] |= bit;
    }
    const std::size_t nodes = ends.size();
    if (nodes > std::numeric_limits<std::uint32_t>::max() / width)
        throw std::length_error("patterns too long for a pattern set");

    // Breadth first, so that a node's failure state, being shallower, has its transitions and
    // its patterns complete when the node needs them.
    std::vector<std::int32_t> delta(nodes * width, 0);
    std::vector<std::int32_t> fail(nodes, 0);
    std::vector<std::int32_t> order{0};
    order.reserve(nodes);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto u = static_cast<std::size_t>(order[k]);
        for (std::size_t c = 0; c < width; ++c) {
            const std::int32_t v = child[u * width + c];
            const std::int32_t via_fail = u == 0 ? 0 : delta[static_cast<std::size_t>(fail[u]) * width + c];
            if (v < 0) {
                delta[u * width + c] = via_fail;
                continue;
            }
            const auto vv = static_cast<std::size_t>(v);
            fail[vv] = via_fail;
            ends[vv] |= ends[static_cast<std::size_t>(via_fail)];
            delta[u * width + c] = v;
            order.push_back(v);
        }
    }

    // States where a pattern ends are numbered last; the root, where none ends, stays state 0.
    std::vector<std::uint32_t> number(nodes);
    std::uint32_t numbered = 0;
    for (auto u : order) {
        if (ends[static_cast<std::size_t>(u)] == 0) number[static_cast<std::size_t>(u)] = numbered++;
    }
    first_match_ = numbered;
    for (auto u : order) {
        if (ends[static_cast<std::size_t>(u)] != 0) number[static_cast<std::size_t>(u)] = numbered++;
    }
    first_match_row_ = first_match_ * classes_;

    next_.resize(nodes * width);
    out_.resize(nodes - first_match_);
    for (std::size_t u = 0; u < nodes; ++u) {
        const std::size_t row = std::size_t{number[u]} * width;
        for (std::size_t c = 0; c < width; ++c) {
            next_[row + c] = number[static_cast<std::size_t>(delta[u * width + c])] * classes_;
        }
        if (ends[u] != 0) out_[number[u] - first_match_] = ends[u];
    }
}

std::uint32_t PatternSet::run(const unsigned char* p, std::size_t n, std::uint32_t state, PatternMask& found,
                              unsigned char& high) const {
    const std::uint32_t* next = next_.data();
    const std::uint8_t* class_of = class_of_.data();
    for (std::size_t i = 0; i < n; ++i) {
        high |= p[i];
        state = next[state + class_of[p[i]]];
        if (state >= first_match_row_) [[unlikely]]
            found |= out_[state / classes_ - first_match_];
    }
    return state;
}

PatternSet::Found PatternSet::find(std::string_view text) const {
    if (prefilter_) {
        bool ascii = true;
        const PatternMask found = prefilter_->find(text, ascii);
        return {found | empty_, ascii};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    PatternMask found = empty_;
    unsigned char high = 0;
    constexpr std::size_t LANES = 4;
    if (longest_ == 0 || n < LANES * 1024) {
        run(p, n, 0, found, high);
        return {found, high < 0x80};
    }

    // Four runs over the four quarters of the text, interleaved: each step of one run waits on
    // its own table load only, so the four loads overlap. A run goes on past the end of its
    // quarter by longest_ - 1 bytes, so every occurrence that starts in it is seen whole.
    const std::size_t part = n / LANES;
    const std::uint32_t* next = next_.data();
    const std::uint8_t* class_of = class_of_.data();
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const unsigned char* p0 = p;
    const unsigned char* p1 = p + part;
    const unsigned char* p2 = p + 2 * part;
    const unsigned char* p3 = p + 3 * part;
    const auto step = [&](std::uint32_t& s, unsigned char b) {
        high |= b;
        s = next[s + class_of[b]];
        if (s >= first_match_row_) [[unlikely]]
            found |= out_[s / classes_ - first_match_];
    };
    for (std::size_t i = 0; i < part; ++i) {
        step(s0, p0[i]);
        step(s1, p1[i]);
        step(s2, p2[i]);
        step(s3, p3[i]);
    }
    const std::size_t overlap = longest_ - 1;
    run(p0 + part, std::min(overlap, n - part), s0, found, high);
    run(p1 + part, std::min(overlap, n - 2 * part), s1, found, high);
    run(p2 + part, std::min(overlap, n - 3 * part), s2, found, high);
    run(p3 + part, n - 4 * part, s3, found, high);
    return {found, high < 0x80};
}

}  // namespace tamsel::scan

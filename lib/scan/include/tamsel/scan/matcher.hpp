#pragma once
// Which of up to 64 fixed strings occur in a text, found in one pass over its bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tamsel::scan {

// Bit i stands for pattern i of a PatternSet.
using PatternMask = std::uint64_t;

// The bits of the `count` patterns from `first` on (one table of a joined set), moved to bit 0.
constexpr PatternMask pattern_bits(PatternMask found, std::size_t first, std::size_t count) {
    return (found >> first) & (count >= 64 ? ~PatternMask{0} : (PatternMask{1} << count) - 1);
}

// Whether pattern `i` was found.
constexpr bool has_pattern(PatternMask found, std::size_t i) { return pattern_bits(found, i, 1) != 0; }

class Prefilter;

// How a PatternSet searches.
enum class Search {
    automatic,    // through the prefilter where the processor has it and it is expected to be faster
    prefiltered,  // through the prefilter whenever it can be built (for tests: without vectors it is slow)
    automaton,    // the automaton over every byte
};

// An Aho–Corasick automaton compiled into a DFA over byte classes: every byte that
// no pattern holds shares one class, so a row of the table is a few dozen entries and
// the hot rows stay in the first-level cache. Answers the same question as one
// `text.find(pattern) != npos` per pattern, case-sensitive and byte for byte. In front of it, a
// Prefilter skips the text where no pattern can start, with the same answer.
class PatternSet {
public:
    static constexpr std::size_t MAX_PATTERNS = 64;

    // Duplicates and the empty pattern (found in every text) are allowed; more than
    // MAX_PATTERNS patterns throw std::length_error.
    explicit PatternSet(std::span<const std::string_view> patterns, Search search = Search::automatic);

    struct Found {
        PatternMask patterns = 0;
        bool ascii = true;  // no byte above 0x7F, so the text is valid UTF-8 without a further look
    };
    Found find(std::string_view text) const;

    std::size_t size() const { return count_; }
    // Whether find() goes through the prefilter.
    bool prefiltered() const { return prefilter_ != nullptr; }

private:
    std::uint32_t run(const unsigned char* p, std::size_t n, std::uint32_t state, PatternMask& found,
                      unsigned char& high) const;

    // next_[row + class] is the row of the next state; a row is a state number times classes_.
    std::vector<std::uint32_t> next_;
    // The patterns that end in a state, for the states whose rows are at or past first_match_row_
    // (indexed by state number less the first such state). Numbering those states last makes
    // the test for a match one comparison.
    std::vector<PatternMask> out_;
    std::array<std::uint8_t, 256> class_of_{};
    std::uint32_t classes_ = 1;
    std::uint32_t first_match_ = 0;      // the first state where a pattern ends
    std::uint32_t first_match_row_ = 0;  // and its row
    PatternMask empty_ = 0;              // empty patterns occur everywhere
    std::size_t longest_ = 0;
    std::size_t count_ = 0;
    std::shared_ptr<const Prefilter> prefilter_;  // immutable, so copies share it
};

}  // namespace tamsel::scan

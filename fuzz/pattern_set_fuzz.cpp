// The multi-pattern matcher, with and without its prefilter, against one substring search per pattern. Input: patterns
// separated by line feeds up to the first NUL byte (at most 64 are used), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tamsel/scan/matcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view head = input.substr(0, nul);
    const std::string_view text = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    std::vector<std::string_view> patterns;
    for (std::size_t start = 0; start <= head.size() && patterns.size() < tamsel::scan::PatternSet::MAX_PATTERNS;) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        patterns.push_back(head.substr(start, end - start));
        start = end + 1;
    }
    tamsel::scan::PatternMask expected = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (text.find(patterns[i]) != std::string_view::npos) expected |= tamsel::scan::PatternMask{1} << i;
    }
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // The automaton alone, and with the prefilter in front of it.
    for (auto search : {tamsel::scan::Search::automaton, tamsel::scan::Search::prefiltered}) {
        const tamsel::scan::PatternSet set(patterns, search);
        const auto found = set.find(text);
        if (found.patterns != expected || found.ascii != ascii) std::abort();
    }
    return 0;
}

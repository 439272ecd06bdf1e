/*
 * Parses whole numbers, splits text at separators or line feeds, and counts the edits between two
 * strings. The functions share no state and do not call one another. split_all copies its pieces,
 * while split_lines returns views, so the caller's text must outlive them.
 */
#include "support/text.hpp"

#include <algorithm>

namespace tamsel {

std::optional<std::uint64_t> parse_whole_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161 a final 5 passes, but a 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::vector<std::string> split_all(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            // Reached even when nothing is left, so "a," gives "a" and "", and an empty text gives
            // one empty piece.
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        // The end > start test keeps an empty line from looking at a byte before its own start.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: the distances from the prefixes of `a` to b[..j-2], b[..j-1] and b[..j].
    std::vector<std::size_t> before(a.size() + 1), last(a.size() + 1), row(a.size() + 1);
    for (std::size_t i = 0; i <= a.size(); ++i) last[i] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
        row[0] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            row[i] = std::min({last[i] + 1, row[i - 1] + 1, last[i - 1] + change});
            // For "hlep" and "help" at i = 3, j = 3, "le" mirrors "el", so the cost is before[1] +
            // 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[i] = std::min(row[i], before[i - 2] + 1);
        }
        // Rotates the buffers without copying: last becomes before, row becomes last, and the
        // oldest is overwritten in the next round.
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[a.size()];
}

}  // namespace tamsel

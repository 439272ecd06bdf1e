#include "tamsel/base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace tamsel::base {

namespace {

// Length of the well-formed sequence at `i`, or the error at `i`. Bad sequences
// are cut at their maximal valid prefix, so each replacement covers one subpart.
struct Step {
    std::size_t len = 0;
    std::optional<Utf8Error> error;
};

Step step(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char first = byte(i);
    if (first < 0x80) return {1, {}};
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF)
        width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
        width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
        width = 4;
    if (width == 0) return {0, Utf8Error{i, 1}};
    const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= s.size()) return {0, Utf8Error{i, std::nullopt}};
        bool ok = cont(i + k);
        if (ok && k == 1) {
            const unsigned char second = byte(i + 1);
            if (first == 0xE0)
                ok = second >= 0xA0;
            else if (first == 0xED)
                ok = second <= 0x9F;
            else if (first == 0xF0)
                ok = second >= 0x90;
            else if (first == 0xF4)
                ok = second <= 0x8F;
        }
        if (!ok) return {0, Utf8Error{i, k}};
    }
    return {width, {}};
}

}  // namespace

std::string Utf8Error::describe() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Source texts are mostly ASCII: eight bytes at a time while no byte has its top bit set.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) != 0) break;
            i += 8;
        }
        if (i == text.size()) break;
        Step s = step(text, i);
        if (s.error) return s.error;
        i += s.len;
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
    // Nearly every name and path is valid, and the check runs a word at a time over ASCII.
    if (!check_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        Step s = step(text, i);
        if (!s.error) {
            out.append(text.substr(i, s.len));
            i += s.len;
            continue;
        }
        out += "\xEF\xBF\xBD";
        i += s.error->error_len.value_or(text.size() - i);
    }
    return out;
}

namespace {

// The code point of a well-formed sequence of `len` bytes at `i`.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    char32_t c = len == 1 ? byte(0) : byte(0) & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (byte(k) & 0x3Fu);
    return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size(), end = text.size();
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        const Step s = step(text, i);
        const std::size_t len = s.error ? s.error->error_len.value_or(text.size() - i) : s.len;
        if (s.error || !u_isUWhiteSpace(static_cast<UChar32>(decode(text, i, len)))) {
            if (!seen) begin = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tamsel::base

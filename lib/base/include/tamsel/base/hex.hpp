#pragma once
// Hexadecimal text of bytes: lowercase out, either case in.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::base {

// 0-15, or -1 for a character that is not a hex digit.
int hex_digit_value(char c);

struct HexError {
    enum class Kind { odd_length, bad_digit };
    Kind kind;
    std::size_t position = 0;  // the start of the bad pair
};

// Pairs of digits, high nibble first, appended to `out` (a vector of bytes).
template <class Bytes>
std::expected<void, HexError> decode_hex_into(std::string_view text, Bytes& out) {
    if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::odd_length, text.size()});
    out.reserve(out.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(HexError{HexError::Kind::bad_digit, i});
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return {};
}

// Two lowercase digits a byte appended to `out` (a string or a vector of char).
template <class Text>
void append_hex(std::span<const std::uint8_t> bytes, Text& out) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
}

inline std::string encode_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex(bytes, out);
    return out;
}

}  // namespace tamsel::base

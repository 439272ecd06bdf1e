#pragma once
// UTF-8 checks that describe the first bad sequence the way users know it
// ("invalid utf-8 sequence of 1 bytes from index 5"), a lossy form for showing
// names that are not UTF-8, and trimming of Unicode white space.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::base {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length of the bad sequence; empty when the text ends inside a sequence.
    std::optional<std::size_t> error_len;
    std::string describe() const;
};

// Empty when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Utf8Error> check_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !check_utf8(text); }

// `text` with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view text);

// A path as the user gave it, made printable: bytes that are not UTF-8 become U+FFFD.
inline std::string display(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

// `text` without leading and trailing Unicode white space; bad sequences count as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace tamsel::base

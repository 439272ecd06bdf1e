#pragma once
// UTF-8 checks that describe the first bad sequence the way users of the format
// know it ("invalid utf-8 sequence of 1 bytes from index 5"), and a lossy form
// for showing paths that are not UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::cradlebin {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length of the bad sequence; empty when the text ends inside a sequence.
    std::optional<std::size_t> error_len;
    std::string describe() const;
};

// Empty when `text` is well-formed UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !check_utf8(text); }

// `text` with every bad sequence replaced by U+FFFD.
// Each maximal ill-formed subsequence becomes one replacement character.
std::string lossy_utf8(std::string_view text);

}  // namespace tamsel::cradlebin

#pragma once
// Small text helpers shared by the front end and the commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/cradlebin/utf8.hpp"

namespace tamsel {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using cradlebin::is_valid_utf8;
// Invalid UTF-8 shown with U+FFFD, for names and tool output people read.
using cradlebin::lossy_utf8;

// A decimal whole number from 0 to 18446744073709551615, digits only.
std::optional<std::uint64_t> parse_whole_number(std::string_view s);

// Splits at every separator; empty pieces are kept.
std::vector<std::string> split_all(std::string_view s, char sep);

}  // namespace tamsel

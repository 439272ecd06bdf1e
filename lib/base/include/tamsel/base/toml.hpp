#pragma once
// Reading TOML that comes from outside (a cradleBin's metadata, a compositions
// manifest): toml++ with a guard against keys nested deep enough to exhaust
// the parser's stack, and its errors as one line of text.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace tamsel::base {

// Most dotted-key parts or table-header parts one line may nest.
inline constexpr std::size_t MAX_TOML_KEY_DEPTH = 256;

// The document, or "{description} (line {}, column {})".
std::expected<toml::table, std::string> parse_toml(std::string_view text);

}  // namespace tamsel::base

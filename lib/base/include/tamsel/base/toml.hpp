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

// Text as a TOML basic string: quotes, backslashes and control characters escaped, the
// rest as is; any byte listed in `also_escape` (ASCII only) is written as \uXXXX too.
std::string toml_basic_string(std::string_view text, std::string_view also_escape = {});

// Whether a key can be written bare: ASCII letters, digits, "-" and "_", at least one.
bool is_bare_toml_key(std::string_view key);

}  // namespace tamsel::base

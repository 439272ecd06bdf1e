#pragma once
// Path rules of the checks of binary trees.
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::commands::dirscan {

// The parent of a path the way users think of it: "corvels" -> "", "a/b/" -> "a",
// "./x" -> ".", "/" -> none, "" -> none. Trailing separators and "." components are ignored.
std::optional<std::string> parent_of(std::string_view path);

}  // namespace tamsel::commands::dirscan

#pragma once
// Name rules shared by the checks of binary trees (composition, depot, layout).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::commands::dirscan {

// The parent of a path the way users think of it: "corvels" -> "", "a/b/" -> "a",
// "./x" -> ".", "/" -> none, "" -> none. Trailing separators and "." components are ignored.
std::optional<std::string> parent_of(std::string_view path);

// Splits a directory name at every "-" (empty pieces count) and tells whether it
// has at least three pieces of which one is exactly one of `markers`.
bool looks_like_triple(std::string_view name, std::initializer_list<std::string_view> markers);

}  // namespace tamsel::commands::dirscan

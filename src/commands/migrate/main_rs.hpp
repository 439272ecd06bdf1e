#pragma once
// Where a module declaration can go in a crate root without breaking it.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::commands::migrate {

// The byte offset of the line start after a leading shebang, byte order mark, inner doc
// comments (`//!`, `/*! */`) and inner attributes (`#![...]`), with the blank lines and
// ordinary comments among them; 0 when the file starts with none of these. Those must
// stay in front of every item, so an added `mod` line goes here. May be text.size().
std::size_t module_insertion_point(std::string_view text);

// `text` with `line` (no line end) inserted at module_insertion_point, ended like the
// file's own lines (CRLF where the line before it ends so).
std::string insert_module_line(std::string_view text, std::string_view line);

}  // namespace tamsel::commands::migrate

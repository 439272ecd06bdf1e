#pragma once
// Where a module declaration can go in a crate root without breaking it.
#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::commands::migrate {

// The byte offset where a declaration goes: past a leading byte order mark, shebang line, inner
// doc comments (`//!`, `/*! */`) and inner attributes (`#![...]`, also `# ! [...]` with blanks or
// comments between), with the blank lines and ordinary comments among them. Those must stay in
// front of every item. When only blanks and ordinary comments follow the last of them on its line,
// the start of the next line (or the text's end); otherwise the byte where it ends, mid-line
// (`#![allow(unused)] fn main() {`). 0, or past the byte order mark, when there is none of them.
std::size_t module_insertion_point(std::string_view text);

// `text` with `line` (no line end) inserted at module_insertion_point: as a line of its own, or
// after a line end when it goes in mid-line or after a last line without one. Line ends are
// the file's own (CRLF where the line there ends so).
std::string insert_module_line(std::string_view text, std::string_view line);

}  // namespace tamsel::commands::migrate

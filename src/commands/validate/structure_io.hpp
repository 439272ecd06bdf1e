#pragma once
// The few file-system questions the structure validators ask, with the
// operating system's own error texts.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsel/cradlebin/io_error.hpp"

namespace tamsel::commands::structure_io {

using cradlebin::IoError;

// Whether the path's metadata can be read, following links: files and
// directories both count.
bool exists(const std::filesystem::path& path);

// Entry names of a directory in the order the system returns them, without
// "." and "..". An entry that cannot be read ends the listing quietly.
std::expected<std::vector<std::string>, IoError> list_names(const std::filesystem::path& dir);

// The whole file; read_utf8 also fails on text that is not well-formed UTF-8.
std::expected<std::string, IoError> read_bytes(const std::filesystem::path& file);
std::expected<std::string, IoError> read_utf8(const std::filesystem::path& file);

// A path as the user gave it, made printable: bytes that are not UTF-8 become U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace tamsel::commands::structure_io

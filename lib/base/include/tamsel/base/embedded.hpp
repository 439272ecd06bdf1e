#pragma once
// Files built into the program (see cmake/embed.cmake): a folder becomes a table
// of {path relative to the folder, text}, sorted by path.
#include <span>
#include <string_view>

namespace tamsel::base {

struct EmbeddedFile {
    std::string_view path;
    std::string_view text;
};

// The file at `path` in the table, or nullptr.
constexpr const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const EmbeddedFile& f : files) {
        if (f.path == path) return &f;
    }
    return nullptr;
}

}  // namespace tamsel::base

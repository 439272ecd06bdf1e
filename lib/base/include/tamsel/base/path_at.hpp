#pragma once
// Paths of any length: one longer than the kernel takes (PATH_MAX) is reached piece by piece.
#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <string>

#include "tamsel/base/fd.hpp"
#include "tamsel/base/io_error.hpp"

namespace tamsel::base {

// A path as a directory and the rest of the path below it, for the *at calls.
struct PathAt {
    Fd dir;            // none: the working directory
    std::string rest;  // shorter than PATH_MAX
    int fd() const { return dir ? dir.get() : AT_FDCWD; }
};

// A path shorter than PATH_MAX is handed on whole. A longer one is cut at slashes into pieces
// shorter than PATH_MAX and the directories of all but the last piece are opened in turn, links
// followed, so it resolves as the kernel would resolve it whole: a tree may be deeper than any
// path the kernel takes, and its files are still ours to read.
IoResult<PathAt> reach_path(const std::filesystem::path& path);

}  // namespace tamsel::base

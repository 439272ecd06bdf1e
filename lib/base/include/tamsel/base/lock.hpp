#pragma once
// An advisory lock that serialises edits of the files in one directory between runs of the tool.
#include <chrono>
#include <expected>
#include <filesystem>

#include "tamsel/base/fd.hpp"
#include "tamsel/base/io_error.hpp"

namespace tamsel::base {

// Held until dropped. The lock is taken on the directory itself, not on the file being edited:
// files there are replaced by rename, and a lock on the old inode would not stop the next run.
class DirectoryLock {
public:
    // Waits up to `patience` for the lock; EWOULDBLOCK after that.
    static IoResult<DirectoryLock> acquire(const std::filesystem::path& dir, std::chrono::milliseconds patience);

private:
    explicit DirectoryLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // the lock goes with the descriptor
};

}  // namespace tamsel::base

/*
 * Takes an exclusive flock on the directory itself, retrying until the patience runs out; the
 * returned lock holds the descriptor that carries it.
 */
#include "tamsel/base/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <thread>

namespace tamsel::base {

IoResult<DirectoryLock> DirectoryLock::acquire(const std::filesystem::path& dir, std::chrono::milliseconds patience) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(IoError::last());
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Checked only after a failed try, so a patience of zero still makes one attempt.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(IoError::last());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return DirectoryLock(std::move(fd));
}

}  // namespace tamsel::base

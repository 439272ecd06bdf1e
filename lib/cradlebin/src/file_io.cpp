/*
 * Reads whole files into strings and writes whole buffers through POSIX descriptors. read_file
 * opens the path, hands the descriptor to read_all and lets Fd close it on return, whether or not
 * the read succeeded. Failures come back as IoError values, and calls interrupted by a signal are
 * repeated instead of reported.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tamsel::cradlebin::detail {

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then mark it as gone.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        // The source gives up ownership; otherwise both destructors would close the same number,
        // which may by then belong to another file.
        o.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Fd, IoError> open_read(const std::filesystem::path& path) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last());
    return Fd(fd);
}

std::expected<std::string, IoError> read_all(int fd, std::stop_token stop) {
    // Big chunks keep the system-call count low on large binaries and still let a
    // cancelled reader stop soon.
    constexpr std::size_t chunk = std::size_t{8} << 20;
    struct stat st {};
    std::size_t hint = 0;
    // The size is only a hint. A pipe, an empty file or a failed fstat leaves it 0, and the end is
    // still found by a read that returns nothing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);

    std::string data;
    // Room for one byte past the expected size: finding the end then needs no reallocation.
    std::size_t capacity = hint + 1;
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(IoError::other("operation cancelled"));
        const std::size_t used = data.size();
        // With a hint of 0 the capacity starts at 1; once that byte is filled it grows by a full
        // chunk to 8388609. Large buffers grow by half, so copying stays in proportion to the
        // data.
        if (used == capacity) capacity += std::max(capacity / 2, chunk);
        if (data.capacity() < capacity) data.reserve(capacity);
        const std::size_t want = std::min(chunk, capacity - used);
        ssize_t n = 0;
        int err = 0;
        // The read goes straight into the string's new tail; only what was read is kept.
        data.resize_and_overwrite(used + want, [&](char* p, std::size_t) {
            do {
                n = ::read(fd, p + used, want);
            } while (n < 0 && errno == EINTR);
            // errno is saved at once, since later library calls may overwrite it.
            if (n < 0) err = errno;
            return used + static_cast<std::size_t>(n > 0 ? n : 0);
        });
        if (n < 0) return std::unexpected(IoError::from_errno(err));
        if (n == 0) break;
    }
    return data;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::stop_token stop) {
    auto fd = open_read(path);
    if (!fd) return std::unexpected(fd.error());
    return read_all(fd->get(), std::move(stop));
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        // A short write leaves the rest for the next round: after 3 of 10 bytes, the remaining 7
        // are tried.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace tamsel::cradlebin::detail

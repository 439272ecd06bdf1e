#pragma once
// Whole-file reads and complete writes over plain file descriptors, with the
// operating system's error kept for the messages users see.
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "tamsel/cradlebin/io_error.hpp"

namespace tamsel::cradlebin::detail {

// A file descriptor closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::expected<Fd, IoError> open_read(const std::filesystem::path& path);

// Reads `fd` to its end. `stop` lets a concurrent reader give up between chunks;
// a stopped read fails with an "operation cancelled" error.
std::expected<std::string, IoError> read_all(int fd, std::stop_token stop = {});

// open_read + read_all.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::stop_token stop = {});

// Writes every byte, retrying short writes; a write that accepts nothing is an error too.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace tamsel::cradlebin::detail

#pragma once
// Fd: owns a file descriptor and closes it when it goes out of scope.
#include <unistd.h>

namespace tamsel::base {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (a close error of a read-only descriptor says nothing) and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and tells how it went: for written files, where a failed close may mean lost data.
    int close() { return ::close(release()); }

private:
    int fd_ = -1;
};

// A standard descriptor that the caller closed (`>&-`) is held by /dev/null opened read-only:
// nothing opened later takes its number and receives what is meant for the console, and a write
// to it still fails with EBADF, as it did closed. Once, early in main.
void hold_closed_standard_descriptors();

}  // namespace tamsel::base

#pragma once
// An operating-system error as users of the tool see it: the system's message
// followed by "(os error N)", or a plain text for failures that have no errno.
#include <cerrno>
#include <string>

namespace tamsel::cradlebin {

class IoError {
public:
    static IoError from_errno(int code);
    static IoError last() { return from_errno(errno); }
    static IoError other(std::string text) { return IoError(0, std::move(text)); }

    int code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    IoError(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code_;
    std::string message_;
};

}  // namespace tamsel::cradlebin

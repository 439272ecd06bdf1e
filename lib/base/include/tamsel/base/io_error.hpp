#pragma once
// An operating-system error as users of the tool see it: the system's message
// followed by "(os error N)", or a plain text for failures that have no errno.
#include <cerrno>
#include <expected>
#include <string>

namespace tamsel::base {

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

// The one spelling of a result that can fail with an operating-system error, in every unit.
template <class T>
using IoResult = std::expected<T, IoError>;

// The reason given when text read from a file is not UTF-8.
inline constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

}  // namespace tamsel::base

#pragma once
// Error: what a handler returns when it fails. A message and an ordered chain of
// causes, outermost first. Each boundary wraps the lower error in one context
// message naming the object concerned ("Failed to sign app" over the I/O error).
#include <expected>
#include <string>
#include <vector>

#include "tamsel/cradlebin/error.hpp"

namespace tamsel {

class Error {
public:
    explicit Error(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // A library error keeps its display text and exposes its cause, if any.
    static Error from(const cradlebin::CradleBinError& e);
    static Error from(const cradlebin::IoError& e) { return Error(e.message()); }

    // `context` over `inner`: inner's message becomes the first cause.
    static Error wrap(std::string context, const Error& inner);
    static Error wrap(std::string context, const cradlebin::CradleBinError& inner) {
        return wrap(std::move(context), from(inner));
    }
    static Error wrap(std::string context, const cradlebin::IoError& inner) {
        return wrap(std::move(context), from(inner));
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The report the front end prints on standard error for a failed command.
std::string render_error_report(const Error& e);

}  // namespace tamsel

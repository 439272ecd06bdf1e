#pragma once
// Error: what a handler returns when it fails. A message and an ordered chain of
// causes, outermost first. Each boundary wraps the lower error in one context
// message naming the object concerned ("Failed to sign app" over the I/O error).
#include <concepts>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "tamsel/base/io_error.hpp"
#include "tamsel/cradlebin/error.hpp"

namespace tamsel {

class Error {
public:
    explicit Error(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // A library error keeps its display text and exposes its cause, if any.
    static Error from(const cradlebin::CradleBinError& e);
    static Error from(const base::IoError& e) { return Error(e.message()); }
    static Error from(Error e) { return e; }

    // `context` over `inner`: inner's message becomes the first cause.
    static Error wrap(std::string context, const Error& inner);
    static Error wrap(std::string context, const cradlebin::CradleBinError& inner) {
        return wrap(std::move(context), from(inner));
    }
    static Error wrap(std::string context, const base::IoError& inner) { return wrap(std::move(context), from(inner)); }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Any error the handlers meet: the tool's own, the library's, the operating system's.
template <class E>
concept LowerError = requires(const E& e) {
    Error::from(e);
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(const char* message) { return fail(std::string(message)); }
template <LowerError E>
std::unexpected<Error> fail(const E& e) {
    return std::unexpected(Error::from(e));
}

// A lower result as the handlers' result, with `context` (text, or a function that
// makes it, called only on failure) put over a failure. Saves writing the same
// early return at every boundary:
//   auto key = with_context(read_key(path), [&] { return "Failed to read key from " + shown; });
//   if (!key) return fail(key.error());
template <class T, LowerError E, class Context>
Result<T> with_context(std::expected<T, E>&& r, Context&& context) {
    if (!r) {
        if constexpr (std::invocable<Context>) {
            return std::unexpected(Error::wrap(std::forward<Context>(context)(), Error::from(r.error())));
        } else {
            return std::unexpected(Error::wrap(std::string(std::forward<Context>(context)), Error::from(r.error())));
        }
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// The report the front end prints on standard error for a failed command.
std::string render_error_report(const Error& e);

}  // namespace tamsel

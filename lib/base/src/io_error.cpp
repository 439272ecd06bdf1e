#include "tamsel/base/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tamsel::base {

// Code 2, for example, becomes "No such file or directory (os error 2)".
IoError IoError::from_errno(int code) {
    return IoError(code, fmt::format("{} (os error {})", std::strerror(code), code));
}

}  // namespace tamsel::base

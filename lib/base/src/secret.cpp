/*
 * Zeroes memory through explicit_bzero, which compilers may not optimise away.
 */
#include "tamsel/base/secret.hpp"

#include <string.h>

namespace tamsel::base {

void secure_zero(void* p, std::size_t n) noexcept {
    if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

}  // namespace tamsel::base

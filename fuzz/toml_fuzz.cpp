// The TOML reader with its depth guard: any bytes, never a crash or a stack overflow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tamsel/base/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tamsel::base::parse_toml(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

// A cradleBin from outside: the metadata and payload readers on the bytes, and the
// seven-test validator on the file, which must always give seven results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "input_file.hpp"
#include "tamsel/cradlebin/validator.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cb = tamsel::cradlebin;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)cb::metadata_from_bytes(bytes);
    if (const auto at = cb::payload_offset(bytes); at && *at > size) std::abort();
    const auto path = tamsel::fuzz::write_input("input.cradle", data, size);
    if (cb::validate_cradlebin(path).size() != 7) std::abort();
    return 0;
}

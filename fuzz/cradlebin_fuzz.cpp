// A cradleBin from outside: the metadata and payload readers on the bytes, and the
// seven-test validator on the file, which must always give seven results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "input_file.hpp"
#include "tamsel/cradlebin/validator.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cb = tamsel::cradlebin;
    const auto path = tamsel::fuzz::write_input("input.cradle", data, size);
    (void)cb::extract_metadata(path);
    if (const auto payload = cb::extract_payload(path); payload && payload->size() > size) std::abort();
    (void)cb::head_metadata(path, size);
    if (cb::validate_cradlebin(path).size() != 7) std::abort();
    return 0;
}

#pragma once
// One source file as the transport checks see it: which rows of the pattern tables its text
// holds and whether it is a test, found with one read and one pass over its bytes.
#include <cstdint>
#include <filesystem>
#include <string>

#include "tamsel/scan/matcher.hpp"

namespace tamsel::scan {

struct TransportFile {
    std::string relative;      // to the corvel directory
    bool test_path = false;    // is_test_path(relative)
    bool test_module = false;  // the text holds TEST_MODULE_MARKER
    // Bit i stands for row i of SELF_BINDING_PATTERNS, INJECTION_PATTERNS.
    std::uint32_t self_binding = 0;
    std::uint32_t injection = 0;
    bool unix_api = false;  // any of UNIX_API_PATTERNS
    // Bit i for PLATFORM_GUARD_PATTERNS[i], then bit 3 + i for BIND_MODE_GUARD_PATTERNS[i].
    std::uint32_t guards = 0;

    bool is_test_file() const { return test_path || test_module; }
    // Unix-only APIs without one of the platform guards (the validator's rule).
    bool unguarded() const { return unix_api && (guards & 0b111u) == 0; }
    // Unix-only APIs without a platform or bind-mode guard (the report's rule).
    bool unguarded_ignoring_bind_mode() const { return unix_api && guards == 0; }
};

// Holds the compiled patterns; scan() may run on several threads at once.
class TransportScanner {
public:
    TransportScanner();

    // Reads `file` once. A file that cannot be read or is not UTF-8 counts as empty text.
    TransportFile scan(const std::filesystem::path& file, const std::filesystem::path& corvel) const;

private:
    PatternSet patterns_;
};

}  // namespace tamsel::scan

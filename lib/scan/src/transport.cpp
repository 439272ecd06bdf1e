#include "tamsel/scan/transport.hpp"

#include <array>
#include <string_view>

#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scan/patterns.hpp"
#include "tamsel/scan/source.hpp"

namespace tamsel::scan {

namespace {

// Where each table starts in the one set the scanner searches for.
constexpr std::size_t SELF_BINDING_AT = 0;
// Each offset is the previous one plus that table's size: tables of 3 and 5 patterns would put the
// next ones at 3 and 8.
constexpr std::size_t INJECTION_AT = SELF_BINDING_AT + SELF_BINDING_PATTERNS.size();
constexpr std::size_t UNIX_API_AT = INJECTION_AT + INJECTION_PATTERNS.size();
constexpr std::size_t PLATFORM_GUARD_AT = UNIX_API_AT + UNIX_API_PATTERNS.size();
constexpr std::size_t BIND_MODE_GUARD_AT = PLATFORM_GUARD_AT + PLATFORM_GUARD_PATTERNS.size();
constexpr std::size_t TEST_MODULE_AT = BIND_MODE_GUARD_AT + BIND_MODE_GUARD_PATTERNS.size();
constexpr auto ALL_PATTERNS =
    join_patterns(SELF_BINDING_PATTERNS, INJECTION_PATTERNS, UNIX_API_PATTERNS, PLATFORM_GUARD_PATTERNS,
                  BIND_MODE_GUARD_PATTERNS, std::array{TEST_MODULE_MARKER});

// The result is narrowed to 32 bits, so a range wider than that would lose its upper patterns.
std::uint32_t bits(PatternMask found, std::size_t at, std::size_t count) {
    return static_cast<std::uint32_t>(pattern_bits(found, at, count));
}

}  // namespace

TransportScanner::TransportScanner() : patterns_(ALL_PATTERNS) {}

TransportFile TransportScanner::scan(const std::filesystem::path& file, const std::filesystem::path& corvel) const {
    TransportFile result;
    result.relative = relative_path(file, corvel);
    result.test_path = is_test_path(result.relative);

    // One buffer per thread for every file it scans: no allocation, and no fresh pages to fault
    // in, per file. One that grew for a very large file is let go again.
    constexpr std::size_t KEPT = std::size_t{4} << 20;
    thread_local base::ReadBuffer buffer;
    struct Release {
        ~Release() { buffer.release_above(KEPT); }
    } release;
    if (!base::read_file_into(file, buffer)) return result;
    const std::string_view text = buffer.view();
    auto found = patterns_.find(text);
    // Only a text that showed something needs the UTF-8 check: text that is not UTF-8 counts as
    // empty, and empty text shows nothing either.
    if (found.patterns != 0 && !found.ascii && !base::is_valid_utf8(text)) return result;

    const PatternMask p = found.patterns;
    result.self_binding = bits(p, SELF_BINDING_AT, SELF_BINDING_PATTERNS.size());
    result.injection = bits(p, INJECTION_AT, INJECTION_PATTERNS.size());
    result.unix_api = bits(p, UNIX_API_AT, UNIX_API_PATTERNS.size()) != 0;
    result.guards = bits(p, PLATFORM_GUARD_AT, PLATFORM_GUARD_PATTERNS.size() + BIND_MODE_GUARD_PATTERNS.size());
    result.test_module = has_pattern(p, TEST_MODULE_AT);
    return result;
}

}  // namespace tamsel::scan

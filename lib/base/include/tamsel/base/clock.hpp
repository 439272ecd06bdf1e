#pragma once
// Times as text, in UTC and without the C library's locale.
#include <chrono>
#include <cstdint>
#include <string>

namespace tamsel::base {

struct UtcText {
    std::string date_time;     // "2026-01-05T14:03:27"
    std::int64_t nanoseconds;  // within that second, 0 to 999,999,999
};

// RFC 3339 date and time of day in UTC, whole seconds, and what is left of the second.
UtcText utc_text(std::chrono::system_clock::time_point when);
// The same for a time in whole seconds, which reaches past 2262, where the nanosecond
// count of a system_clock time point ends.
UtcText utc_text(std::chrono::sys_seconds when);

// The local date as "March 07, 2026": English month names and a two-digit day,
// whatever the locale. Where the time zone cannot be determined the C library
// falls back to UTC, which is the best date there is then.
std::string local_long_date(std::chrono::system_clock::time_point when);

}  // namespace tamsel::base

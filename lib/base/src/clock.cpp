/*
 * Turns system-clock times into text: UTC to the second with the nanoseconds kept apart as a
 * number, and a long date in the local time zone.
 */
#include "tamsel/base/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tamsel::base {

UtcText utc_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounds towards the past, so the remainder is never negative: a quarter second before 1970
    // gives second -1 and 750,000,000 nanoseconds.
    const auto secs = floor<seconds>(when);
    UtcText text = utc_text(secs);
    text.nanoseconds = static_cast<std::int64_t>(duration_cast<nanoseconds>(when - secs).count());
    return text;
}

UtcText utc_text(std::chrono::sys_seconds when) {
    const std::time_t t = when.time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec),
            0};
}

std::string local_long_date(std::chrono::system_clock::time_point when) {
    static constexpr const char* MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // localtime_r need not read the TZ setting itself, so the zone is loaded first.
    tzset();
    localtime_r(&t, &tm);
    return fmt::format("{} {:02}, {:04}", MONTHS[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
}

}  // namespace tamsel::base

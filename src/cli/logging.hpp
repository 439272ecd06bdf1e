#pragma once
// The process-wide logger: one line per event on standard output,
// "<RFC 3339 UTC, microseconds>Z <LEVEL right-aligned in 5> <message>".
#include <chrono>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace tamsel::cli {

enum class LogLevel { debug, info, error };
enum class LogColour { on, off };

LogLevel choose_log_level(bool verbose, bool quiet);
// Colour is off only when NO_COLOR holds a non-empty value.
LogColour log_colour_from_environment();

// One log line, line feed included.
std::string format_log_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                            std::string_view message, LogColour colour);

void install_logger(LogLevel level, LogColour colour);

}  // namespace tamsel::cli

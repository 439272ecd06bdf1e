/*
 * Checks the log line format, the choice of level from the two flags, and the colour switch read
 * from the environment. Times are passed in, so the expected lines are exact; the colour test
 * changes the process environment and has to restore it.
 */
#include "cli/logging.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tamsel::cli {
namespace {

using namespace std::chrono;

TEST(LogLine, FormatsTimestampLevelAndMessage) {
    const auto when = sys_days{year{2025} / 3 / 1} + 14h + 5min + 9s + 123456us;
    EXPECT_EQ(format_log_line(when, spdlog::level::info, "Found 2 flintBins", LogColour::off),
              "2025-03-01T14:05:09.123456Z  INFO Found 2 flintBins\n");
    EXPECT_EQ(format_log_line(when, spdlog::level::debug, "m", LogColour::off),
              "2025-03-01T14:05:09.123456Z DEBUG m\n");
    // A time given in whole days still prints all six decimals.
    EXPECT_EQ(format_log_line(sys_days{year{2025} / 1 / 2}, spdlog::level::warn, "m", LogColour::off),
              "2025-01-02T00:00:00.000000Z  WARN m\n");
    // The padding that makes levels five wide lies inside the colour codes, and the message stays
    // uncoloured.
    EXPECT_EQ(format_log_line(when, spdlog::level::info, "m", LogColour::on),
              "\x1b[2m2025-03-01T14:05:09.123456Z\x1b[0m \x1b[32m INFO\x1b[0m m\n");
}

TEST(LogLevel, VerboseWinsOverQuiet) {
    EXPECT_EQ(choose_log_level(true, true), LogLevel::debug);
    EXPECT_EQ(choose_log_level(false, true), LogLevel::error);
    EXPECT_EQ(choose_log_level(false, false), LogLevel::info);
}

TEST(LogColour, OnlyNonEmptyNoColorTurnsColourOff) {
    // Put back what the suite was started with, for the tests that run after this one.
    const char* was = std::getenv("NO_COLOR");
    // Copied, because the setenv calls below may invalidate the pointer from getenv.
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_EQ(log_colour_from_environment(), LogColour::off);
    ::setenv("NO_COLOR", "", 1);
    EXPECT_EQ(log_colour_from_environment(), LogColour::on);
    ::unsetenv("NO_COLOR");
    EXPECT_EQ(log_colour_from_environment(), LogColour::on);
    // If it was unset at the start, the unsetenv above has already restored that.
    if (saved) ::setenv("NO_COLOR", saved->c_str(), 1);
}

}  // namespace
}  // namespace tamsel::cli

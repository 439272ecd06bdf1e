/*
 * Turns log events into single lines of text and hands them to the console. install_logger
 * replaces spdlog's default logger with one whose sink runs each event through LineFormatter, and
 * so through format_log_line, before console::log_out gets the text. The colour choice is fixed
 * when the logger is installed. The base sink's mutex lets one thread at a time format and write.
 */
#include "cli/logging.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "console/console.hpp"
#include "tamsel/base/clock.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::cli {

// verbose is tested first, so it wins when both flags are set.
LogLevel choose_log_level(bool verbose, bool quiet) {
    if (verbose) return LogLevel::debug;
    if (quiet) return LogLevel::error;
    return LogLevel::info;
}

LogColour log_colour_from_environment() {
    // Only a non-empty text turns colour off; a value that is not valid UTF-8 counts as unset.
    const char* v = std::getenv("NO_COLOR");
    return (v != nullptr && *v != '\0' && base::is_valid_utf8(v)) ? LogColour::off : LogColour::on;
}

namespace {

struct LevelStyle {
    std::string_view name;
    std::string_view colour;
};

// Names are padded to five characters so that messages line up. err, critical and whatever else is
// not listed fall to the default and read as ERROR.
LevelStyle style_of(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return {"TRACE", "\x1b[35m"};
        case spdlog::level::debug: return {"DEBUG", "\x1b[34m"};
        case spdlog::level::info: return {" INFO", "\x1b[32m"};
        case spdlog::level::warn: return {" WARN", "\x1b[33m"};
        default: return {"ERROR", "\x1b[31m"};
    }
}

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(LogColour colour) : colour_(colour) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string text =
            format_log_line(msg.time, msg.level, std::string_view(msg.payload.data(), msg.payload.size()), colour_);
        dest.append(text.data(), text.data() + text.size());
    }
    // spdlog clones a formatter when several sinks share it, so the copy has to carry the colour
    // along.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
    LogColour colour_;
};

// Log lines reach standard output through the console, checked like every other line.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t text;
        formatter_->format(msg, text);
        console::log_out(std::string_view(text.data(), text.size()));
    }
    void flush_() override {}
};

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                            std::string_view message, LogColour colour) {
    const auto [date_time, nanos] = base::utc_text(when);
    // Whole microseconds, cut rather than rounded and zero-padded to six digits: 1234567
    // nanoseconds become .001234.
    const std::string stamp = fmt::format("{}.{:06}Z", date_time, nanos / 1000);
    const LevelStyle style = style_of(level);
    if (colour == LogColour::off) return fmt::format("{} {} {}\n", stamp, style.name, message);
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}\n", stamp, style.colour, style.name, message);
}

void install_logger(LogLevel level, LogColour colour) {
    auto sink = std::make_shared<ConsoleSink>();
    auto logger = std::make_shared<spdlog::logger>("tamsel", std::move(sink));
    // The logger forwards a formatter to the sinks it already holds, so the sink must be attached
    // before this call.
    logger->set_formatter(std::make_unique<LineFormatter>(colour));
    const auto lvl = level == LogLevel::debug  ? spdlog::level::debug
                     : level == LogLevel::info ? spdlog::level::info
                                               : spdlog::level::err;
    logger->set_level(lvl);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
    // Sets the level in spdlog's registry too, so that loggers initialised through it later start
    // with the same one.
    spdlog::set_level(lvl);
}

}  // namespace tamsel::cli

/*
 * Turns counts of finished work into a progress line and limits how often it is redrawn. Workers
 * report through add or set, which update the shared count and pass it to maybe_draw; there an
 * atomic deadline lets one thread claim each redraw, and render_progress builds the text for
 * show_transient. The line belongs to its Progress object, whose destructor erases it.
 */
#include "console/progress.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "console/console.hpp"

namespace tamsel::console {

namespace {

// Ten redraws a second at most; the first after a quarter of a second.
constexpr std::chrono::milliseconds REDRAW_EVERY{100};
constexpr std::chrono::milliseconds FIRST_DRAW_AFTER{250};

std::string clock_text(double seconds) {
    // Rounds up, so unfinished work does not show 0:00: 12.8 seconds gives "0:13", and 3725 gives
    // "1:02:05".
    const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
    if (whole >= 3600) return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace

std::string human_bytes(std::uint64_t bytes) {
    constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Moves up before rounding could print "1024.0".
    while (value >= 1023.95 && unit + 1 < std::size(UNITS)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

std::string render_progress(std::string_view label, ProgressUnit unit, std::uint64_t done, std::uint64_t total,
                            std::chrono::duration<double> elapsed) {
    // Without this clamp a count beyond the total would show more than 100%.
    done = std::min(done, total);
    const auto percent =
        total == 0 ? 100 : static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    if (unit == ProgressUnit::items) return fmt::format("{} {} / {} ({}%)", label, done, total, percent);

    std::string text = fmt::format("{} {} / {} ({}%)", label, human_bytes(done), human_bytes(total), percent);
    const double seconds = elapsed.count();
    // With nothing done the rate would be zero, and the time left is divided by it.
    if (done == 0 || seconds <= 0.0) return text;
    const double rate = static_cast<double>(done) / seconds;
    text += fmt::format("  {}/s", human_bytes(static_cast<std::uint64_t>(rate)));
    if (done < total) text += fmt::format("  {} left", clock_text(static_cast<double>(total - done) / rate));
    return text;
}

Progress::Progress(std::string label, ProgressUnit unit, std::uint64_t total)
    : label_(std::move(label)),
      unit_(unit),
      total_(total),
      enabled_(progress_allowed()),
      start_(Clock::now()),
      next_draw_((start_ + FIRST_DRAW_AFTER).time_since_epoch().count()) {}

Progress::~Progress() {
    if (enabled_) clear_transient();
}

// fetch_add returns the count before the addition, so the amount is added again to get the new
// one.
void Progress::add(std::uint64_t amount) { maybe_draw(done_.fetch_add(amount, std::memory_order_relaxed) + amount); }

void Progress::set(std::uint64_t done) {
    done_.store(done, std::memory_order_relaxed);
    maybe_draw(done);
}

void Progress::maybe_draw(std::uint64_t done) {
    if (!enabled_) return;
    const auto now = Clock::now();
    auto due = next_draw_.load(std::memory_order_relaxed);
    if (now.time_since_epoch().count() < due) return;
    // One thread wins the slot; the others go on with their work.
    const auto next = (now + REDRAW_EVERY).time_since_epoch().count();
    if (!next_draw_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    show_transient(render_progress(label_, unit_, done, total_, now - start_));
}

}  // namespace tamsel::console

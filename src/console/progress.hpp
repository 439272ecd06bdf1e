#pragma once
// The progress line of long work: one line on standard error, redrawn in place, shown only when
// standard error is a terminal and the run is not quiet, so scripts and CI see exactly the same bytes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel::console {

enum class ProgressUnit { bytes, items };

// The line for `done` of `total` after `elapsed`: "Packing 1.5 GiB / 3.0 GiB (50%)  120.0 MiB/s  0:13 left"
// for bytes, "Scanning corvels 12 / 340 (3%)" for items. Rate and time left once there is a rate to tell.
std::string render_progress(std::string_view label, ProgressUnit unit, std::uint64_t done, std::uint64_t total,
                            std::chrono::duration<double> elapsed);

// Binary units as people read them: 512 B, 1.5 KiB, 120.0 MiB, 3.0 GiB.
std::string human_bytes(std::uint64_t bytes);

// One piece of long work. `add` may be called from any thread and is cheap when nothing is drawn
// (an atomic add and a clock read); the line is redrawn at most ten times a second, the first time
// only once the work has run for a moment, so quick runs never flicker. The destructor erases it.
class Progress {
public:
    Progress(std::string label, ProgressUnit unit, std::uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void add(std::uint64_t amount);
    // For work that tells how far it is rather than how much more it did.
    void set(std::uint64_t done);

private:
    using Clock = std::chrono::steady_clock;
    void maybe_draw(std::uint64_t done);

    std::string label_;
    ProgressUnit unit_;
    std::uint64_t total_;
    bool enabled_;
    Clock::time_point start_;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<Clock::rep> next_draw_;
};

}  // namespace tamsel::console

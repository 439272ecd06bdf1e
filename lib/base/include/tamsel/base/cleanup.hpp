#pragma once
// Files that must not outlive an interrupted run: a temporary file not yet renamed
// into place, a scratch directory. Registered paths are removed if the process is
// ended by SIGINT, SIGTERM or SIGHUP, before the signal takes its usual course.
#include <filesystem>

namespace tamsel::base {

// Installs the handlers; once, early in main.
void remove_registered_on_signal();

// Keeps `path` registered for its lifetime. A path that does not fit the fixed table
// is simply not cleaned up on a signal.
class RemoveOnSignal {
public:
    explicit RemoveOnSignal(const std::filesystem::path& path);
    RemoveOnSignal(RemoveOnSignal&& other) noexcept;
    RemoveOnSignal& operator=(RemoveOnSignal&&) = delete;
    ~RemoveOnSignal();

private:
    int slot_ = -1;
};

}  // namespace tamsel::base

#pragma once
// What must not outlive a run that a signal ends: a temporary file not yet renamed into
// place, a scratch directory, a child in a process group of its own. When SIGINT, SIGTERM,
// SIGHUP or SIGPIPE (a reader that went away) ends the process, registered groups are
// killed and registered paths removed before the signal takes its usual course.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tamsel::base {

// Installs the handlers; once, early in main.
void clean_up_on_signal();

// A function the clean-up calls last, such as the erasing of a terminal's transient line, so that the shell's
// prompt does not follow a fragment of it. It runs in a signal handler: async-signal-safe calls only.
// nullptr for none.
void call_on_signal(void (*hook)());

// The same clean-up, then the end of the process by `sig` even where `sig` is ignored: a
// write that met a closed reader (EPIPE) ends the run as SIGPIPE would have.
[[noreturn]] void clean_up_and_die(int sig);

// Keeps `path` registered for its lifetime. A path that does not fit the fixed table
// is simply not cleaned up on a signal.
class RemoveOnSignal {
public:
    explicit RemoveOnSignal(const std::filesystem::path& path);
    // `name` taken from the folder `dir`, which must stay open as long as this lives.
    RemoveOnSignal(int dir, const std::string& name);
    RemoveOnSignal(RemoveOnSignal&& other) noexcept;
    RemoveOnSignal& operator=(RemoveOnSignal&&) = delete;
    ~RemoveOnSignal();

private:
    int slot_ = -1;
};

// Keeps a child's process group registered for its lifetime; a signal that ends the run
// kills the group (SIGKILL), which the terminal's interrupt does not reach.
class KillGroupOnSignal {
public:
    explicit KillGroupOnSignal(pid_t group);
    KillGroupOnSignal(const KillGroupOnSignal&) = delete;
    KillGroupOnSignal& operator=(const KillGroupOnSignal&) = delete;
    ~KillGroupOnSignal();

private:
    int slot_ = -1;
};

// Holds back the signals whose clean-up runs, in the calling thread, for its lifetime, so
// that nothing started before its registration can be missed; they arrive when it ends.
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld();

private:
    sigset_t old_{};
};

}  // namespace tamsel::base

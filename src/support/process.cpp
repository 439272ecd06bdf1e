#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "tamsel/base/cleanup.hpp"
#include "tamsel/base/fd.hpp"

extern char** environ;

namespace tamsel::process {

namespace {

using base::Fd;
using base::IoError;
using base::IoResult;

struct Pipe {
    Fd read, write;
};

IoResult<void> open_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec, so no other child we start keeps a write end open and
    // delays the end-of-file we wait for.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return {};
}

// A posix_spawn settings object, destroyed with the scope when it was initialised.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { ok_ = Init(&value_) == 0; }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    ~SpawnObject() {
        if (ok_) Destroy(&value_);
    }
    bool ok() const { return ok_; }
    T* get() { return &value_; }

private:
    T value_{};
    bool ok_ = false;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using Attributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// How draining the pipes ended.
enum class Drained { closed, exited, timed_out };

// Reads both pipes until both reach end-of-file, whichever fills first, so a
// child that writes much to one stream never blocks on the other.
// A pipe that fails to read is closed at once, so the child cannot block on it.
// With a deadline it also stops when the child exits (reaped into `status`: what it
// left running may hold the pipes open) or when the deadline passes.
IoResult<Drained> drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err,
                        std::optional<std::chrono::steady_clock::time_point> deadline, std::size_t keep, pid_t pid,
                        int& status) {
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    std::array<Fd*, 2> owners{&out_fd, &err_fd};
    std::array<std::string*, 2> sinks{&out, &err};
    int open_count = 2;
    char buf[16384];
    bool exited = false;
    while (open_count > 0) {
        int timeout = -1;
        if (deadline && !exited) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Drained::timed_out;
            // Short slices: whether the child has exited is checked between them.
            timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 50));
        } else if (exited) {
            timeout = 0;  // take what is already written, then stop
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0 && exited) return Drained::exited;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                const std::size_t room = keep - std::min(keep, sinks[i]->size());
                sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(got)));
            } else if (got == 0 || errno != EINTR) {
                owners[i]->reset();
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open_count;
            }
        }
        if (deadline && !exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    return exited ? Drained::exited : Drained::closed;
}

// Waits for the child; with a deadline, kills its group once that passes.
IoResult<bool> wait_child(pid_t pid, int& status, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (got == pid) return false;
        if (got < 0 && errno != EINTR) return std::unexpected(IoError::last());
        if (got == 0) {
            if (std::chrono::steady_clock::now() >= *deadline) {
                ::kill(-pid, SIGKILL);
                deadline.reset();
                if (auto r = wait_child(pid, status, std::nullopt); !r) return r;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace

IoResult<Output> run(const Invocation& inv) {
    Pipe out_pipe, err_pipe;
    if (auto r = open_pipe(out_pipe); !r) return std::unexpected(r.error());
    if (auto r = open_pipe(err_pipe); !r) return std::unexpected(r.error());

    FileActions actions;
    Attributes attrs;
    if (!actions.ok() || !attrs.ok()) return std::unexpected(IoError::from_errno(ENOMEM));
    int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), STDERR_FILENO);
    if (rc == 0 && inv.cwd) rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), inv.cwd->c_str());
    // The child starts with default signal handling and an empty mask, whatever ours are.
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attrs.get(), &mask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attrs.get(), &defaults);
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A group of its own, so that a timed-out child can be ended with whatever it started.
    if (rc == 0 && inv.limits.time) {
        rc = ::posix_spawnattr_setpgroup(attrs.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (rc == 0) rc = ::posix_spawnattr_setflags(attrs.get(), static_cast<short>(flags));
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));

    std::vector<char*> argv;
    argv.reserve(inv.args.size() + 2);
    argv.push_back(const_cast<char*>(inv.program.c_str()));
    for (const auto& a : inv.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A group of its own is out of reach of the terminal's interrupt: it is registered so that a
    // signal ending our run ends it too, with signals held so none falls between start and registration.
    std::optional<base::KillGroupOnSignal> on_signal;
    {
        base::SignalsHeld held;
        // glibc reports a failed exec (missing program, bad directory) as the return value here.
        rc = ::posix_spawnp(&pid, inv.program.c_str(), actions.get(), attrs.get(), argv.data(), environ);
        if (rc == 0 && inv.limits.time) on_signal.emplace(pid);
    }
    out_pipe.write.reset();
    err_pipe.write.reset();
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));

    Output result;
    int status = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (inv.limits.time) deadline = std::chrono::steady_clock::now() + *inv.limits.time;
    auto drained =
        drain(out_pipe.read, err_pipe.read, result.out, result.err, deadline, inv.limits.output, pid, status);
    out_pipe.read.reset();
    err_pipe.read.reset();
    if (drained && *drained == Drained::timed_out) {
        ::kill(-pid, SIGKILL);
        result.timed_out = true;
    }
    if (!drained || *drained != Drained::exited) {
        // A child that closed its output may still run: it gets what is left of its time.
        auto waited = wait_child(pid, status, result.timed_out ? std::nullopt : deadline);
        if (!waited) return std::unexpected(waited.error());
        if (*waited) result.timed_out = true;
    }
    if (!drained) return std::unexpected(drained.error());
    // Whatever the child left running in its group goes with it.
    if (inv.limits.time) ::kill(-pid, SIGKILL);
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exit_code = -1;
    } else {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace tamsel::process

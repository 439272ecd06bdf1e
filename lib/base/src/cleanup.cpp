#include "tamsel/base/cleanup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace tamsel::base {

namespace {

constexpr std::size_t SLOTS = 32;
constexpr std::size_t PATH_BYTES = 4096;
// SIGQUIT is Ctrl-\\ at a terminal; SIGXFSZ ends a run that writes past its file-size limit.
constexpr std::array CLEANED_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXFSZ};

// A slot is claimed by flipping `used`, filled, then published by `ready`; the
// handler reads only published slots, with calls that are safe in a handler.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<bool> ready{false};
    int dir = AT_FDCWD;  // what a relative path is taken from
    char path[PATH_BYTES] = {};
};
std::array<Slot, SLOTS> g_slots;

// A process group per slot, 0 when free: one word, so claiming and reading need no more.
std::array<std::atomic<pid_t>, SLOTS> g_groups{};

std::atomic<void (*)()> g_hook{nullptr};

void clean_up() {
    // The children first: one of them might still be writing into a registered path.
    for (const auto& group : g_groups) {
        if (const pid_t g = group.load(); g > 0) ::kill(-g, SIGKILL);
    }
    for (Slot& slot : g_slots) {
        if (!slot.ready.load()) continue;
        // A scratch directory is removed if empty; a file is unlinked.
        if (::unlinkat(slot.dir, slot.path, 0) != 0) ::unlinkat(slot.dir, slot.path, AT_REMOVEDIR);
    }
    // Last, once the children are killed: they may share the terminal it writes to.
    if (auto* hook = g_hook.load()) hook();
}

extern "C" void clean_up_and_reraise(int sig) {
    clean_up();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void clean_up_on_signal() {
    for (const int sig : CLEANED_SIGNALS) {
        struct sigaction old {};
        // A signal ignored by whoever started us stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = clean_up_and_reraise;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

void call_on_signal(void (*hook)()) { g_hook.store(hook); }

void clean_up_and_die(int sig) {
    clean_up();
    ::signal(sig, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the signal's default action ends the process
}

RemoveOnSignal::RemoveOnSignal(const std::filesystem::path& path) : RemoveOnSignal(AT_FDCWD, path.native()) {}

RemoveOnSignal::RemoveOnSignal(int dir, const std::string& text) {
    if (text.empty() || text.size() >= PATH_BYTES) return;
    for (std::size_t i = 0; i < SLOTS; ++i) {
        bool expected = false;
        if (!g_slots[i].used.compare_exchange_strong(expected, true)) continue;
        g_slots[i].dir = dir;
        std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
        g_slots[i].ready.store(true);
        slot_ = static_cast<int>(i);
        return;
    }
}

RemoveOnSignal::RemoveOnSignal(RemoveOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }

RemoveOnSignal::~RemoveOnSignal() {
    if (slot_ < 0) return;
    Slot& slot = g_slots[static_cast<std::size_t>(slot_)];
    slot.ready.store(false);
    slot.used.store(false);
}

KillGroupOnSignal::KillGroupOnSignal(pid_t group) {
    if (group <= 0) return;
    for (std::size_t i = 0; i < SLOTS; ++i) {
        pid_t expected = 0;
        if (!g_groups[i].compare_exchange_strong(expected, group)) continue;
        slot_ = static_cast<int>(i);
        return;
    }
}

KillGroupOnSignal::~KillGroupOnSignal() {
    if (slot_ >= 0) g_groups[static_cast<std::size_t>(slot_)].store(0);
}

SignalsHeld::SignalsHeld() {
    sigset_t held{};
    sigemptyset(&held);
    for (const int sig : CLEANED_SIGNALS) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &old_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace tamsel::base

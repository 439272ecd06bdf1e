#include "tamsel/base/cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace tamsel::base {

namespace {

constexpr std::size_t SLOTS = 32;
constexpr std::size_t PATH_BYTES = 4096;

// A slot is claimed by flipping `used`, filled, then published by `ready`; the
// handler reads only published slots, with calls that are safe in a handler.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<bool> ready{false};
    char path[PATH_BYTES] = {};
};
std::array<Slot, SLOTS> g_slots;

extern "C" void remove_and_reraise(int sig) {
    for (Slot& slot : g_slots) {
        if (!slot.ready.load()) continue;
        // A scratch directory is removed if empty; a file is unlinked.
        if (::unlink(slot.path) != 0) ::rmdir(slot.path);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void remove_registered_on_signal() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal ignored by whoever started us stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = remove_and_reraise;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
    }
}

RemoveOnSignal::RemoveOnSignal(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.size() >= PATH_BYTES) return;
    for (std::size_t i = 0; i < SLOTS; ++i) {
        bool expected = false;
        if (!g_slots[i].used.compare_exchange_strong(expected, true)) continue;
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

}  // namespace tamsel::base

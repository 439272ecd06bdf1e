#include "tamsel/base/pool.hpp"

#include <sched.h>
#include <unistd.h>

namespace tamsel::base {

unsigned available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

void own_descriptor_table() {
    // The thread that started the process keeps the table everything else shares; with no
    // worker threads the pool runs the work there.
    thread_local const bool owned = ::gettid() != ::getpid() && ::unshare(CLONE_FILES) == 0;
    (void)owned;
}

}  // namespace tamsel::base

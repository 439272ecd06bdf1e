#include "tamsel/scan/pool.hpp"

#include <algorithm>

namespace tamsel::scan {

std::size_t worker_count(std::size_t units) {
    // Scanning is bound by the processor once the page cache is warm; more threads than
    // cores would only take turns.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(units, cores);
}

}  // namespace tamsel::scan

#pragma once
// Work spread over the cores with the results taken back in order.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel::scan {

// How many workers `units` pieces of work get: one per core, never more than there is work.
std::size_t worker_count(std::size_t units);

// Runs `work(i)` for every i below `count` on a few worker threads and hands each result to
// `take(i, result)` on the calling thread, in index order, so output can follow a listing while
// the work runs on every core. `take` returns false to stop: nothing more is handed over and
// the workers claim no further work. Workers run at most a small window ahead of `take`, so the
// memory held does not grow with `count`. An exception from `work` is thrown again here.
template <class Work, class Take>
void for_each_ordered(std::size_t count, Work&& work, Take&& take) {
    using Result = std::invoke_result_t<Work&, std::size_t>;
    const std::size_t threads = worker_count(count);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!take(i, work(i))) return;
        }
        return;
    }

    struct Slot {
        std::optional<Result> result;
        std::exception_ptr error;
        bool filled() const { return result.has_value() || error != nullptr; }
    };
    const std::size_t window = 4 * threads;
    std::vector<Slot> slots(window);
    std::mutex mutex;
    std::condition_variable room;   // workers wait for the window to move on
    std::condition_variable ready;  // the taker waits for its next result
    std::size_t next = 0;
    std::size_t taken = 0;
    bool stopping = false;

    const auto worker = [&] {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mutex);
                room.wait(lock, [&] { return stopping || next >= count || next < taken + window; });
                if (stopping || next >= count) return;
                i = next++;
            }
            Slot slot;
            try {
                slot.result.emplace(work(i));
            } catch (...) {
                slot.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                slots[i % window] = std::move(slot);
            }
            ready.notify_one();
        }
    };
    const auto stop = [&] {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        room.notify_all();
    };

    std::vector<std::jthread> pool;
    // Destroyed before the pool, so the workers are told to stop before they are joined,
    // whichever way this function is left.
    struct StopOnExit {
        decltype(stop)& call;
        ~StopOnExit() { call(); }
    } stop_on_exit{stop};
    pool.reserve(threads);
    for (std::size_t k = 0; k < threads; ++k) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            // Fewer threads than cores still get the work done; none at all cannot.
            if (pool.empty()) throw;
            break;
        }
    }

    for (std::size_t d = 0; d < count; ++d) {
        Slot slot;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return slots[d % window].filled(); });
            slot = std::move(slots[d % window]);
            slots[d % window] = Slot{};
            ++taken;
        }
        room.notify_all();
        if (slot.error) std::rethrow_exception(slot.error);
        if (!take(d, std::move(*slot.result))) return;
    }
}

}  // namespace tamsel::scan

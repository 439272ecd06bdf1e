#pragma once
// Work spread over the cores: how many cores there are, a pool of worker threads whose results
// are taken back in submission or finishing order, and an ordered loop over indices built on it.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tamsel::base {

// The cores this process may run on: its affinity mask, so that `taskset` or a container's
// cpuset is obeyed; what the hardware reports when the mask cannot be read; at least 1.
unsigned available_cores();

// In which order `JobPool::take` hands results back.
enum class Order {
    submitted,  // the oldest job first, waited for even when later ones are done
    finished,   // whichever job finished first
};

// Jobs run on a fixed set of worker threads; their results are taken back on the thread that
// owns the pool. Every job submitted and not yet taken is held, so a caller bounds its memory
// by taking before it submits more. Fewer workers than asked for start when the system refuses
// threads; with none at all, `take` runs the oldest job on the calling thread, so the work
// still gets done. Destroying the pool drops the jobs not started, asks the running ones to
// stop through their stop token and waits for them; the worker threads then end on their own.
template <class R>
class JobPool {
public:
    using Job = std::move_only_function<R(std::stop_token)>;
    struct Taken {
        std::size_t index;  // 0 for the first job submitted
        R result;
    };

    JobPool(std::size_t threads, Order order) : order_(order) {
        workers_.reserve(threads);
        for (std::size_t k = 0; k < threads; ++k) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        std::lock_guard lock(mutex_);
        in_pool_ += workers_.size();
    }
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;
    ~JobPool() {
        stop_.request_stop();
        std::unique_lock lock(mutex_);
        stopping_ = true;
        work_ready_.notify_all();
        // Once every worker is out of its loop none touches the pool again; what is left of each
        // thread, its thread_local objects and the release of its stack, is its own, and is not
        // waited for: at 15 cores joining them was 1.6 ms at the end of a 20 ms scan.
        workers_left_.wait(lock, [&] { return in_pool_ == 0; });
        lock.unlock();
        for (auto& worker : workers_) worker.detach();
    }

    std::size_t threads() const { return workers_.size(); }

    // Jobs submitted and not yet taken.
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return submitted_ - taken_;
    }

    void submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(Queued{submitted_++, std::move(job)});
            if (order_ == Order::submitted) slots_.emplace_back();
        }
        work_ready_.notify_one();
    }

    // The next result in the pool's order, waited for; only while a job is pending. An
    // exception thrown by the job is thrown here.
    Taken take() {
        std::unique_lock lock(mutex_);
        Done done;
        if (workers_.empty()) {
            Queued oldest = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            done = run(oldest);
            lock.lock();
            if (order_ == Order::submitted) slots_.pop_front();
        } else if (order_ == Order::submitted) {
            job_done_.wait(lock, [&] { return slots_.front().has_value(); });
            done = std::move(*slots_.front());
            slots_.pop_front();
        } else {
            job_done_.wait(lock, [&] { return !finished_.empty(); });
            done = std::move(finished_.front());
            finished_.pop_front();
        }
        ++taken_;
        lock.unlock();
        if (done.error) std::rethrow_exception(done.error);
        return Taken{done.index, std::move(*done.result)};
    }

private:
    struct Queued {
        std::size_t index = 0;
        Job job;
    };
    struct Done {
        std::size_t index = 0;
        std::optional<R> result;
        std::exception_ptr error;
    };

    Done run(Queued& queued) {
        Done done{queued.index, std::nullopt, nullptr};
        try {
            done.result.emplace(queued.job(stop_.get_token()));
        } catch (...) {
            done.error = std::current_exception();
        }
        // What the job holds (its input) goes before its result waits to be taken.
        queued.job = nullptr;
        return done;
    }

    void work() {
        for (;;) {
            Queued queued;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) {
                    if (--in_pool_ == 0) workers_left_.notify_all();
                    return;
                }
                queued = std::move(queue_.front());
                queue_.pop_front();
            }
            Done done = run(queued);
            {
                std::lock_guard lock(mutex_);
                if (order_ == Order::submitted) {
                    // Every job not yet taken is at or after `taken_`.
                    slots_[done.index - taken_] = std::move(done);
                } else {
                    finished_.push_back(std::move(done));
                }
            }
            job_done_.notify_one();
        }
    }

    const Order order_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;     // workers wait for a job
    std::condition_variable job_done_;       // the taker waits for a result
    std::condition_variable workers_left_;   // the destructor waits for the workers to leave
    std::deque<Queued> queue_;               // submitted, not started
    std::deque<std::optional<Done>> slots_;  // Order::submitted: one per job not taken, from `taken_` on
    std::deque<Done> finished_;              // Order::finished: results in the order they came
    std::size_t submitted_ = 0;
    std::size_t taken_ = 0;
    bool stopping_ = false;
    std::size_t in_pool_ = 0;  // workers not yet out of their loop
    std::stop_source stop_;
    std::vector<std::jthread> workers_;  // detached once out of their loop
};

// Gives the calling thread a table of file descriptors of its own (unshare(2) CLONE_FILES), once;
// nothing on the thread that started the process. See for_each_ordered.
void own_descriptor_table();

// Runs `work(i)` for every i below `count` on one worker per core (no more than there is
// work) and hands each result to `take(i, result)` on the calling thread, in index order, so
// output can follow a listing while the work runs on every core. `take` returns false to stop:
// nothing more is handed over and no further work starts. Work runs at most a small window
// ahead of `take`, so the memory held does not grow with `count`. An exception from `work` is
// thrown again here. Each worker thread has a table of descriptors of its own: the scans open
// and close a file or more per piece of work, and on one shared table every open and close takes
// the same lock (on 15 cores a tenth of the report's time went to waiting for it). So `work`
// hands back no descriptor, and uses none that the calling thread opens once the loop has begun.
template <class Work, class Take>
void for_each_ordered(std::size_t count, Work&& work, Take&& take) {
    using Result = std::invoke_result_t<Work&, std::size_t>;
    // With one core, or one piece of work, a thread would only add its start-up.
    const std::size_t threads = std::min<std::size_t>(count, available_cores());
    JobPool<Result> pool(threads > 1 ? threads : 0, Order::submitted);
    const std::size_t window = std::max<std::size_t>(1, 4 * pool.threads());
    std::size_t submitted = 0;
    for (std::size_t d = 0; d < count; ++d) {
        for (; submitted < count && submitted < d + window; ++submitted) {
            pool.submit([&work, i = submitted](std::stop_token) {
                own_descriptor_table();
                return work(i);
            });
        }
        if (!take(d, std::move(pool.take().result))) return;
    }
}

}  // namespace tamsel::base

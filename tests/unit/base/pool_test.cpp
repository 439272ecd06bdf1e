// The core count, the job pool and the ordered loop on top of it.
#include "tamsel/base/pool.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tamsel::base {
namespace {

// Counts 0 and 1 cover the empty loop and the single item; 1000 gives workers ample room to finish
// out of turn.
TEST(ForEachOrdered, ResultsComeBackInIndexOrder) {
    for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
        std::vector<std::size_t> seen;
        for_each_ordered(
            count,
            [](std::size_t i) {
                // Uneven work, so that later items often finish first.
                volatile std::size_t spin = (i % 7) * 20000;
                while (spin > 0) spin = spin - 1;
                // The text names its own index, so a result handed over with another item's index
                // is caught as well as a wrong order.
                return std::to_string(i);
            },
            [&](std::size_t i, std::string r) {
                EXPECT_EQ(r, std::to_string(i));
                seen.push_back(i);
                return true;
            });
        // Checked first and fatally, because the loop below reads seen at every index up to count.
        ASSERT_EQ(seen.size(), count);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], i);
    }
}

TEST(ForEachOrdered, StoppingEndsTheWorkSoon) {
    std::atomic<std::size_t> started{0};
    std::size_t taken = 0;
    for_each_ordered(
        100000,
        [&](std::size_t i) {
            // Items may run on several threads at once, so the count has to be atomic.
            ++started;
            return i;
        },
        [&](std::size_t i, std::size_t) {
            ++taken;
            // False comes first at index 9, after indices 0 to 9 have been taken, which makes ten
            // calls.
            return i < 9;
        });
    EXPECT_EQ(taken, 10u);
    // Workers run only a small window ahead of the taker.
    EXPECT_LT(started.load(), 10u + 4 * 64);
}

TEST(ForEachOrdered, AnExceptionFromTheWorkReachesTheCaller) {
    const auto run = [] {
        for_each_ordered(
            50,
            [](std::size_t i) {
                // Item 17 of 50 has items on both sides of it, so the loop has to break off
                // midway.
                if (i == 17) throw std::runtime_error("boom");
                return i;
            },
            [](std::size_t, std::size_t) { return true; });
    };
    EXPECT_THROW(run(), std::runtime_error);
}

TEST(ForEachOrdered, WorkersOpenAndCloseOnTablesOfTheirOwn) {
    if (available_cores() < 2) GTEST_SKIP() << "no worker threads on one core";
    // A descriptor a worker leaves open is not one of the caller's, and the caller's are the
    // workers' too.
    const int mine = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    std::vector<int> left_open;
    for_each_ordered(
        8,
        [&](std::size_t) {
            // F_GETFD fails on a number that is not open in the calling thread's table. If the
            // worker cannot see mine, it returns -1, which the ASSERT_GE after the loop reports.
            const bool sees_mine = ::fcntl(mine, F_GETFD) != -1;
            return sees_mine ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
        },
        [&](std::size_t, int fd) {
            left_open.push_back(fd);
            return true;
        });
    ::close(mine);
    // These numbers were open in a worker's table; here they are looked up in the caller's, where
    // they must mean nothing. The caller's own descriptor is closed before this, since a failing
    // ASSERT_GE leaves the test at once.
    for (int fd : left_open) {
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;
    }
}

TEST(AvailableCores, FollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(available_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
    // What `taskset -c N` does: one core allowed, one core counted.
    std::size_t first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    // The mask may lack CPU 0, so the one CPU kept is the lowest that is already allowed.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Counted under the narrow mask but compared only after the old one is back, so a wrong count
    // does not leave later tests on one core.
    const unsigned seen = available_cores();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(seen, 1u);
}

TEST(JobPool, TakesInTheOrderAsked) {
    for (const Order order : {Order::submitted, Order::finished}) {
        JobPool<int> pool(2, order);
        ASSERT_EQ(pool.threads(), 2u);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // The first job cannot finish before the second has been taken, in finishing order.
        pool.submit([released](std::stop_token) {
            released.wait();
            return 10;
        });
        pool.submit([](std::stop_token) { return 11; });
        EXPECT_EQ(pool.pending(), 2u);
        // In submission order take() waits for job 0, so the release has to come before it or the
        // test would hang. In finishing order it comes after the first take, which can then only
        // return job 1: the indices are 1, 0 and the results 11, 10.
        if (order == Order::submitted) release.set_value();
        const auto first = pool.take();
        if (order == Order::finished) release.set_value();
        const auto second = pool.take();
        const std::vector<std::size_t> expected =
            order == Order::submitted ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1, 0};
        EXPECT_EQ((std::vector<std::size_t>{first.index, second.index}), expected);
        EXPECT_EQ(first.result, 10 + static_cast<int>(first.index));
        EXPECT_EQ(second.result, 10 + static_cast<int>(second.index));
        EXPECT_EQ(pool.pending(), 0u);
    }
}

TEST(JobPool, DestroyingItStopsRunningJobsAndDropsTheRest) {
    // Declared outside the block because the jobs hold a reference to it until the pool is gone.
    std::atomic<int> started{0};
    {
        JobPool<int> pool(1, Order::finished);
        for (int k = 0; k < 5; ++k) {
            pool.submit([&](std::stop_token stop) {
                ++started;
                while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 0;
            });
        }
        while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The wait above makes sure job 0 has started, so the count cannot be 0. That job holds the
    // only thread until stop is requested, so jobs 1 to 4 are still queued when the pool is
    // destroyed.
    EXPECT_EQ(started.load(), 1);
}

// A thread's end (its thread_local objects, the release of its stack) is not waited for: here
// it waits until after the pool is gone, so a destructor that joined would never return.
TEST(JobPool, DestroyingItDoesNotWaitForTheThreadsToEnd) {
    // Both are static because the thread uses them after the pool is gone, and may still be inside
    // notify_all when the test function returns.
    static std::atomic<bool> may_end{false};
    static std::atomic<int> ended{0};
    struct AtThreadEnd {
        ~AtThreadEnd() {
            may_end.wait(false);
            ended.fetch_add(1);
            ended.notify_all();
        }
    };
    {
        JobPool<int> pool(2, Order::submitted);
        pool.submit([](std::stop_token) {
            // Built when a thread first passes this line, so only the thread that ran the job has
            // one, and ended stops at 1 although the pool has two threads.
            thread_local AtThreadEnd at_end;
            (void)at_end;
            return 1;
        });
        EXPECT_EQ(pool.take().result, 1);
    }
    EXPECT_EQ(ended.load(), 0);
    // The store has to precede the notify: a woken waiter checks the value again and sleeps on
    // while it is still false.
    may_end = true;
    may_end.notify_all();
    ended.wait(0);
    EXPECT_EQ(ended.load(), 1);
}

TEST(JobPool, WithoutWorkersTheTakerRunsTheOldestJob) {
    JobPool<std::thread::id> pool(0, Order::finished);
    EXPECT_EQ(pool.threads(), 0u);
    std::atomic<int> ran{0};
    for (int k = 0; k < 3; ++k) {
        pool.submit([&](std::stop_token) {
            ++ran;
            return std::this_thread::get_id();
        });
    }
    // With no workers, submit() only queues. The job runs inside take(), on the calling thread,
    // which is why the ids below match.
    EXPECT_EQ(ran.load(), 0);
    const auto taken = pool.take();
    EXPECT_EQ(taken.index, 0u);
    EXPECT_EQ(taken.result, std::this_thread::get_id());
    // One take() runs one job; the other two have not been touched.
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tamsel::base

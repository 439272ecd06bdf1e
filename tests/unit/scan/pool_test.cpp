// Work on every core, results back in order.
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsel/scan/pool.hpp"

namespace tamsel::scan {
namespace {

TEST(ForEachOrdered, ResultsComeBackInIndexOrder) {
    // With a count of 0 the taker must not run at all, so seen stays empty.
    for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
        std::vector<std::size_t> seen;
        for_each_ordered(
            count,
            [](std::size_t i) {
                // Uneven work, so that later items often finish first.
                volatile std::size_t spin = (i % 7) * 20000;
                while (spin > 0) spin = spin - 1;
                return std::to_string(i);
            },
            [&](std::size_t i, std::string r) {
                EXPECT_EQ(r, std::to_string(i));
                // There is no lock here: the test relies on calls to the taker never overlapping.
                seen.push_back(i);
                return true;
            });
        // The size must be right before the loop below may index seen up to count.
        ASSERT_EQ(seen.size(), count);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i], i);
    }
}

TEST(ForEachOrdered, StoppingEndsTheWorkSoon) {
    // Atomic because the work may run on several threads at once, while taken is changed only by
    // the taker.
    std::atomic<std::size_t> started{0};
    std::size_t taken = 0;
    for_each_ordered(
        100000,
        [&](std::size_t i) {
            ++started;
            return i;
        },
        [&](std::size_t i, std::size_t) {
            ++taken;
            // Items 0 to 8 return true; item 9 is counted first and then returns false, so taken
            // ends at 10.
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
                // One failing item among 50 must end the call with its exception, even when
                // another thread ran it.
                if (i == 17) throw std::runtime_error("boom");
                return i;
            },
            [](std::size_t, std::size_t) { return true; });
    };
    EXPECT_THROW(run(), std::runtime_error);
}

}  // namespace
}  // namespace tamsel::scan

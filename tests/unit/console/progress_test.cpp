/*
 * Checks the text of byte counts and progress lines, then how a transient line shares the terminal
 * with ordinary output. Elapsed time is passed in as an argument, so the expected rates are exact.
 * The drawing tests set the allow_progress switch themselves and read the escape sequences back
 * from standard error.
 */
#include "console/progress.hpp"

#include <gtest/gtest.h>

#include "console/console.hpp"
#include "testing/capture.hpp"

namespace tamsel::console {
namespace {

using std::chrono::duration;

// 1048575 bytes are 1023.999 KiB, which one decimal would round to 1024.0, so the value moves up
// to the next unit.
TEST(HumanBytes, UnitsAndRounding) {
    // clang-format off
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
        {1024 * 1024 - 1, "1.0 MiB"},  // not "1024.0 KiB"
        {std::uint64_t{3} << 30, "3.0 GiB"}, {UINT64_MAX, "16.0 EiB"},
    };
    // clang-format on
    for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

// 1 GiB in 4 s is 256 MiB/s, and the remaining 2 GiB take 8 s at that rate. The rate uses the
// capped amount: 5 of 2 GiB in 2 s shows 1.0 GiB/s, not 2.5.
TEST(RenderProgress, BytesItemsAndTheEnds) {
    constexpr auto GiB = std::uint64_t{1} << 30;
    EXPECT_EQ(render_progress("Packing", ProgressUnit::bytes, GiB, 3 * GiB, duration<double>(4.0)),
              "Packing 1.0 GiB / 3.0 GiB (33%)  256.0 MiB/s  0:08 left");
    // Nothing done yet: no rate to tell.
    EXPECT_EQ(render_progress("Packing", ProgressUnit::bytes, 0, 3 * GiB, duration<double>(1.0)),
              "Packing 0 B / 3.0 GiB (0%)");
    // Done: no time left; more than the total is shown as the total.
    EXPECT_EQ(render_progress("Reading", ProgressUnit::bytes, 5 * GiB, 2 * GiB, duration<double>(2.0)),
              "Reading 2.0 GiB / 2.0 GiB (100%)  1.0 GiB/s");
    // Hours.
    EXPECT_EQ(render_progress("Packing", ProgressUnit::bytes, 1024, 1024 * 3600 + 1024, duration<double>(1.0)),
              "Packing 1.0 KiB / 3.5 MiB (0%)  1.0 KiB/s  1:00:00 left");
    // Items show neither rate nor time; 12 of 340 is 3.53%, cut down to 3, and 0 of 0 counts as
    // complete.
    EXPECT_EQ(render_progress("Scanning corvels", ProgressUnit::items, 12, 340, duration<double>(1.0)),
              "Scanning corvels 12 / 340 (3%)");
    EXPECT_EQ(render_progress("Scanning corvels", ProgressUnit::items, 0, 0, duration<double>(0.0)),
              "Scanning corvels 0 / 0 (100%)");
}

TEST(Progress, NothingIsDrawnUnlessAllowed) {
    testing::CapturedConsole cap;
    allow_progress(false);
    {
        Progress progress("Packing", ProgressUnit::bytes, 10);
        show_transient("would be drawn");
        progress.add(10);
    }
    out("x\n");
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "x\n");
}

TEST(Progress, TheTransientLineIsErasedBeforeAnyOtherLine) {
    testing::CapturedConsole cap;
    allow_progress(true);
    show_transient("Packing 1 B / 2 B (50%)");
    out("stays\n");
    show_transient("again");
    err("an error\n");
    show_transient("last");
    clear_transient();
    clear_transient();  // nothing shown: nothing written
    allow_progress(false);
    EXPECT_EQ(cap.out(), "stays\n");
    // The erasing sequence goes to standard error even when the next line goes to standard output,
    // as before "stays".
    EXPECT_EQ(cap.err(), "\rPacking 1 B / 2 B (50%)\x1b[K\r\x1b[K\ragain\x1b[K\r\x1b[Kan error\n\rlast\x1b[K\r\x1b[K");
}

}  // namespace
}  // namespace tamsel::console

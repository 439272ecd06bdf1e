/*
 * Checks the size, age, threshold and file-scan helpers of the depot code against fixed
 * expectations. The text and time helpers get their "now" as an argument, so their results don't
 * depend on when the tests run. The newest-source scan works on real files instead: the fixture
 * builds a temporary tree and sets modification times by hand, and the tests compare the scan's
 * result with those times.
 */
#include "commands/validate/depot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tamsel::commands::depot {
namespace {

namespace fs = std::filesystem;
using base::Stamp;

// The unit is chosen from the raw size before rounding, so 1048575 stays in K and prints as
// 1024.0K, one byte short of 1.0M. M is the largest unit, even for UINT64_MAX.
TEST(DepotText, SizeTextSwitchesUnitsAtTheBoundaries) {
    // clang-format off
    const struct {
        std::uint64_t size;
        const char* text;
    } cases[] = {
        {0, "0B"},           {512, "512B"},          {1023, "1023B"},         {1024, "1.0K"},
        {1536, "1.5K"},      {1047552, "1023.0K"},   {1048575, "1024.0K"},    {1048576, "1.0M"},
        {4404019, "4.2M"},   {UINT64_MAX, "17592186044416.0M"},
        // Exact ties round to the even digit.
        {1280, "1.2K"},      {1792, "1.8K"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(size_text(c.size), c.text) << c.size;
}

// Each unit is cut, not rounded: 3599 s is 59m and 86399 s is 23h. A stamp in the future gives 0m,
// not a negative age.
TEST(DepotText, AgeTextRoundsDownPerUnit) {
    const Stamp now{1'700'000'000, 500};
    // clang-format off
    const struct {
        std::int64_t ago;
        const char* text;
    } cases[] = {
        {-100, "0m"}, {0, "0m"},       {59, "0m"},       {60, "1m"},       {3599, "59m"},
        {3600, "1h"}, {86399, "23h"},  {86400, "1d"},    {10 * 86400 - 1, "9d"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(age_text({now.sec - c.ago, now.nsec}, now), c.text) << c.ago;
}

TEST(DepotText, AgeSecondsCountWholeSecondsOnly) {
    const Stamp now{1000, 100};
    EXPECT_EQ(age_seconds({400, 100}, now), 600u);
    EXPECT_EQ(age_seconds({400, 200}, now), 599u);  // 599.9999999 s
    EXPECT_EQ(age_seconds({1000, 101}, now), 0u);   // in the future
    // The span from the earliest to the latest second is 2^64 - 1, which fits only an unsigned
    // result; a signed subtraction would overflow.
    EXPECT_EQ(age_seconds({INT64_MIN, 0}, {INT64_MAX, 0}), UINT64_MAX);
}

TEST(DepotReference, ThresholdSaturatesInsteadOfOverflowing) {
    const Stamp now{1'700'000'000, 42};
    EXPECT_EQ(threshold_reference(now, 0), now);
    EXPECT_EQ(threshold_reference(now, 48), (Stamp{1'700'000'000 - 48 * 3600, 42}));
    // Far in the past but still a time the clock can hold.
    const std::uint64_t deep = 2'000'000'000'000'000ull;
    EXPECT_EQ(threshold_reference(now, deep), (Stamp{1'700'000'000 - static_cast<std::int64_t>(deep * 3600), 42}));
    // Beyond what the clock can hold: the reference falls back to now.
    EXPECT_EQ(threshold_reference(now, UINT64_MAX), (Stamp{INT64_MIN, 0}));
    // Here hours * 3600 would wrap around in 64 bits to a small number and give a recent time, so
    // the range must be checked before multiplying. The next case fits 64 unsigned bits but not a
    // signed second count.
    EXPECT_EQ(threshold_reference(now, UINT64_MAX / 3600 + 1), (Stamp{INT64_MIN, 0}));
    EXPECT_EQ(threshold_reference(now, UINT64_MAX / 3600), (Stamp{INT64_MIN, 0}));
    // Exactly down to the earliest representable second.
    EXPECT_EQ(threshold_reference({INT64_MIN + 7200, 0}, 2), (Stamp{INT64_MIN, 0}));
    // Two hours are 7200 s, one more than is left above INT64_MIN, so the result is held at the
    // minimum.
    EXPECT_EQ(threshold_reference({INT64_MIN + 7199, 0}, 2), (Stamp{INT64_MIN, 0}));
}

class SourceTree : public ::testing::Test {
protected:
    // A file at `rel` modified at `sec` seconds after the epoch.
    void file(const std::string& rel, std::int64_t sec) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the write is finished
        // before the time is set below.
        std::ofstream(p) << "x";
        timespec times[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    testing::TempDir dir_;
    // Must stay declared after dir_, since members are initialised in declaration order.
    const fs::path& root_ = dir_.path();
};

TEST_F(SourceTree, NewestFileWithinThreeLevelsSkippingHiddenTargetAndLinks) {
    file("src/lib.rs", 1000);
    file("a/b/c/deep.rs", 2000);      // three levels down: seen
    file("a/b/c/d/deeper.rs", 9000);  // four levels: not seen
    file("target/debug/out", 9000);
    file("node_modules/x.js", 9000);
    file(".git/HEAD", 9000);
    file(".env", 1500);  // hidden files count
    fs::create_symlink(root_ / "a/b/c/d/deeper.rs", root_ / "link.rs");
    // Followed, this link would bring deeper.rs within the depth limit and make 9000 the answer.
    fs::create_directory_symlink(root_ / "a/b/c/d", root_ / "linkdir");
    EXPECT_EQ(newest_source_time(root_), (Stamp{2000, 0}));
    file("a/top.rs", 3000);
    EXPECT_EQ(newest_source_time(root_), (Stamp{3000, 0}));
}

TEST_F(SourceTree, NoFileNewerThanTheEpochCountsAsEmpty) {
    EXPECT_EQ(newest_source_time(root_), std::nullopt);
    file("target/release/app", 5000);
    file("a/b/c/d/deep.rs", 5000);
    EXPECT_EQ(newest_source_time(root_), std::nullopt);
    file("old.rs", 0);
    file("older.rs", -50);
    EXPECT_EQ(newest_source_time(root_), std::nullopt);
    EXPECT_EQ(newest_source_time(root_ / "missing"), std::nullopt);
    EXPECT_EQ(newest_source_time(root_ / "old.rs"), std::nullopt);
}

}  // namespace
}  // namespace tamsel::commands::depot

/*
 * Runs the console functions while a CapturedConsole records standard output and standard error,
 * then compares both streams exactly. The cases pin which stream a line goes to: the failure mark
 * goes to standard error, the other marks to standard output. The last test makes a real write
 * fall short and follows the loss from the log call, which does not throw, to the exception from
 * the next status line.
 */
#include "console/console.hpp"

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/marks.hpp"

namespace tamsel::console {
namespace {

using namespace testing::marks;

TEST(PrintStatus, WritesColouredMarkToTheRightStream) {
    testing::CapturedConsole cap;
    print_status(StatusMark::Info, "i");
    print_status(StatusMark::Ok, "Cargo.toml found");
    print_status(StatusMark::Warn, "w");
    print_status(StatusMark::Fail, "INVALID signature: app");
    EXPECT_EQ(cap.out(), INFO + " i\n" + OK + " Cargo.toml found\n" + WARN + " w\n");
    EXPECT_EQ(cap.err(), FAIL + " INVALID signature: app\n");
}

struct ReportCase {
    const char* name;
    std::vector<std::string> errors, warnings;
    std::string out, err;
    std::optional<std::string> failure;
};

// With errors, the heading goes to standard error but the items below it go to standard output,
// and the result carries the number of errors. Warnings alone still succeed, and they are left out
// of that number: one error with one warning gives 1.
TEST(PrintReport, LayoutStreamsAndOutcome) {
    // clang-format off
    const ReportCase cases[] = {
        {"empty", {}, {}, "\n" + OK + " All checks passed!\n", "", std::nullopt},
        {"warnings only", {}, {"Missing README.md", "w2"},
         "\n" + WARN + " Warnings:\n  \u26a0 Missing README.md\n  \u26a0 w2\n\n" + OK + " Validation passed (with warnings)\n",
         "", std::nullopt},
        {"errors only", {"e1", "e2", "e3"}, {}, "\n  \u2717 e1\n  \u2717 e2\n  \u2717 e3\n",
         FAIL + " Validation errors:\n", "Validation failed with 3 error(s)"},
        {"both", {"Missing Cargo.toml"}, {"Missing README.md"},
         "\n  \u2717 Missing Cargo.toml\n\n" + WARN + " Warnings:\n  \u26a0 Missing README.md\n",
         FAIL + " Validation errors:\n", "Validation failed with 1 error(s)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        testing::CapturedConsole cap;
        auto result = print_report(c.errors, c.warnings);
        EXPECT_EQ(cap.out(), c.out) << c.name;
        EXPECT_EQ(cap.err(), c.err) << c.name;
        if (c.failure) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), *c.failure);
            EXPECT_TRUE(result.error().causes().empty());
        } else {
            EXPECT_TRUE(result) << c.name;
        }
    }
}

TEST(Output, ALostLogLineIsKeptAndTheNextWriteThrowsWithoutLeavingAHole) {
    testing::CapturedConsole cap;
    // A file-size limit of four bytes cuts the log line short and fails the rest (EFBIG, its signal ignored).
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ ends the process by default; ignored, it lets the write return EFBIG instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Lower just the soft limit: with the hard limit untouched, the process may raise it back to
    // the old value.
    tiny.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    log_out("12345678\n");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    ASSERT_TRUE(lost_output());
    EXPECT_EQ(lost_output()->message(), "File too large (os error 27)");
    // Room again, but what follows a gap is not written: the run ends at the first loss.
    log_out("later log\n");
    try {
        print_status(StatusMark::Ok, "done");
        ADD_FAILURE() << "no OutputLost";
    } catch (const OutputLost& lost) {
        EXPECT_EQ(lost.cause.message(), "File too large (os error 27)");
    }
    print_status(StatusMark::Fail, "still on standard error");
    // The first four of the nine log bytes fit; neither later write adds to them.
    EXPECT_EQ(cap.out(), "1234");
    EXPECT_EQ(cap.err(), FAIL + " still on standard error\n");
}

}  // namespace
}  // namespace tamsel::console

/*
 * Checks how an error with a message and a list of causes is built and printed. The first test
 * compares whole reports from render_error_report for errors made by hand. The other two start
 * from errors of lower layers: Error::wrap puts a new message on top and turns the old error into
 * causes, while with_context does so only for a failed result and passes a success through.
 */
#include "support/error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsel {
namespace {

struct ReportCase {
    const char* name;
    Error error;
    const char* expected;
};

TEST(ErrorReport, RendersCauseChainsAndContinuationLines) {
    // A single cause is indented by four spaces and has no number; two or more are numbered from
    // 0. Further lines of a cause line up with its text, so "a\nb" as cause 0 puts b after seven
    // spaces, the width of the indent plus "0: ".
    const ReportCase cases[] = {
        {"no cause", Error("Signature verification failed"), "Error: Signature verification failed\n"},
        {"one cause", Error("Failed to write signing key to k", {"No such file or directory (os error 2)"}),
         "Error: Failed to write signing key to k\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {"two causes", Error("Failed to sign app", {"I/O error: denied", "denied"}),
         "Error: Failed to sign app\n\nCaused by:\n    0: I/O error: denied\n    1: denied\n"},
        {"multi-line message", Error("Signing key not found: k\nRun it"), "Error: Signing key not found: k\nRun it\n"},
        {"multi-line single cause", Error("top", {"a\nb"}), "Error: top\n\nCaused by:\n    a\n    b\n"},
        {"multi-line numbered cause", Error("top", {"a\nb", "c"}),
         "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_error_report(c.error), c.expected) << c.name;
}

TEST(ErrorReport, WrapPutsInnerMessageFirstAmongCauses) {
    auto io = cradlebin::CradleBinError::io(base::IoError::from_errno(ENOENT));
    Error e = Error::wrap("Failed to sign app", io);
    EXPECT_EQ(e.message(), "Failed to sign app");
    // Must hold before the two causes are indexed below.
    ASSERT_EQ(e.causes().size(), 2u);
    // The outer I/O error already quotes the system error, which then follows as a cause of its
    // own.
    EXPECT_EQ(e.causes()[0], "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(e.causes()[1], "No such file or directory (os error 2)");

    // A validation error has nothing beneath it, so it adds just one cause.
    Error v = Error::wrap("No .sig sidecar found for app", cradlebin::CradleBinError::validation("x"));
    EXPECT_EQ(v.causes(), std::vector<std::string>{"Validation failed: x"});
}

TEST(WithContext, WrapsFailuresOnlyAndMakesTheTextOnlyWhenNeeded) {
    using IoResult = base::IoResult<int>;
    int made = 0;
    // Passed as a callable, not as text, so that made shows when the message is built: 0 after the
    // success, 1 after the failure.
    const auto context = [&] {
        ++made;
        return std::string("Failed to read k");
    };
    Result<int> ok = with_context(IoResult(7), context);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_EQ(made, 0);

    Result<int> failed = with_context(IoResult(std::unexpected(base::IoError::from_errno(EACCES))), context);
    ASSERT_FALSE(failed);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(render_error_report(failed.error()),
              "Error: Failed to read k\n\nCaused by:\n    Permission denied (os error 13)\n");

    // Over an error that already has causes, and with plain text as the context.
    Result<> nested = with_context(
        cradlebin::Result<void>(std::unexpected(cradlebin::CradleBinError::io(base::IoError::from_errno(ENOENT)))),
        "Failed to sign app");
    EXPECT_EQ(nested.error().causes(), (std::vector<std::string>{"I/O error: No such file or directory (os error 2)",
                                                                 "No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace tamsel

#include <gtest/gtest.h>

#include "console/console.hpp"
#include "testing/capture.hpp"

namespace tamsel::console {
namespace {

const std::string INFO = "\x1b[1m\x1b[34m\u2139\x1b[39m\x1b[0m";
const std::string OK = "\x1b[1m\x1b[32m\u2713\x1b[39m\x1b[0m";
const std::string WARN = "\x1b[1m\x1b[33m\u26a0\x1b[39m\x1b[0m";
const std::string FAIL = "\x1b[1m\x1b[31m\u2717\x1b[39m\x1b[0m";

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

}  // namespace
}  // namespace tamsel::console

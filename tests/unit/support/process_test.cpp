#include "support/process.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tamsel::process {
namespace {

struct RunCase {
    const char* name;
    Invocation invocation;
    std::string out, err;
    int exit_code = 0;
    int signal = 0;
};

TEST(ProcessRun, CapturesStreamsAndHowTheChildEnded) {
    const RunCase cases[] = {
        {"success", {"true", {}, {}, {}}, "", ""},
        {"streams apart, exit status kept",
         {"sh", {"-c", "printf out; printf err >&2; exit 3"}, {}, {}},
         "out",
         "err",
         3},
        {"standard input is empty", {"sh", {"-c", "cat; echo done"}, {}, {}}, "done\n", ""},
        {"working directory", {"sh", {"-c", "pwd"}, "/", {}}, "/\n", ""},
        {"killed by a signal", {"sh", {"-c", "echo before; kill -TERM $$"}, {}, {}}, "before\n", "", -1, SIGTERM},
    };
    for (const auto& c : cases) {
        auto r = run(c.invocation);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->out, c.out) << c.name;
        EXPECT_EQ(r->err, c.err) << c.name;
        EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
        EXPECT_EQ(r->signal, c.signal) << c.name;
        EXPECT_EQ(r->success(), c.exit_code == 0 && c.signal == 0) << c.name;
    }
}

// Far more than a pipe holds, on both streams, the second stream written first:
// reading one stream to its end before the other would hang here.
TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
    auto r =
        run({"sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; head -c 5 /dev/zero >&2"}, {}, {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err.size(), 1000005u);
    EXPECT_EQ(r->out.size(), 700000u);
    EXPECT_TRUE(r->success());
}

TEST(ProcessRun, TellsNotStartedApartFromFailed) {
    const auto dir = std::filesystem::temp_directory_path() / ("tamsel-process-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto plain = dir / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct NotStarted {
        const char* name;
        Invocation invocation;
        std::string message;
    };
    const NotStarted cases[] = {
        {"unknown program", {"tamsel-no-such-program", {}, {}, {}}, "No such file or directory (os error 2)"},
        {"missing working directory", {"true", {}, dir / "absent", {}}, "No such file or directory (os error 2)"},
        {"working directory is a file", {"true", {}, plain, {}}, "Not a directory (os error 20)"},
        {"not executable", {plain.string(), {}, {}, {}}, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto r = run(c.invocation);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // A program that starts and fails is an outcome, not a start failure.
    auto failed = run({"false", {}, {}, {}});
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success());
    EXPECT_EQ(failed->exit_code, 1);
    std::filesystem::remove_all(dir);
}

TEST(ProcessRun, EndsAChildAndWhatItStartedWhenItRunsPastItsTimeLimit) {
    const auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the pipes open: only ending the whole group lets the run return.
    auto r = run({"sh", {"-c", "echo started; sleep 30 & sleep 30"}, {}, {.time = std::chrono::milliseconds(300)}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->out, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    auto quick = run({"true", {}, {}, {.time = std::chrono::seconds(10)}});
    ASSERT_TRUE(quick);
    EXPECT_TRUE(quick->success());
    EXPECT_FALSE(quick->timed_out);

    struct LimitCase {
        const char* what;
        const char* script;
        bool timed_out;
        int exit_code;
        std::string out;
    };
    const LimitCase cases[] = {
        // Exited 0; what it left behind still holds the pipe, but the run is over.
        {"exits, a child holds the pipe", "echo done; setsid sleep 5 & exit 0", false, 0, "done\n"},
        // Closed its output and went on running: the limit still applies.
        {"closes its output and sleeps", "echo x; exec >&- 2>&-; sleep 30", true, -1, "x\n"},
        // Floods its output: only the first bytes are kept, the rest read and dropped.
        {"floods its output", "head -c 5000000 /dev/zero | tr '\\0' y; exit 4", false, 4, std::string(1000, 'y')},
    };
    for (const LimitCase& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        auto limited = run({"sh", {"-c", c.script}, {}, {.time = std::chrono::milliseconds(1500), .output = 1000}});
        ASSERT_TRUE(limited) << c.what;
        EXPECT_EQ(limited->timed_out, c.timed_out) << c.what;
        if (!c.timed_out) {
            EXPECT_EQ(limited->exit_code, c.exit_code) << c.what;
        }
        EXPECT_EQ(limited->out, c.out) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << c.what;
    }
}

}  // namespace
}  // namespace tamsel::process

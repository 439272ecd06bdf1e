#pragma once
// Child processes: run a program found on PATH, wait for it, and hand back its
// standard output and standard error, captured separately, with how it ended.
// A program that could not be started is an error; one that ran and failed is
// an Output whose success() is false.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/base/io_error.hpp"

namespace tamsel::process {

struct Output {
    std::string out;         // raw bytes of standard output
    std::string err;         // raw bytes of standard error
    int exit_code = 0;       // meaningful when signal == 0
    int signal = 0;          // the signal that ended the child, 0 when it exited
    bool timed_out = false;  // ended by us when it ran past its time limit

    bool success() const { return !timed_out && signal == 0 && exit_code == 0; }
};

struct Invocation {
    std::string program;                       // looked up on PATH unless it contains "/"
    std::vector<std::string> args;             // without the program name
    std::optional<std::filesystem::path> cwd;  // the child's working directory, else ours
    struct Limits {
        // When set, a child still running after this long is killed with everything it
        // started (it runs in a process group of its own then) and reported as timed out.
        // A signal that ends our run (see base::clean_up_on_signal) kills that group first.
        // Its run also ends when it exits, even if something it left behind holds its output.
        std::optional<std::chrono::milliseconds> time;
        // Bytes kept of each stream; the rest is read and dropped, so the child never blocks.
        std::size_t output = SIZE_MAX;
    };
    Limits limits;
};

// Starts the program with standard input from /dev/null and waits for it.
// Fails only when the child could not be started (program not found, not
// executable, working directory unusable, no pipes or processes left).
base::IoResult<Output> run(const Invocation& invocation);

}  // namespace tamsel::process

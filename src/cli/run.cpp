/*
 * Carries one run from the raw arguments to an exit status. run installs the process-wide
 * handlers, parses, and either prints what the parser left or passes the command to run_parsed,
 * which sets up logging before it dispatches. Failures reported as an Error, lost output among
 * them, end in 1; an exception nobody expected ends in EXIT_FAULT.
 */
#include "cli/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/grammar.hpp"
#include "cli/logging.hpp"
#include "console/console.hpp"
#include "tamsel/base/cleanup.hpp"
#include "tamsel/base/fd.hpp"

namespace tamsel::cli {

namespace {

constexpr int EXIT_FAULT = 101;

// Reached without a current exception too, in which case the default text stays. _Exit runs no
// destructors or atexit handlers and need not flush streams, so standard output is flushed by
// hand.
[[noreturn]] void on_terminate() {
    std::string what = "unknown exception";
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {}
    }
    std::fprintf(stderr, "tamsel: internal fault: %s\n", what.c_str());
    std::fflush(stdout);
    std::_Exit(EXIT_FAULT);
}

int report_failure(const Error& error) {
    console::err(render_error_report(error));
    return 1;
}

Error output_lost(const base::IoError& cause) { return Error("writing standard output: " + cause.message()); }

int run_parsed(const Cli& cli) {
    install_logger(choose_log_level(cli.verbose, cli.quiet), log_colour_from_environment());
    // Progress only for a person watching: a pipe, a file or -q sees the same bytes as ever.
    const char* term = std::getenv("TERM");
    const bool dumb = term != nullptr && std::string_view(term) == "dumb";
    // An unset TERM does not count as dumb; standard error must still be a terminal.
    console::allow_progress(!cli.quiet && !dumb && ::isatty(STDERR_FILENO) == 1);
    Result<> result = dispatch(cli.command);
    spdlog::default_logger()->flush();
    // Output lost in a log line fails the run too, whatever the command made of it.
    if (auto lost = console::lost_output()) return report_failure(output_lost(*lost));
    if (result) return 0;
    return report_failure(result.error());
}

}  // namespace

int run(int argc, char** argv) {
    std::set_terminate(on_terminate);
    base::hold_closed_standard_descriptors();
    base::clean_up_on_signal();
    try {
        // With argc 0 there is no program path to skip, and the range is empty.
        std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        auto parsed = parse_command_line(args);
        if (auto* exit = std::get_if<ParseExit>(&parsed)) {
            console::out(exit->out_text);
            console::err(exit->err_text);
            return exit->status;
        }
        return run_parsed(std::get<Cli>(parsed));
    } catch (const console::OutputLost& lost) {
        // Without this handler lost output would end as an internal fault with status 101 instead
        // of an ordinary failure.
        return report_failure(output_lost(lost.cause));
    } catch (const std::exception& e) {
        // Flushed first so that output already buffered comes before the fault message.
        std::fflush(stdout);
        std::fprintf(stderr, "tamsel: internal fault: %s\n", e.what());
        return EXIT_FAULT;
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "tamsel: internal fault: unknown exception\n");
        return EXIT_FAULT;
    }
}

}  // namespace tamsel::cli

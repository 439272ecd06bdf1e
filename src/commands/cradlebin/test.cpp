// `cradlebin test`: the seven checks of a cradleBin, one line each, and the verdict.
#include <optional>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/cradlebin/cradlebin.hpp"
#include "console/console.hpp"
#include "console/progress.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/validator.hpp"

namespace tamsel::commands {

using console::StatusMark;

// Succeeds only when the passed count equals the number of results; a failed check doesn't stop
// the listing, so every result is printed before the verdict.
Result<> run(const cli::CradleBinCommand::Test& command) {
    const std::string path = base::display(command.cradlebin);
    console::print_status(StatusMark::Info, fmt::format("Testing cradleBin: {} {}", path, CRADLEBIN_TOOLING_NOTE));
    if (!base::exists(command.cradlebin)) return fail(fmt::format("cradleBin not found: {}", path));

    // Stays empty until the validator first reports, since the bar needs a total and that arrives
    // with the report; without a report no bar is created.
    std::optional<console::Progress> progress;
    // The lambda holds a reference to the local optional, so it must not be called after this
    // function returns.
    const auto results = cradlebin::validate_cradlebin(command.cradlebin, [&progress](auto done, auto total) {
        if (!progress) progress.emplace("Checking", console::ProgressUnit::bytes, total);
        progress->set(done);
    });
    // Destroys the bar before the results are printed, so that the two don't share the terminal.
    progress.reset();
    console::line();
    console::line("Validation Results:");
    console::line(
        "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
        "\u2550\u2550\u2550");
    std::size_t passed = 0;
    for (const auto& r : results) {
        if (r.passed) {
            ++passed;
            console::line(fmt::format("  \u2713 {}", r.name));
        } else {
            // A failed result may carry no error text, hence the fallback.
            console::line(fmt::format("  \u2717 {}: {}", r.name, r.error.value_or("unknown error")));
        }
    }
    console::line();
    const std::size_t total = results.size();
    if (passed == total) {
        console::print_status(StatusMark::Ok, fmt::format("All tests passed ({}/{})", passed, total));
        return {};
    }
    console::print_status(StatusMark::Fail, fmt::format("Some tests failed ({}/{})", passed, total));
    // With 5 of 7 passed, the error reads "Validation failed: 5/7 tests passed".
    return fail(fmt::format("Validation failed: {}/{} tests passed", passed, total));
}

}  // namespace tamsel::commands

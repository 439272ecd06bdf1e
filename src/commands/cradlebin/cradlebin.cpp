/*
 * Creates a cradleBin from a corvel's flintBins, or validates an existing one, and reports each
 * stage on the console. Creation configures one builder, discovers the flintBins, then builds; the
 * same builder is read again at the end for the targets. Validation confirms the path exists, runs
 * the validator, prints a line per result and turns the tally into the verdict. Both paths stop at
 * the first hard failure and hand it back as the result.
 */
#include "commands/cradlebin/cradlebin.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "console/console.hpp"
#include "tamsel/cradlebin/builder.hpp"
#include "tamsel/cradlebin/utf8.hpp"
#include "tamsel/cradlebin/validator.hpp"

namespace tamsel::commands {

namespace {

using console::StatusMark;

// Invalid UTF-8 in the path is replaced, so the text suits messages only; file access keeps using
// the original path.
std::string shown(const std::filesystem::path& p) { return cradlebin::lossy_utf8(p.native()); }

}  // namespace

Result<> cradlebin_create(const cli::CradleBinCommand::Create& args) {
    console::print_status(StatusMark::Info,
                          fmt::format("Creating cradleBin for {} v{} {}", args.corvel, args.version,
                                      CRADLEBIN_TOOLING_NOTE));
    cradlebin::CradleBinBuilder builder(args.corvel, args.version);
    builder.flintbins_dir(args.flintbins).output(args.output);
    // Discovery follows the directory setting above and precedes the build, so a discovery failure
    // returns before any build is attempted.
    if (auto found = builder.discover_flintbins(); !found) return fail(Error::from(found.error()));
    auto written = builder.build();
    if (!written) return fail(Error::from(written.error()));

    console::print_status(StatusMark::Ok, fmt::format("cradleBin created: {}", shown(*written)));
    std::string targets;
    // The separator goes in front of every target but the first, so two targets "a" and "b" give
    // "a, b" with no trailing comma.
    for (const auto& [target, path] : builder.flintbins()) {
        if (!targets.empty()) targets += ", ";
        targets += target;
    }
    console::print_status(StatusMark::Info, fmt::format("Targets: {}", targets));
    return {};
}

Result<> cradlebin_test(const cli::CradleBinCommand::Test& args) {
    const std::string path = shown(args.cradlebin);
    console::print_status(StatusMark::Info, fmt::format("Testing cradleBin: {} {}", path, CRADLEBIN_TOOLING_NOTE));
    struct stat st {};
    // Any stat failure ends here with the same message, including a dangling symlink or a parent
    // directory that can't be searched.
    if (::stat(args.cradlebin.c_str(), &st) != 0) return fail(fmt::format("cradleBin not found: {}", path));

    const auto results = cradlebin::validate_cradlebin(args.cradlebin);
    console::line();
    console::line("Validation Results:");
    console::line("\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
                  "\u2550\u2550\u2550");
    std::size_t passed = 0;
    for (const auto& r : results) {
        if (r.passed) {
            ++passed;
            console::line(fmt::format("  \u2713 {}", r.name));
        } else {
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
    // The tally is returned as an error as well as printed, so the caller also sees the failure.
    return fail(fmt::format("Validation failed: {}/{} tests passed", passed, total));
}

}  // namespace tamsel::commands

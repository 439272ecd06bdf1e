// `validate transport`: self-binding listeners, signs of an injected endpoint, and Unix-only
// socket APIs without a platform guard, in a corvel's Rust sources.
#include "tamsel/scan/transport.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/pool.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scan/patterns.hpp"
#include "tamsel/scan/source.hpp"

namespace tamsel::commands {

namespace {

using console::print_status;
using console::StatusMark;

}  // namespace

// Collects hits from one pass over the sources into three lists, prints a section for each, and
// leaves the verdict to print_report. Findings go to the report as errors or warnings, and that
// choice decides whether the command fails.
Result<> run(const cli::ValidateCommand::Transport& command) {
    const std::filesystem::path& corvel = command.path;
    const std::string shown = base::display(corvel);
    print_status(StatusMark::Info, fmt::format("Validating transport abstraction compliance: {}", shown));
    console::line();

    const auto root = scan::find_source_root(corvel);
    // Without a source root there is nothing to judge, so the command fails here and prints no
    // summary.
    if (!root) return fail(fmt::format("No source directory found at {} \u2014 expected crates/*/src/ or src/", shown));

    print_status(StatusMark::Info, "Scanning for self-binding anti-patterns...");
    console::ValidationReport report;
    // Successes are held back and printed together after the three sections, just before the
    // closing report.
    std::vector<std::string> passed;
    std::vector<std::filesystem::path> files;
    scan::collect_rs_files(*root, files);
    // This is a warning, but the run still fails: with no files the injection list stays empty,
    // and that adds an error further down.
    if (files.empty()) report.warnings.emplace_back("No .rs source files found");

    // Each file is read once for all three checks; the lines keep the listing order.
    const scan::TransportScanner scanner;
    std::vector<std::string> self_binding;
    std::vector<std::string> injection;
    std::vector<std::string> unguarded;
    base::for_each_ordered(
        files.size(), [&](std::size_t i) { return scanner.scan(files[i], corvel); },
        [&](std::size_t, scan::TransportFile file) {
            if (!file.is_test_file()) {
                for (std::size_t k = 0; k < scan::SELF_BINDING_PATTERNS.size(); ++k) {
                    // Each pattern counts once per file however often it occurs there. A file
                    // matching two patterns adds two lines, so the total below counts pairs of
                    // file and pattern, not files.
                    if (!scan::has_pattern(file.self_binding, k)) continue;
                    const auto& p = scan::SELF_BINDING_PATTERNS[k];
                    self_binding.push_back(fmt::format("  {}: {} (`{}`)", file.relative, p.description, p.text));
                }
            }
            // Test files count here, so injection code found in a test alone is enough to avoid
            // the error below.
            for (std::size_t k = 0; k < scan::INJECTION_PATTERNS.size(); ++k) {
                if (!scan::has_pattern(file.injection, k)) continue;
                injection.push_back(fmt::format("  {}: {}", file.relative, scan::INJECTION_PATTERNS[k].description));
            }
            // Test files are not exempt from the platform check.
            if (file.unguarded()) {
                // One line per file, which is why the warning below can give the list's size as a
                // number of files.
                unguarded.push_back(fmt::format("  {}: Unix-only APIs without #[cfg(unix)] guard", file.relative));
            }
            return true;
        });

    if (!self_binding.empty()) {
        print_status(StatusMark::Warn, "Self-binding patterns found (should use transport injection):");
        for (const auto& hit : self_binding) console::line(hit);
        report.warnings.push_back(fmt::format("{} self-binding pattern(s) found", self_binding.size()));
    } else {
        passed.emplace_back("No self-binding anti-patterns found in business logic");
    }
    console::line();

    if (!injection.empty()) {
        print_status(StatusMark::Info, "Transport injection patterns detected:");
        for (const auto& hit : injection) console::line(hit);
        passed.push_back(fmt::format("{} transport injection pattern(s) found", injection.size()));
    } else {
        // The one error this command can put in the report. Self-binding code and missing guards
        // are warnings, so a corvel with both still passes if some injection pattern was found.
        report.errors.emplace_back(
            "No transport injection patterns found (TransportEndpoint, connect_transport, etc.)");
    }

    console::line();
    print_status(StatusMark::Info, "Checking platform-specific socket API usage...");
    if (!unguarded.empty()) {
        for (const auto& file : unguarded) console::line(file);
        report.warnings.push_back(fmt::format("{} file(s) use Unix APIs without platform guards", unguarded.size()));
    } else {
        passed.emplace_back("Platform-specific APIs properly gated or not used");
    }

    console::line();
    for (const auto& p : passed) print_status(StatusMark::Ok, p);
    console::line();
    return console::print_report(report);
}

}  // namespace tamsel::commands

// `validate monobin`: the corvel shape, then the one-binary rule on the workspace manifest.
#include <string_view>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::commands {

namespace {

using console::print_status;
using console::StatusMark;

constexpr std::string_view BIN_TABLE = "[[bin]]";

// Non-overlapping occurrences of `needle` in `text`.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    // The needle must not be empty, or the search would stay at the same position forever. Each
    // search resumes just behind the last match, so "aaaa" holds "aa" twice, not three times.
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace

// Also the first stage of `validate_project`, which stops when this returns a failure. Warnings
// and errors about the binary count are gathered in the report and settled by `print_report` at
// the end.
Result<> run(const cli::ValidateCommand::MonoBin& command) {
    const std::filesystem::path& path = command.path;
    print_status(StatusMark::Info, fmt::format("Validating MonoBin at: {}", base::display(path)));
    console::line();
    print_status(StatusMark::Info, "Running basic corvel validation...");
    // The argument type selects the `run` overload for the corvel shape. If that fails, the
    // manifest is not read.
    if (auto structure = run(cli::ValidateCommand::Corvel{path}); !structure) return structure;

    console::line();
    print_status(StatusMark::Info, "Checking MonoBin compliance...");
    console::ValidationReport report;
    const auto manifest = path / "Cargo.toml";
    if (base::exists(manifest)) {
        auto text = base::read_file(manifest, base::Content::text);
        if (!text) return fail(text.error());
        const std::size_t bins = count_occurrences(*text, BIN_TABLE);
        if (bins == 0) {
            // Cargo also builds a binary from src/main.rs without such a table, so a count of zero
            // is no proof that there is none.
            report.warnings.emplace_back("No [[bin]] section found");
        } else if (bins == 1) {
            print_status(StatusMark::Ok, "Single binary defined");
        } else {
            report.errors.emplace_back("Multiple binaries defined (should be one MonoBin)");
        }
    }

    console::line();
    return console::print_report(report);
}

}  // namespace tamsel::commands

// `validate corvel`: the workspace shape (manifest, specs/, crates/ with a *-core
// crate, README.md) and which corvel traits the core crates mention.
#include <array>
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

// One entry expected at the top of the workspace, with the text for either outcome. `required`
// picks the report list that the `missing` text goes to.
struct PresenceCheck {
    std::string_view entry;
    std::string_view found;
    std::string_view missing;
    bool required;  // a missing required entry is an error, otherwise a warning
};

// Results follow this order. The declared size must match the rows: with fewer rows, the rest
// would be filled with empty entries that the loop would still check.
constexpr std::array<PresenceCheck, 4> PRESENCE_CHECKS{{
    {"Cargo.toml", "Cargo.toml found", "Missing Cargo.toml", true},
    {"specs", "specs/ directory found", "Missing specs/ directory", false},
    {"crates", "crates/ directory found", "Missing crates/ directory", true},
    {"README.md", "README.md found", "Missing README.md", false},
}};

struct CorvelTrait {
    std::string_view name;
    std::string_view description;
};

constexpr std::array<CorvelTrait, 4> CORVEL_TRAITS{{
    {"CorvelLifecycle", "lifecycle management"},
    {"CorvelHealth", "health reporting"},
    {"CorvelIdentity", "identity (via universal adapter)"},
    {"CorvelDiscovery", "discovery (via universal adapter)"},
}};

constexpr std::string_view CORE_MARKER = "-core";

// Names are compared as text; a name that is not UTF-8 is read lossily.
bool is_core_crate_name(const std::string& name) {
    // The marker may stand anywhere in the name, so "foo-core" and "foo-core-utils" both match,
    // while "score" does not because the hyphen is part of the marker.
    return base::lossy_utf8(name).find(CORE_MARKER) != std::string::npos;
}

}  // namespace

Result<> run(const cli::ValidateCommand::Corvel& command) {
    const std::filesystem::path& path = command.path;
    print_status(StatusMark::Info, fmt::format("Validating corvel at: {}", base::display(path)));
    console::line();

    console::ValidationReport report;
    for (const auto& check : PRESENCE_CHECKS) {
        // Only existence is tested, not the kind of entry, so a plain file called "specs" passes.
        // Found entries are printed at once; missing ones wait in the report until the end.
        if (base::exists(path / check.entry)) {
            print_status(StatusMark::Ok, check.found);
        } else {
            (check.required ? report.errors : report.warnings).emplace_back(check.missing);
        }
    }

    const auto crates = path / "crates";
    const bool have_crates = base::exists(crates);
    if (have_crates) {
        auto names = base::list_names(crates);
        // An unlistable crates directory ends the command here, before print_report, so the
        // findings gathered so far are not passed on. The later listing and the reading of lib.rs
        // return early in the same way.
        if (!names) return fail(names.error());
        bool found = false;
        for (const auto& name : *names) found = found || is_core_crate_name(name);
        if (found) {
            print_status(StatusMark::Ok, "Core crate found");
        } else {
            // The lack of a core crate is only a warning. When crates/ itself is absent this is
            // not added, as the presence check has already recorded that error.
            report.warnings.emplace_back("No *-core crate found");
        }
    }

    print_status(StatusMark::Info, "Checking trait implementations...");
    if (have_crates) {
        // Listed afresh: every core crate is scanned, in listing order.
        auto names = base::list_names(crates);
        if (!names) return fail(names.error());
        for (const auto& name : *names) {
            if (!is_core_crate_name(name)) continue;
            const auto lib = crates / name / "src" / "lib.rs";
            // A core crate without src/lib.rs is passed over silently; it adds neither an error
            // nor a warning.
            if (!base::exists(lib)) continue;
            auto text = base::read_file(lib, base::Content::text);
            if (!text) return fail(text.error());
            for (const auto& trait : CORVEL_TRAITS) {
                // This is a plain text search, so an import or a comment naming the trait counts
                // as well. A trait that is not found prints nothing and leaves the report
                // unchanged, and one found in two core crates is printed twice.
                if (text->find(trait.name) != std::string::npos) {
                    print_status(StatusMark::Ok, fmt::format("  {} implemented ({})", trait.name, trait.description));
                }
            }
        }
    }

    console::line();
    return console::print_report(report);
}

}  // namespace tamsel::commands

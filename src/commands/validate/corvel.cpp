// `validate corvel` and `validate monobin`.
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "commands/validate/structure.hpp"
#include "commands/validate/structure_io.hpp"
#include "console/console.hpp"

namespace tamsel::commands {

namespace {

using console::print_status;
using console::StatusMark;
namespace sio = structure_io;

struct PresenceCheck {
    std::string_view entry;
    std::string_view found;
    std::string_view missing;
    bool required;  // a missing required entry is an error, otherwise a warning
};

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
constexpr std::string_view BIN_TABLE = "[[bin]]";

std::unexpected<Error> io_failure(const sio::IoError& e) { return fail(Error::from(e)); }

// Non-overlapping occurrences of `needle` in `text`.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

// Names are compared as text; a name that is not UTF-8 is read lossily.
bool is_core_crate_name(const std::string& name) {
    return sio::display(std::filesystem::path(name)).find(CORE_MARKER) != std::string::npos;
}

}  // namespace

Result<> validate_corvel(const std::filesystem::path& path) {
    print_status(StatusMark::Info, fmt::format("Validating corvel at: {}", sio::display(path)));
    console::line();

    console::ValidationReport report;
    for (const auto& check : PRESENCE_CHECKS) {
        if (sio::exists(path / check.entry)) {
            print_status(StatusMark::Ok, check.found);
        } else {
            (check.required ? report.errors : report.warnings).emplace_back(check.missing);
        }
    }

    const auto crates = path / "crates";
    const bool have_crates = sio::exists(crates);
    if (have_crates) {
        auto names = sio::list_names(crates);
        if (!names) return io_failure(names.error());
        bool found = false;
        for (const auto& name : *names) found = found || is_core_crate_name(name);
        if (found) {
            print_status(StatusMark::Ok, "Core crate found");
        } else {
            report.warnings.emplace_back("No *-core crate found");
        }
    }

    print_status(StatusMark::Info, "Checking trait implementations...");
    if (have_crates) {
        // Listed afresh: every core crate is scanned, in listing order.
        auto names = sio::list_names(crates);
        if (!names) return io_failure(names.error());
        for (const auto& name : *names) {
            if (!is_core_crate_name(name)) continue;
            const auto lib = crates / name / "src" / "lib.rs";
            if (!sio::exists(lib)) continue;
            auto text = sio::read_utf8(lib);
            if (!text) return io_failure(text.error());
            for (const auto& trait : CORVEL_TRAITS) {
                if (text->find(trait.name) != std::string::npos) {
                    print_status(StatusMark::Ok, fmt::format("  {} implemented ({})", trait.name, trait.description));
                }
            }
        }
    }

    console::line();
    return console::print_report(report);
}

Result<> validate_monobin(const std::filesystem::path& path) {
    print_status(StatusMark::Info, fmt::format("Validating MonoBin at: {}", sio::display(path)));
    console::line();
    print_status(StatusMark::Info, "Running basic corvel validation...");
    if (auto structure = validate_corvel(path); !structure) return structure;

    console::line();
    print_status(StatusMark::Info, "Checking MonoBin compliance...");
    console::ValidationReport report;
    const auto manifest = path / "Cargo.toml";
    if (sio::exists(manifest)) {
        auto text = sio::read_utf8(manifest);
        if (!text) return io_failure(text.error());
        const std::size_t bins = count_occurrences(*text, BIN_TABLE);
        if (bins == 0) {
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

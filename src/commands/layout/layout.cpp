// `layout`: does a directory of built binaries follow the triple-first convention
// (one directory per target triple, executables inside)?
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/platform.hpp"

namespace tamsel::commands {

namespace fs = std::filesystem;
using console::print_status;
using console::StatusMark;

// Sorts the directory's direct entries into triples and flat binaries, gathers problems as it goes
// and reports them together at the end. Only the errors list decides the outcome; warnings leave
// it a success.
Result<> run(const cli::Command::Layout& command) {
    const std::string shown = base::display(command.dir);
    print_status(StatusMark::Info, fmt::format("Validating triple-first layout: {}", shown));
    if (!base::stat_path(command.dir)) return fail(fmt::format("Directory not found: {}", shown));
    auto names = with_context(base::list_names(command.dir), "Cannot read directory: " + shown);
    if (!names) return fail(names.error());

    std::vector<std::string> triples, flat, errors;
    for (const auto& raw : *names) {
        // The path is built from the raw name, because the lossy form used for matching and
        // messages may no longer name the file.
        const fs::path p = command.dir / raw;
        const auto meta = base::stat_path(p);
        // An entry that can't be examined, such as one removed since the listing, is skipped
        // without an error.
        if (!meta) continue;
        const std::string name = base::lossy_utf8(raw);
        if (meta->is_dir()) {
            if (!cradlebin::looks_like_triple(name, {"windows", "unknown", "linux"})) continue;
            // Recorded before its contents are checked, so an unreadable or empty triple directory
            // yields an error but isn't also warned about as missing.
            triples.push_back(name);
            auto inner = base::list_names(p);
            if (!inner) {
                errors.push_back(fmt::format("Cannot read triple directory '{}': {}", name, inner.error().message()));
                continue;
            }
            // One regular file directly inside is enough; its execute permission isn't looked at,
            // and a directory holding only subdirectories counts as empty.
            const bool has_file = std::ranges::any_of(*inner, [&](const std::string& f) {
                const auto m = base::stat_path(p / f);
                return m && m->is_file();
            });
            if (!has_file) errors.push_back(fmt::format("Triple directory '{}' is empty", name));
        } else if (meta->is_file() && !base::file_extension(name)) {
            // A file named "tool" lands here, while "notes.txt" has an extension and is ignored.
            flat.push_back(name);
        }
    }

    console::line();
    if (!triples.empty()) {
        print_status(StatusMark::Ok,
                     fmt::format("Found {} triple directories: {}", triples.size(), fmt::join(triples, ", ")));
    }
    for (const auto& name : flat) {
        errors.push_back(fmt::format("Flat binary '{}' \u2014 should be under a triple directory", name));
    }
    // An empty directory gets this warning and the Tier 1 ones below, yet still passes.
    if (triples.empty() && flat.empty()) print_status(StatusMark::Warn, "No binaries or triple directories found");
    for (auto tier1 : cradlebin::TIER1_TRIPLES) {
        if (std::ranges::find(triples, tier1) == triples.end()) {
            print_status(StatusMark::Warn, fmt::format("Missing Tier 1 triple: {}", tier1));
        }
    }
    console::line();

    if (!errors.empty()) {
        // One flat binary plus one empty triple directory prints two Fail lines and returns "2
        // error(s)".
        for (const auto& e : errors) print_status(StatusMark::Fail, e);
        return fail(fmt::format("Layout validation failed with {} error(s)", errors.size()));
    }
    print_status(StatusMark::Ok, "Layout validation passed");
    return {};
}

}  // namespace tamsel::commands

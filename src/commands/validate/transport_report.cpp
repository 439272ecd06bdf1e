// `validate transport-report`: every corvel in a directory scanned with the transport rules,
// graded, and reported as Markdown or JSON, optionally also into a file.
#include "commands/validate/transport_report.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "console/progress.hpp"
#include "tamsel/base/clock.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/pool.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scan/source.hpp"

namespace tamsel::commands::transport_report {

namespace fs = std::filesystem;

// The words for the JSON report only; the Markdown summary spells two of them differently, as
// "non-compliant" and "exempt".
std::string_view json_text(AuditStatus status) {
    switch (status) {
        case AuditStatus::compliant: return "compliant";
        case AuditStatus::warnings: return "warnings";
        case AuditStatus::non_compliant: return "non_compliant";
        case AuditStatus::skipped: return "skipped";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler that warns
    // about switches can point out a new status that has no text yet.
    return {};
}

std::string_view glyph(AuditStatus status) {
    switch (status) {
        case AuditStatus::compliant: return "\u2713";
        case AuditStatus::warnings: return "\u26a0";
        case AuditStatus::non_compliant: return "\u2717";
        case AuditStatus::skipped: return "\u2014";
    }
    return {};
}

// Lengths must agree as well, so an exemption "Foo-Bar" covers "foo-bar" but not "foo". An empty
// list exempts nothing.
bool is_exempt(std::string_view name, const std::vector<std::string>& exempt) {
    // Done by hand for A to Z, so the locale plays no part and bytes of a multi-byte character
    // pass through unchanged.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::any_of(exempt, [&](const std::string& e) {
        return std::ranges::equal(name, e, [&](char a, char b) { return lower(a) == lower(b); });
    });
}

namespace {

// Generated code and the tool's own scaffolding and migration sources show listener code on
// purpose; it does not count against the corvel.
bool exempt_from_self_binding(std::string_view relative) {
    // Plain substring tests anywhere in the path: "src/migrate_db.rs" is exempt, while
    // "src/templates.rs" is not, because that pattern includes the slash.
    return relative.find("templates/") != std::string_view::npos ||
           relative.find("scaffold/") != std::string_view::npos || relative.find("migrate") != std::string_view::npos;
}

constexpr std::string_view CORE_CRATE = "tamsel-core";

// A manifest that cannot be read, or is not UTF-8, names nothing.
bool manifest_names_core_crate(const fs::path& manifest) {
    const auto text = base::read_file(manifest, base::Content::text);
    return text && text->find(CORE_CRATE) != std::string::npos;
}

// Looks at the root manifest first, then at the manifest of each direct entry of crates/. A
// crates/ that is absent or cannot be listed counts as no dependency, and so does an entry without
// a readable Cargo.toml.
bool depends_on_core_crate(const fs::path& corvel) {
    if (manifest_names_core_crate(corvel / "Cargo.toml")) return true;
    const fs::path crates = corvel / "crates";
    if (!base::exists(crates)) return false;
    const auto names = base::list_names(crates);
    return names && std::ranges::any_of(*names, [&](const std::string& n) {
               return manifest_names_core_crate(crates / n / "Cargo.toml");
           });
}

}  // namespace

// Two kinds of early exit: none drops the entry from the report, while a returned audit with its
// default status, skipped, keeps it there as exempt.
std::optional<CorvelAudit> audit_corvel(const fs::path& dir, std::string name, const std::vector<std::string>& exempt,
                                        const scan::TransportScanner& scanner) {
    const auto meta = base::stat_path(dir);
    if (!meta || !meta->is_dir() || !base::exists(dir / "Cargo.toml")) return std::nullopt;
    CorvelAudit audit{.name = std::move(name)};
    // Leaves before the dependency check and the scan, so an exempt corvel shows zero counts and
    // is never listed as a dependency violation.
    if (is_exempt(audit.name, exempt)) return audit;
    const auto root = scan::find_source_root(dir);
    if (!root) return audit;
    audit.has_dep = depends_on_core_crate(dir);

    std::vector<fs::path> files;
    scan::collect_rs_files(*root, files);
    for (const auto& path : files) {
        const scan::TransportFile file = scanner.scan(path, dir);
        // Each set bit counts as one finding, so a mask of 0b101 adds 2. Test files and exempt
        // paths add nothing here, though their injection bits still count below.
        if (!file.is_test_file() && !exempt_from_self_binding(file.relative))
            audit.self_bind_count += static_cast<std::uint64_t>(std::popcount(file.self_binding));
        audit.injection_count += static_cast<std::uint64_t>(std::popcount(file.injection));
        // At most one per file, however many places in it are concerned.
        if (!file.is_test_file() && file.unguarded_ignoring_bind_mode()) ++audit.platform_issues;
    }
    // Self-binding outweighs injection: one self-bind beside five injections is still
    // non-compliant. Platform issues and the core-crate dependency are reported but do not change
    // the status.
    if (audit.self_bind_count > 0) {
        audit.status = AuditStatus::non_compliant;
    } else if (audit.injection_count == 0) {
        audit.status = AuditStatus::warnings;
    } else {
        audit.status = AuditStatus::compliant;
    }
    return audit;
}

namespace {

std::size_t count_of(const std::vector<CorvelAudit>& audits, AuditStatus status) {
    return static_cast<std::size_t>(std::ranges::count(audits, status, &CorvelAudit::status));
}

}  // namespace

std::string render_markdown_report(const std::vector<CorvelAudit>& audits, std::chrono::system_clock::time_point now) {
    // "2026-01-05T14:03:27" becomes "2026-01-05 14:03 UTC".
    const std::string stamp = base::utc_text(now).date_time;
    std::string md = "# Transport Compliance Report\n\n";
    // Cuts by position: ten characters of date, then five of time after the "T". A stamp shorter
    // than 11 characters would make the second substr throw.
    md += fmt::format("Generated: {} {} UTC\n\n", stamp.substr(0, 10), stamp.substr(11, 5));
    md += "| Corvel | Status | Self-bind | Injection | Platform | Dep |\n";
    md += "|--------|--------|-----------|-----------|----------|-----|\n";
    // Views into the names held by `audits`, which outlives this function's use of them.
    std::vector<std::string_view> dependent;
    for (const auto& a : audits) {
        md += fmt::format("| {} | {} | {} | {} | {} | {} |\n", a.name, glyph(a.status), a.self_bind_count,
                          a.injection_count, a.platform_issues, a.has_dep ? "\u26a0 tc" : "\u2014");
        if (a.has_dep) dependent.push_back(a.name);
    }
    // Every audit has exactly one status, so the four numbers add up to the number of table rows.
    md += fmt::format("\n**Summary**: {} compliant, {} warnings, {} non-compliant, {} exempt\n",
                      count_of(audits, AuditStatus::compliant), count_of(audits, AuditStatus::warnings),
                      count_of(audits, AuditStatus::non_compliant), count_of(audits, AuditStatus::skipped));
    if (!dependent.empty()) {
        md += fmt::format("\n**\u26a0 tamsel-core dependency violation**: {}\n", fmt::join(dependent, ", "));
        md += "Corvels must implement TransportEndpoint locally \u2014 the wire format is the contract.\n";
    }
    return md;
}

// The ordered JSON type keeps keys in the order written here, so reordering these lines changes
// the output. No audits give an empty array.
nlohmann::ordered_json report_json(const std::vector<CorvelAudit>& audits) {
    auto doc = nlohmann::ordered_json::array();
    for (const auto& a : audits) {
        doc.push_back({{"has_tamsel_dep", a.has_dep},
                       {"injection_count", a.injection_count},
                       {"platform_issues", a.platform_issues},
                       {"corvel", a.name},
                       {"self_bind_count", a.self_bind_count},
                       {"status", json_text(a.status)}});
    }
    return doc;
}

}  // namespace tamsel::commands::transport_report

namespace tamsel::commands {

namespace {

Result<> write_report(const std::filesystem::path& output, std::string_view text) {
    // The directory must be there already: a mistyped path is an error rather than a new tree.
    // A report file is replaced whole, so a full disk leaves the earlier report; the path was
    // named by the user, so a link to it is followed as `cradlebin create` does. A device or a
    // pipe (-o /dev/stdout) holds nothing to keep and is written directly.
    auto written = base::write_output(output, text, 0644, base::Link::follow);
    return with_context(std::move(written), [&] { return "Cannot write report to: " + base::display(output); });
}

}  // namespace

Result<> run(const cli::ValidateCommand::TransportReport& command) {
    using namespace transport_report;
    using console::print_status;
    using console::StatusMark;

    const std::string shown = base::display(command.corvels_dir);
    // With --json, standard output carries the document alone, so status lines are left out here
    // and after the report.
    if (!command.json) {
        print_status(StatusMark::Info, fmt::format("Scanning corvels in: {}", shown));
        console::line();
    }
    auto names = with_context(base::list_names(command.corvels_dir), "Cannot read corvels directory: " + shown);
    if (!names) return fail(names.error());

    // One corvel per piece of work: each is walked and scanned whole on one worker, so a
    // fleet of corvels fills every core and only one file's text per worker is held.
    const scan::TransportScanner scanner;
    std::vector<CorvelAudit> audits;
    {
        // The inner scope ends the progress line before the report is printed.
        console::Progress progress("Scanning corvels", console::ProgressUnit::items, names->size());
        base::for_each_ordered(
            names->size(),
            [&](std::size_t i) {
                return audit_corvel(command.corvels_dir / (*names)[i], base::lossy_utf8((*names)[i]), command.exempt,
                                    scanner);
            },
            [&](std::size_t, std::optional<CorvelAudit> audit) {
                // Appends without a lock, so this callback relies on not being run by two threads
                // at once. Entries that are not corvels are dropped but still advance the
                // progress, whose total counts every directory entry.
                if (audit) audits.push_back(std::move(*audit));
                progress.add(1);
                return true;
            });
    }
    // Directory order depends on the file system; sorting makes the report repeatable. Names
    // compare by bytes, so "Zeta" comes before "alpha".
    std::ranges::stable_sort(audits, {}, &CorvelAudit::name);

    if (command.json) {
        const std::string text = report_json(audits).dump(2);
        console::out(text + "\n");
        // The file gets the text without the line feed added for the console.
        if (command.output) return write_report(*command.output, text);
        return {};
    }

    const std::string text = render_markdown_report(audits, std::chrono::system_clock::now());
    console::out(text + "\n");
    if (command.output) {
        // By now the report is already on standard output; a failed write ends the command before
        // the closing summary.
        if (auto written = write_report(*command.output, text); !written) return written;
        print_status(StatusMark::Ok, fmt::format("Report written to: {}", base::display(*command.output)));
    }
    // Exempt corvels leave the denominator but stay in the total: 10 audits with 3 skipped and 5
    // compliant print "5/7 compliant (3 exempt, 10 total)".
    const std::size_t skipped = count_of(audits, AuditStatus::skipped);
    console::line();
    print_status(StatusMark::Info,
                 fmt::format("Summary: {}/{} compliant ({} exempt, {} total)", count_of(audits, AuditStatus::compliant),
                             audits.size() - skipped, skipped, audits.size()));
    // Non-compliant corvels do not fail the command; only reading the directory or writing output
    // can.
    return {};
}

}  // namespace tamsel::commands

// `validate glyphcipher`: audits a corvel's sources for glyphCipher connection signalling,
// grades it NONE, PARTIAL or FULL, and succeeds only for FULL.
#include "commands/validate/glyphcipher.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/pool.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scan/matcher.hpp"
#include "tamsel/scan/source.hpp"

namespace tamsel::commands::glyphcipher {

namespace fs = std::filesystem;
using scan::PatternMask;

// The words appear both in the printed audit and in the JSON, so changing one changes the output
// that scripts may read.
std::string_view level_word(ComplianceLevel level) {
    switch (level) {
        case ComplianceLevel::none: return "NONE";
        case ComplianceLevel::partial: return "PARTIAL";
        case ComplianceLevel::full: return "FULL";
    }
    // Reached only by a value outside the three enumerators; the switch has no default.
    return {};
}

// Reads the issues as well as the signals, so the audit must be filled in completely before this
// is called. Client signals without any server detection give PARTIAL, and neither of them gives
// NONE even if an accept loop was found.
ComplianceLevel grade(const GlyphCipherAudit& audit) {
    if (audit.signal_detection.empty())
        return audit.client_signals.empty() ? ComplianceLevel::none : ComplianceLevel::partial;
    // A legacy file with a deprecation log does not excuse another one without: every issue,
    // that one included, keeps the grade below FULL.
    const bool complete = !audit.client_signals.empty() && audit.accept_loop_found && audit.issues.empty();
    return complete ? ComplianceLevel::full : ComplianceLevel::partial;
}

namespace {

// Where each table starts in the one set searched per file.
constexpr std::size_t SIGNAL_AT = 0;
// With tables of 10, 5, 6, 4 and 9 patterns the starts are 0, 10, 15, 21 and 25. The tables must
// be joined in this same order below, or a bit would be credited to the wrong table. A text listed
// in two tables has a position in each: SIGNAL_CLEAR is number 3 and number 13.
constexpr std::size_t CLIENT_AT = SIGNAL_AT + SIGNAL_DETECTION_PATTERNS.size();
constexpr std::size_t ACCEPT_AT = CLIENT_AT + CLIENT_SIGNAL_PATTERNS.size();
constexpr std::size_t LEGACY_AT = ACCEPT_AT + ACCEPT_LOOP_PATTERNS.size();
constexpr std::size_t DEPRECATION_AT = LEGACY_AT + LEGACY_DISPATCH_PATTERNS.size();
constexpr auto ALL_PATTERNS = scan::join_patterns(SIGNAL_DETECTION_PATTERNS, CLIENT_SIGNAL_PATTERNS,
                                                  ACCEPT_LOOP_PATTERNS, LEGACY_DISPATCH_PATTERNS, DEPRECATION_MARKERS);

bool any_in(PatternMask found, std::size_t at, std::size_t count) { return scan::pattern_bits(found, at, count) != 0; }

// Hidden entries, build output and archived code are not the corvel's live sources.
bool skipped_name(std::string_view name) { return name.starts_with('.') || name == "target" || name == "archive"; }

// What one file contributes. If `error` is set the other fields are not used, and for a test file
// `found` stays 0 because it is never searched.
struct ScannedFile {
    std::optional<base::IoError> error;
    bool test = false;
    PatternMask found = 0;
};

// Reads, classifies and searches one file without touching the audit. Failures are stored in the
// result instead of being returned, so that the ordered step in `audit_corvel` can decide which
// one ends the run.
ScannedFile scan_file(const scan::PatternSet& patterns, const fs::path& path) {
    ScannedFile file;
    const auto text = base::read_file(path);
    if (!text) {
        file.error = text.error();
        return file;
    }
    // Every source must be UTF-8, tests included; a test needs no search beyond that.
    const auto not_utf8 = [&] { file.error = base::IoError::other(base::NOT_UTF8); };
    file.test = scan::is_test_source_by_whole_path(base::display(path), *text);
    if (file.test) {
        if (!base::is_valid_utf8(*text)) not_utf8();
        return file;
    }
    const auto found = patterns.find(*text);
    // Pure ASCII is valid UTF-8 already, so the separate validity pass is needed only when the
    // search met other bytes.
    if (!found.ascii && !base::is_valid_utf8(*text)) {
        not_utf8();
        return file;
    }
    file.found = found.patterns;
    return file;
}

// A path may have no usable last component, hence the fallback. `run` uses the same function for
// its heading, so the heading and the audit show the same name.
std::string corvel_name(const fs::path& corvel) { return scan::final_name(corvel).value_or("unknown"); }

}  // namespace

// Collects the files, scans them, merges the results in path order, adds an issue for each missing
// part, and grades last.
Result<GlyphCipherAudit> audit_corvel(const fs::path& corvel) {
    GlyphCipherAudit audit;
    audit.corvel = corvel_name(corvel);

    // Without a directory chosen by `crates_or_src`, the walk starts at the corvel path itself. If
    // the root cannot be examined, the list stays empty and the result is an audit with one issue,
    // not a failure.
    const fs::path root = scan::crates_or_src(corvel).value_or(corvel);
    std::vector<fs::path> files;
    if (base::stat_path(root)) {
        const scan::WalkRules rules{scan::ListFailure::stop, skipped_name};
        if (auto walked = scan::walk_rs_files(root, rules, files); !walked) {
            return fail(Error::wrap("reading directory " + base::display(walked.error().dir), walked.error().error));
        }
    }
    if (files.empty()) {
        audit.issues.emplace_back("No Rust source files found");
        // The grade keeps its default of NONE, and the three issues about missing parts are not
        // added on top of this one.
        return audit;
    }
    // Component by component, as paths compare.
    std::ranges::sort(files);

    const scan::PatternSet patterns(ALL_PATTERNS);
    // The merging callback can only return whether to go on, so the reason for stopping is carried
    // out through this variable.
    std::optional<Error> failure;
    // The first callback only reads shared data and returns its own result. Everything that
    // changes the audit is in the second one, so keep new writes to it there.
    base::for_each_ordered(
        files.size(), [&](std::size_t i) { return scan_file(patterns, files[i]); },
        [&](std::size_t i, ScannedFile file) {
            if (file.error) {
                failure = Error::wrap("reading " + base::display(files[i]), *file.error);
                return false;
            }
            if (file.test) return true;
            const std::string rel = scan::relative_path(files[i], corvel);
            // One entry is added for each pattern present, not for each occurrence: a file with
            // 0xEC three times and detect_signal once adds two entries.
            for (std::size_t k = 0; k < SIGNAL_DETECTION_PATTERNS.size(); ++k) {
                if (scan::has_pattern(file.found, SIGNAL_AT + k))
                    audit.signal_detection.push_back(
                        fmt::format("{}: {}", rel, SIGNAL_DETECTION_PATTERNS[k].description));
            }
            for (std::size_t k = 0; k < CLIENT_SIGNAL_PATTERNS.size(); ++k) {
                if (scan::has_pattern(file.found, CLIENT_AT + k))
                    audit.client_signals.push_back(fmt::format("{}: {}", rel, CLIENT_SIGNAL_PATTERNS[k].description));
            }
            if (any_in(file.found, ACCEPT_AT, ACCEPT_LOOP_PATTERNS.size())) audit.accept_loop_found = true;
            if (any_in(file.found, LEGACY_AT, LEGACY_DISPATCH_PATTERNS.size())) {
                // The marker is looked for in the whole file, not next to the dispatch. A marker
                // in another file does not count, so each file with legacy dispatch needs its own.
                if (any_in(file.found, DEPRECATION_AT, DEPRECATION_MARKERS.size())) {
                    audit.notes.push_back(fmt::format("{}: legacy fallback with deprecation log (compliant)", rel));
                    audit.legacy_warns = true;
                } else {
                    audit.issues.push_back(
                        fmt::format("{}: legacy peek pattern WITHOUT deprecation log (WARN or ERROR required)", rel));
                }
            }
            return true;
        });
    // A file that could not be read makes the whole audit fail, and what was gathered before it is
    // dropped.
    if (failure) return fail(*failure);

    // These issues have to be in place before `grade` runs. They also ensure that a PARTIAL audit
    // has at least one issue to count.
    if (audit.signal_detection.empty())
        audit.issues.emplace_back("No glyphCipher signal detection (0xEC/0xED/0xEE) in accept loop");
    if (audit.client_signals.empty()) audit.issues.emplace_back("No client-side glyphCipher signal sending found");
    if (!audit.accept_loop_found) audit.issues.emplace_back("No accept loop / first-byte detection pattern found");
    audit.compliance = grade(audit);
    return audit;
}

// Each inner list is a pair starting with a string, which makes nlohmann build an object rather
// than an array. The ordered type writes the keys in the order given here.
nlohmann::ordered_json audit_json(const GlyphCipherAudit& audit) {
    return {{"accept_loop_found", audit.accept_loop_found},
            {"client_signals", audit.client_signals},
            {"compliance", level_word(audit.compliance)},
            {"issues", audit.issues},
            {"legacy_warns", audit.legacy_warns},
            {"notes", audit.notes},
            {"corvel", audit.corvel},
            {"signal_detection", audit.signal_detection}};
}

namespace {

using console::print_status;
using console::StatusMark;

// The heading and the entries go together, and an empty list gets only the failure line. The blank
// line follows in both cases.
void print_found(const std::vector<std::string>& entries, std::string_view found, std::string_view missing) {
    if (entries.empty()) {
        print_status(StatusMark::Fail, missing);
    } else {
        print_status(StatusMark::Ok, found);
        for (const auto& e : entries) console::line("    " + e);
    }
    console::line();
}

void print_audit(const GlyphCipherAudit& audit) {
    console::line();
    console::line(fmt::format("  Corvel: {}  |  Compliance: {}", audit.corvel, level_word(audit.compliance)));
    console::line();
    print_found(audit.signal_detection, "Signal detection patterns found:", "No signal detection patterns found");
    print_found(audit.client_signals, "Client signal patterns found:", "No client signal patterns found");
    if (audit.accept_loop_found) {
        print_status(StatusMark::Ok, "Accept loop / first-byte detection found");
    } else {
        print_status(StatusMark::Fail, "No accept loop / first-byte detection found");
    }
    // True as soon as one file qualifies, so this line can appear together with an issue about
    // another file.
    if (audit.legacy_warns) print_status(StatusMark::Ok, "Legacy paths have deprecation warnings");
    if (!audit.notes.empty()) {
        console::line();
        print_status(StatusMark::Info, "Notes:");
        for (const auto& n : audit.notes) console::line("    " + n);
    }
    if (!audit.issues.empty()) {
        console::line();
        print_status(StatusMark::Fail, "Issues:");
        for (const auto& i : audit.issues) console::line("    \u2717 " + i);
    }
    console::line();
}

}  // namespace

}  // namespace tamsel::commands::glyphcipher

namespace tamsel::commands {

// The audit is printed before the grade decides the result, so PARTIAL and NONE show their
// findings and still return a failure. If the audit itself fails, only the error is returned and
// no JSON is written.
Result<> run(const cli::ValidateCommand::GlyphCipher& command) {
    using namespace glyphcipher;
    // In JSON mode the heading is left out, as any line before the document would keep the output
    // from parsing as JSON.
    if (!command.json) {
        console::print_status(console::StatusMark::Info,
                              fmt::format("Validating glyphCipher compliance: {} ({})", corvel_name(command.path),
                                          base::display(command.path)));
        console::line();
    }
    auto audit = audit_corvel(command.path);
    if (!audit) return fail(audit.error());
    if (command.json) {
        console::out(audit_json(*audit).dump(2) + "\n");
    } else {
        print_audit(*audit);
    }
    switch (audit->compliance) {
        case ComplianceLevel::full: return {};
        case ComplianceLevel::partial:
            // With detection and an accept loop present but no client signal, there is one issue
            // and the message says 1.
            return fail(fmt::format("glyphCipher compliance: PARTIAL \u2014 {} issue(s) remain", audit->issues.size()));
        case ComplianceLevel::none: return fail("glyphCipher compliance: NONE \u2014 no signal detection implemented");
    }
    return {};
}

}  // namespace tamsel::commands

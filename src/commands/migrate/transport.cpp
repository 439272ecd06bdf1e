// `migrate transport`: a plan for moving a corvel to an injected transport, and with
// --apply the one step the tool takes itself: the transport_config.rs module.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/migrate/main_rs.hpp"
#include "console/console.hpp"
#include "support/text.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/embedded/migrate_transport_config.hpp"
#include "tamsel/scan/patterns.hpp"
#include "tamsel/scan/source.hpp"

namespace tamsel::commands {

namespace fs = std::filesystem;
using console::StatusMark;

namespace {

// One pattern hit on one source line. `file` is relative to the corvel and `line` counts from 1,
// ready to print as `file:line`. The path is an owned string because the scan builds it per file,
// while the views come from the entries of scan::MIGRATION_PATTERNS and so don't depend on the
// text that was read.
struct MigrationViolation {
    std::string file;
    std::size_t line;
    std::string_view pattern;
    std::string_view description;
    std::string_view suggestion;
};

// What scan_sources hands to print_plan and apply. The two flags take in test files as well;
// `violations` and `main_dir` leave them out.
struct Scan {
    std::vector<MigrationViolation> violations;
    bool has_type = false;
    bool has_env = false;
    // The directory of the first file outside the tests that declares main, in the order the files
    // were collected. When empty, run falls back to the corvel's `src`.
    std::optional<fs::path> main_dir;
};

// Every byte from 0x80 up counts as part of a name, so a non-ASCII letter after "main" makes it a
// longer name. The cast matters: where plain char is signed, such a byte is negative and the last
// test would not hold.
bool continues_identifier(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

// "fn main" as the name main, not the start of "fn maintain".
bool declares_main(std::string_view text) {
    static constexpr std::string_view FN_MAIN = "fn main";
    // A rejected match doesn't end the search. In "fn maintain() {} fn main() {}" the first match
    // is at 0 and is followed by 't', so the search goes on from 1, finds 17, sees '(' at 24 and
    // returns true.
    for (std::size_t at = text.find(FN_MAIN); at != std::string_view::npos; at = text.find(FN_MAIN, at + 1)) {
        const std::size_t end = at + FN_MAIN.size();
        if (end == text.size() || !continues_identifier(text[end])) return true;
    }
    return text.find("tokio::main") != std::string_view::npos;
}

// Empty when the corvel has no source root. The scan then finds no violations and neither flag, so
// the plan still lists two actions.
std::vector<fs::path> source_files(const fs::path& corvel) {
    std::vector<fs::path> files;
    if (const auto root = scan::crates_or_src(corvel)) scan::collect_rs_files(*root, files);
    return files;
}

// One unreadable file fails the whole scan, so no plan is printed or applied from part of the
// sources.
Result<Scan> scan_sources(const fs::path& corvel) {
    Scan found;
    for (const fs::path& file : source_files(corvel)) {
        auto text = base::read_file(file, base::Content::text);
        if (!text) return std::unexpected(Error::wrap("read " + base::display(file), text.error()));
        const std::string rel = scan::relative_path(file, corvel);
        // Both flags are set before the test-path check below, so a mention in a test file is
        // enough. It is a plain text search over the whole file.
        if (text->find("TransportEndpoint") != std::string::npos) found.has_type = true;
        if (text->find("TRANSPORT_ENDPOINT") != std::string::npos) found.has_env = true;
        if (scan::is_test_path(rel)) continue;
        if (!found.main_dir && declares_main(*text)) found.main_dir = file.parent_path();
        const auto lines = split_lines(*text);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Every pattern is tried on every line: a line holding two of them gives two
            // violations, while one pattern repeated on a line gives one.
            for (const scan::MigrationPattern& p : scan::MIGRATION_PATTERNS) {
                if (lines[i].find(p.text) != std::string_view::npos) {
                    found.violations.push_back({rel, i + 1, p.text, p.description, p.suggestion});
                }
            }
        }
    }
    return found;
}

void print_plan(const Scan& found, const fs::path& module_file) {
    if (!found.violations.empty()) {
        console::print_status(StatusMark::Warn, "Self-binding violations to resolve:");
        for (const MigrationViolation& v : found.violations) {
            console::out(fmt::format("  {}:{} \u2014 {} (`{}`)\n    \u2192 {}\n", v.file, v.line, v.description,
                                     v.pattern, v.suggestion));
        }
        console::out("\n");
    }
    if (!found.has_type) {
        console::print_status(StatusMark::Info, "Missing: local TransportEndpoint type");
        console::out(
            "    \u2192 Run `tamsel scaffold transport-kit <name>` to generate a self-contained transport module\n"
            "    \u2192 Do NOT add tamsel-core as a dependency (corvels only know themselves)\n\n");
    }
    if (!found.has_env) {
        console::print_status(StatusMark::Info, "Missing: TRANSPORT_ENDPOINT env var / CLI handling");
        console::out(found.main_dir ? fmt::format("    \u2192 Will generate: {}\n\n", base::display(module_file))
                                    : std::string("    \u2192 Will generate transport_config.rs in server crate\n\n"));
    }
    // Each violation, the missing type and the missing variable count as one action each: 3
    // violations with the type present and the variable absent make 3 + 1 + 0 = 4.
    const std::size_t actions = found.violations.size() + (found.has_env ? 0 : 1) + (found.has_type ? 0 : 1);
    console::print_status(StatusMark::Info, fmt::format("Migration plan: {} action(s)", actions));
}

// Declares the module in main.rs, unless it already is; a missing main.rs is left alone.
Result<> declare_module(const fs::path& main_rs) {
    // The directory can lack a main.rs: main may have been found in a file of another name, or the
    // directory may be the `src` fallback.
    if (!base::stat_path(main_rs)) return {};
    auto text = base::read_file(main_rs, base::Content::text);
    if (!text) return fail(text.error());
    // `pub mod transport_config` contains this text too, so a declaration with a visibility is not
    // doubled.
    if (text->find("mod transport_config") != std::string::npos) return {};
    // Replaced whole, never rewritten in place: a failure leaves the old main.rs.
    if (auto w = with_context(base::replace_file(main_rs, migrate::insert_module_line(*text, "mod transport_config;")),
                              "failed to write " + base::display(main_rs));
        !w) {
        return fail(w.error());
    }
    console::print_status(StatusMark::Ok, "Added `mod transport_config;` to main.rs");
    return {};
}

// Whether `path`, every part of both resolved, is `dir` or lies below it.
bool within(const fs::path& path, const fs::path& dir) { return std::ranges::mismatch(dir, path).in1 == dir.end(); }

// The first link that would steer a write out of the corvel: on the way from the corvel to the
// target directory, at the target itself, or at a file written there. A checkout one does not trust
// could point them anywhere; a link that stays inside is followed as the writes follow it. A path
// that cannot be resolved is left to the writes, which fail on it the same way.
std::optional<fs::path> link_out_of_corvel(const fs::path& corvel, const fs::path& target,
                                           std::initializer_list<fs::path> files) {
    // Both sides must be resolved before `within` compares them. It goes part by part, so with the
    // corvel at /w/c, /w/c/shared is inside but /w/cat is not.
    const auto inside = base::resolve_path(corvel);
    if (!inside) return std::nullopt;
    const auto leads_out = [&](const fs::path& p) {
        // lstat looks at the link itself rather than at what it points to. A path that doesn't
        // exist yet is no link and passes.
        const auto meta = base::lstat_path(p);
        if (!meta || !meta->is_link()) return false;
        const auto to = base::resolve_path(p);
        return to && !within(*to, *inside);
    };
    fs::path step = corvel;
    // For a target of crates/server/src this tests crates, then crates/server, then
    // crates/server/src. The corvel's own path is not tested, so the corvel may itself be reached
    // through a link.
    for (const fs::path& part : target.lexically_relative(corvel)) {
        step /= part;
        if (leads_out(step)) return step;
    }
    for (const fs::path& file : files) {
        if (leads_out(file)) return file;
    }
    return std::nullopt;
}

// Writes files only when the environment variable is missing; a missing type is left to the plan's
// advice, and violations are listed for manual work. The steps run from checks to writes, and the
// first failure returns before the next step.
Result<> apply(const Scan& found, const fs::path& corvel, const fs::path& target, const fs::path& module_file) {
    if (!found.has_env) {
        // This comes before the directory is created, since creating it could already write
        // through a link.
        if (const auto link = link_out_of_corvel(corvel, target, {module_file, target / "main.rs"})) {
            return fail(fmt::format("{} is a symbolic link out of the corvel: refusing to write through it",
                                    base::display(*link)));
        }
        // main.rs is edited last: a main.rs the user may not write stops the run before anything is made.
        const fs::path main_rs = target / "main.rs";
        if (auto writable = with_context(base::check_writable(main_rs), "failed to write " + base::display(main_rs));
            !writable) {
            return fail(writable.error());
        }
        // Needed when the target is a `src` fallback that doesn't exist; the write below requires
        // its parent to be there.
        if (auto made = with_context(base::create_directories(target), "create dir: " + base::display(target)); !made) {
            return fail(made.error());
        }
        if (auto w = with_context(
                base::write_file(module_file, embedded::migrate_transport_config,
                                 {.existing = base::Existing::replace, .parents = base::Parents::must_exist}),
                "write " + base::display(module_file));
            !w) {
            return fail(w.error());
        }
        console::print_status(StatusMark::Ok, "Generated: " + base::display(module_file));
        // The module file must exist first: if its write fails, main.rs is not left declaring a
        // module without a file, which would not compile.
        if (auto declared = declare_module(target / "main.rs"); !declared) return declared;
    }
    if (!found.violations.empty()) {
        console::print_status(StatusMark::Info, "Self-binding violations require manual review:");
        for (const MigrationViolation& v : found.violations) {
            console::out(fmt::format("  {}:{} \u2014 replace `{}` with transport-injected binding\n", v.file, v.line,
                                     v.pattern));
        }
        console::out("\n");
        console::print_status(StatusMark::Info, "See transport_config.rs for the injection pattern to adopt");
    }
    console::out("\n");
    console::print_status(StatusMark::Ok, "Migration applied \u2014 run `tamsel validate transport` to verify");
    return {};
}

}  // namespace

// Scans, prints the plan, and goes on to apply only with --apply, so a dry run ends without
// writing a file. With --apply the same plan is printed before anything changes.
Result<> run(const cli::MigrateCommand::Transport& command) {
    const fs::path& corvel = command.path;
    console::print_status(StatusMark::Info,
                          fmt::format("Transport migration {} \u2014 {}", command.apply ? "(apply)" : "(dry-run)",
                                      base::display(corvel)));
    console::out("\n");

    auto found = scan_sources(corvel);
    if (!found) return fail(found.error());
    // All three must hold: sources without violations still need a plan when the type or the
    // variable is missing.
    if (found->violations.empty() && found->has_env && found->has_type) {
        console::print_status(StatusMark::Ok, "Corvel is already transport-compliant \u2014 no migration needed");
        return {};
    }
    // Main in crates/server/src/main.rs gives crates/server/src. The plan and apply share this one
    // path, so the file announced is the file written.
    const fs::path target = found->main_dir.value_or(corvel / "src");
    const fs::path module_file = target / "transport_config.rs";
    print_plan(*found, module_file);
    if (!command.apply) {
        console::out("\n");
        console::print_status(StatusMark::Info, "Run with --apply to execute this migration plan");
        return {};
    }
    return apply(*found, corvel, target, module_file);
}

}  // namespace tamsel::commands

/*
 * Turns a file size, the head of an ELF file, the text of deny.toml and the results of finished
 * tool runs into verdicts for `validate flintbin`. The checks start no process and share no state:
 * each takes its input by value or const reference and returns a list of findings, empty when it
 * has nothing to say. The caller hands every list to `apply`, which prints ok and detail lines at
 * once but stores errors and warnings in the report. Those stored texts come out only when the
 * caller prints the report after its last check.
 */
#include "commands/validate/flintbin_checks.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "support/text.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::commands::flintbin {

namespace {

using K = Finding::Kind;

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

}  // namespace

// The comparison is made on bytes, because the KB figure is rounded down and serves the message
// only. 52,428,800 bytes (51200 KB) still pass, while 52,428,801 fail although they also show as
// 51200 KB.
Findings check_size(std::uint64_t bytes) {
    const std::uint64_t kb = bytes / 1024;
    if (bytes <= SIZE_BUDGET_BYTES)
        return {{K::ok, fmt::format("Size within budget ({} KB < {} MB)", kb, SIZE_BUDGET_MB)}};
    return {{K::error, fmt::format("Binary too large: {} KB (budget: {} MB)", kb, SIZE_BUDGET_MB)}};
}

// A run that succeeded gives two or three findings: one on linking, one on stripping if the
// description mentions it, and one on the file type. The three tests are independent, so a static
// binary can still get a warning for its symbols.
Findings check_file(const base::IoResult<process::Output>& file) {
    if (!file) return {{K::warning, "`file` command not available"}};
    if (!file->success()) return {{K::warning, "`file` command failed"}};
    const std::string out = base::lossy_utf8(file->out);
    Findings found;
    if (contains(out, "statically linked")) {
        found.push_back({K::ok, "Statically linked"});
    } else if (contains(out, "dynamically linked")) {
        found.push_back({K::error, "Dynamically linked (flintBin requires static)"});
    } else {
        found.push_back({K::warning, "Could not determine linking type from `file` output"});
    }
    // "not stripped" contains "stripped": ask for the longer phrase first.
    if (contains(out, "not stripped")) {
        found.push_back({K::warning, "Binary is not stripped (release builds should strip)"});
    } else if (contains(out, "stripped")) {
        found.push_back({K::ok, "Stripped"});
    }
    // A flintBin is a program: an empty file, a device or a script is not one, whatever ldd says of it.
    if (contains(out, "ELF") && contains(out, "executable")) {
        found.push_back({K::ok, "ELF binary detected"});
    } else {
        // A view into `out`, trimmed so that the newline ending the tool's output does not land
        // inside the error message. `fmt::format` copies the text before `out` goes away.
        std::string_view said = out;
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
        found.push_back({K::error, fmt::format("Not an ELF executable: {}", said)});
    }
    return found;
}

Findings check_elf_extent(std::string_view head, std::uint64_t size) {
    // Bytes 4 and 5 select the layout below, so at least six bytes must be there before they are
    // read.
    if (!head.starts_with("\177ELF") || head.size() < 6) return {};
    const bool wide = head[4] == 2;  // ELFCLASS64; anything else is read as 32-bit
    const bool little = head[5] != 2;
    // The ELF header takes 64 bytes in the 64-bit class and 52 in the 32-bit one. Once this much
    // of `head` is known to be present, every fixed offset read below lies inside it.
    const std::size_t header = wide ? 64 : 52;
    if (head.size() < header || size < header) {
        return {{K::error, fmt::format("ELF file is cut short: its {}-byte header is not whole", header)}};
    }
    // Reads an unsigned number of `bytes` bytes at `at`, most significant byte first. In a
    // little-endian file that means walking backwards: the bytes 40 00 are taken as 00, then 40,
    // and give 64.
    const auto field = [&](std::size_t at, std::size_t bytes) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            const auto byte = static_cast<std::uint8_t>(head[at + (little ? bytes - 1 - i : i)]);
            value = (value << 8) | byte;
        }
        return value;
    };
    // Where a table of `count` entries of `each` bytes at `offset` ends; past any file when it overflows.
    const auto table_end = [](std::uint64_t offset, std::uint64_t count, std::uint64_t each) {
        const std::uint64_t bytes = count * each;  // both 16-bit: no overflow
        // The sum is tested before it is made, since an unsigned wrap would turn a huge offset
        // into a small end that seems to fit. Normally 13 entries of 56 bytes at offset 64 end at
        // 64 + 728 = 792.
        return offset > UINT64_MAX - bytes ? UINT64_MAX : offset + bytes;
    };
    const std::uint64_t programs = wide ? table_end(field(32, 8), field(56, 2), field(54, 2))
                                        : table_end(field(28, 4), field(44, 2), field(42, 2));
    const std::uint64_t section_offset = wide ? field(40, 8) : field(32, 4);
    // Offset 0 means that the file has no section header table, so the count and entry size are
    // not looked at and only the program headers decide.
    const std::uint64_t sections = section_offset == 0 ? 0
                                   : wide              ? table_end(section_offset, field(60, 2), field(58, 2))
                                                       : table_end(section_offset, field(48, 2), field(46, 2));
    const std::uint64_t end = std::max(programs, sections);
    // An end equal to the size is fine, as the table then finishes with the last byte. A section
    // table at 10000 with 30 entries of 64 bytes ends at 11920, so a file of 11000 bytes is
    // reported as short.
    if (end > size) {
        return {
            {K::error, fmt::format("ELF file is cut short: its headers reach byte {}, the file has {}", end, size)}};
    }
    return {};
}

Findings check_ldd(const base::IoResult<process::Output>& ldd) {
    if (!ldd) return {{K::warning, "`ldd` not available (cannot verify static linking)"}};
    const std::string out = base::lossy_utf8(ldd->out);
    const std::string err = base::lossy_utf8(ldd->err);
    constexpr std::string_view NOT_DYNAMIC = "not a dynamic executable";
    // This must come before the exit status is looked at, because `ldd` can exit with a failure
    // while saying that the file is not dynamic. Both streams are searched for that phrase.
    if (contains(out, NOT_DYNAMIC) || contains(err, NOT_DYNAMIC) || contains(out, "statically linked")) {
        return {{K::ok, "ldd confirms static binary (no dynamic deps)"}};
    }
    // A failure without the phrase tells nothing either way.
    if (!ldd->success()) return {};
    const auto lines = split_lines(out);
    Findings found{
        {K::error, fmt::format("ldd found {} dynamic dependencies (flintBin must be static)", lines.size())}};
    for (std::size_t i = 0; i < lines.size() && i < MAX_DETAIL_LINES; ++i) {
        found.push_back({K::detail, "    " + std::string(lines[i])});
    }
    return found;
}

// A name is reported once however many lines of the tree mention it, and the ok line appears only
// if none of the names was found.
Findings check_cargo_tree(const process::Output& tree) {
    if (!tree.success()) return {};
    const std::string out = base::lossy_utf8(tree.out);
    Findings found;
    for (auto name : C_DEPENDENCIES) {
        if (contains(out, name)) found.push_back({K::error, fmt::format("Found C dependency: {}", name)});
    }
    if (found.empty()) found.push_back({K::ok, "No known C dependencies found"});
    return found;
}

// No file gives one error. With a text there are exactly two findings, one for each word searched,
// so one ban can pass while the other fails.
Findings check_deny(const std::optional<std::string>& deny_toml) {
    if (!deny_toml) return {{K::error, "Missing deny.toml (required for flintBin compliance)"}};
    Findings found;
    if (contains(*deny_toml, "ring")) {
        found.push_back({K::ok, "deny.toml present with ring ban"});
    } else {
        found.push_back({K::error, "deny.toml exists but does not ban `ring`"});
    }
    if (contains(*deny_toml, "openssl")) {
        found.push_back({K::ok, "deny.toml bans OpenSSL"});
    } else {
        found.push_back({K::error, "deny.toml does not ban OpenSSL"});
    }
    return found;
}

Findings check_fmt(const base::IoResult<process::Output>& fmt_run) {
    // A detail is printed straight away. `validate_project` passes only the errors on to the final
    // report, so a warning from here would not be shown.
    if (!fmt_run)
        return {{K::detail, fmt::format("  \u26a0 Could not check formatting: {}", fmt_run.error().message())}};
    if (fmt_run->success()) return {{K::ok, "Code is properly formatted"}};
    return {{K::error, "Code formatting issues found (run cargo fmt)"}};
}

Findings check_clippy(const base::IoResult<process::Output>& clippy) {
    if (!clippy) return {{K::detail, fmt::format("  \u26a0 Could not run clippy: {}", clippy.error().message())}};
    if (clippy->success()) return {{K::ok, "No clippy warnings"}};
    const std::string err = base::lossy_utf8(clippy->err);
    // These are views into `err`, which has to stay alive and unchanged until the lines are copied
    // into findings below.
    std::vector<std::string_view> issues;
    for (const std::string_view line : split_lines(err)) {
        if (contains(line, "warning:") || contains(line, "error:")) issues.push_back(line);
    }
    Findings found{{K::error, fmt::format("Found {} clippy issue(s)", issues.size())}};
    for (std::size_t i = 0; i < issues.size() && i < MAX_DETAIL_LINES; ++i) {
        found.push_back({K::detail, "  " + std::string(issues[i])});
    }
    // With 8 matching lines the first five are shown and this adds "... and 3 more"; with exactly
    // five nothing is added.
    if (issues.size() > MAX_DETAIL_LINES) {
        found.push_back({K::detail, fmt::format("  ... and {} more", issues.size() - MAX_DETAIL_LINES)});
    }
    return found;
}

// The report is only appended to, so one report can collect the findings of several checks in the
// order of the calls.
void apply(const Findings& findings, console::ValidationReport& report) {
    for (const auto& f : findings) {
        switch (f.kind) {
            case K::ok: console::print_status(console::StatusMark::Ok, f.text); break;
            case K::error: report.errors.push_back(f.text); break;
            case K::warning: report.warnings.push_back(f.text); break;
            case K::detail: console::line(f.text); break;
        }
    }
}

}  // namespace tamsel::commands::flintbin

/*
 * Checks how the flintBin validation turns tool output, file sizes, ELF headers and deny.toml text
 * into findings. No tool is run: the tests build process results by hand and pass them to the
 * check functions, which return lists of findings. A shared helper compares those lists by kind,
 * text and order, so a reworded message or a swapped pair fails. The last test passes findings to
 * apply, which prints some of them and records others in a report.
 */
#include "commands/validate/flintbin_checks.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/marks.hpp"

namespace tamsel::commands::flintbin {
namespace {

using K = Finding::Kind;

// Stands in for a finished process; with the defaults it is a successful run with nothing on
// stderr.
process::Output ran(std::string out, std::string err = {}, int code = 0) {
    process::Output o;
    o.out = std::move(out);
    o.err = std::move(err);
    o.exit_code = code;
    return o;
}
// The error of a process that could not be started, as opposed to one that ran and failed. ENOENT
// is what gives the "No such file or directory (os error 2)" text expected from the fmt and clippy
// checks.
const base::IoResult<process::Output> NOT_STARTED = std::unexpected(base::IoError::from_errno(ENOENT));

struct Case {
    const char* name;
    // Filled in while the case table is being built, so every check in a table has already run
    // before the first comparison.
    Findings actual;
    Findings expected;
};

void check_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // The sizes must match before the loop indexes both lists. A mismatch leaves check_all at
        // once, so the later cases of that table are not compared.
        ASSERT_EQ(c.actual.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.actual.size(); ++i) {
            EXPECT_EQ(c.actual[i].kind, c.expected[i].kind) << c.name << " #" << i;
            EXPECT_EQ(c.actual[i].text, c.expected[i].text) << c.name << " #" << i;
        }
    }
}

// The limit is 50 * 1024 * 1024 = 52428800 bytes and is compared in bytes, while the message shows
// kilobytes rounded down. One byte over therefore fails although it still reads 51200 KB.
TEST(FlintBinChecks, SizeBudgetIsInclusiveAndShownInWholeKilobytes) {
    check_all({
        {"zero", check_size(0), {{K::ok, "Size within budget (0 KB < 50 MB)"}}},
        {"just under a KB", check_size(1023), {{K::ok, "Size within budget (0 KB < 50 MB)"}}},
        {"exactly the budget", check_size(52428800), {{K::ok, "Size within budget (51200 KB < 50 MB)"}}},
        {"one byte over", check_size(52428801), {{K::error, "Binary too large: 51200 KB (budget: 50 MB)"}}},
        {"far over", check_size(1ULL << 40), {{K::error, "Binary too large: 1073741824 KB (budget: 50 MB)"}}},
    });
}

// Findings come in the order linking, stripping, ELF. "not stripped" contains "stripped", so the
// longer phrase has to be ruled out first. Text with neither phrase gives no stripping finding at
// all. The last check needs both "ELF" and "executable": a script has only the second and an
// object file only the first, and both are errors.
TEST(FlintBinChecks, FileOutput) {
    const std::string STATIC = "b: ELF 64-bit LSB executable, x86-64, version 1 (SYSV), statically linked, stripped\n";
    const std::string DYNAMIC =
        "b: ELF 64-bit LSB pie executable, x86-64, dynamically linked, interpreter /lib64/ld-linux-x86-64.so.2, "
        "not stripped\n";
    // Says "static-pie linked", which contains neither "statically linked" nor "dynamically
    // linked", so the linking type stays undecided and gives a warning, not an error.
    const std::string STATIC_PIE = "b: ELF 64-bit LSB pie executable, x86-64, static-pie linked, stripped\n";
    const std::string UNDECIDED = "Could not determine linking type from `file` output";
    check_all({
        {"not started", check_file(NOT_STARTED), {{K::warning, "`file` command not available"}}},
        {"failed", check_file(ran(STATIC, "", 1)), {{K::warning, "`file` command failed"}}},
        {"static stripped",
         check_file(ran(STATIC)),
         {{K::ok, "Statically linked"}, {K::ok, "Stripped"}, {K::ok, "ELF binary detected"}}},
        {"dynamic not stripped",
         check_file(ran(DYNAMIC)),
         {{K::error, "Dynamically linked (flintBin requires static)"},
          {K::warning, "Binary is not stripped (release builds should strip)"},
          {K::ok, "ELF binary detected"}}},
        {"static-pie matches neither phrase",
         check_file(ran(STATIC_PIE)),
         {{K::warning, "Could not determine linking type from `file` output"},
          {K::ok, "Stripped"},
          {K::ok, "ELF binary detected"}}},
        {"not a binary",
         check_file(ran("b: data\n")),
         {{K::warning, "Could not determine linking type from `file` output"},
          {K::error, "Not an ELF executable: b: data"}}},
        {"phrases on stderr do not count",
         check_file(ran("b: data\n", "statically linked, stripped ELF")),
         {{K::warning, "Could not determine linking type from `file` output"},
          {K::error, "Not an ELF executable: b: data"}}},
        {"empty file",
         check_file(ran("empty\n")),
         {{K::warning, UNDECIDED}, {K::error, "Not an ELF executable: empty"}}},
        {"device",
         check_file(ran("character special (1/3)\n")),
         {{K::warning, UNDECIDED}, {K::error, "Not an ELF executable: character special (1/3)"}}},
        {"script",
         check_file(ran("POSIX shell script, ASCII text executable\n")),
         {{K::warning, UNDECIDED}, {K::error, "Not an ELF executable: POSIX shell script, ASCII text executable"}}},
        {"object file",
         check_file(ran("ELF 64-bit LSB relocatable, x86-64, version 1 (SYSV), not stripped\n")),
         {{K::warning, UNDECIDED},
          {K::warning, "Binary is not stripped (release builds should strip)"},
          {K::error, "Not an ELF executable: ELF 64-bit LSB relocatable, x86-64, version 1 (SYSV), not stripped"}}},
    });
}

// An ELF header: 64-bit or 32-bit, little- or big-endian, with the program and section tables given.
std::string elf_header(bool wide, bool little, std::uint64_t phoff, std::uint16_t phnum, std::uint64_t shoff,
                       std::uint16_t shnum) {
    // An ELF header is 64 bytes in the 64-bit format and 52 in the 32-bit one; fields not set
    // below stay zero.
    std::string h(wide ? 64 : 52, '\0');
    h[0] = '\x7f', h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = wide ? 2 : 1, h[5] = little ? 1 : 2;
    const auto put = [&](std::size_t at, std::size_t bytes, std::uint64_t v) {
        for (std::size_t i = 0; i < bytes; ++i) {
            // Takes the bytes of v from the lowest up and mirrors their position for big-endian.
            // With bytes = 2, byte 0 goes to at in little-endian and to at + 1 in big-endian.
            h[at + (little ? i : bytes - 1 - i)] = static_cast<char>((v >> (8 * i)) & 0xff);
        }
    };
    if (wide) {
        // Table offsets take 8 bytes here and 4 in the 32-bit layout below, which moves every
        // later field. The constants 56 and 64 are the sizes of one program and one section entry;
        // below they are 32 and 40.
        put(32, 8, phoff), put(40, 8, shoff), put(54, 2, 56), put(56, 2, phnum), put(58, 2, 64), put(60, 2, shnum);
    } else {
        put(28, 4, phoff), put(32, 4, shoff), put(42, 2, 32), put(44, 2, phnum), put(46, 2, 40), put(48, 2, shnum);
    }
    return h;
}

TEST(FlintBinChecks, ElfHeadersMustLieWithinTheFile) {
    // A table ends at offset + count * entry size: 64 + 4 * 56 = 288 and 4096 + 10 * 64 = 4736.
    // The check reports the larger end.
    const std::string w = elf_header(true, true, 64, 4, 4096, 10);  // programs end at 288, sections at 4736
    // 52 + 3 * 32 = 148. With no sections, only the program table sets the end.
    const std::string n = elf_header(false, false, 52, 3, 0, 0);    // big-endian 32-bit, programs end at 148
    const auto cut = [](std::uint64_t end, std::uint64_t size) {
        return Findings{
            {K::error, fmt::format("ELF file is cut short: its headers reach byte {}, the file has {}", end, size)}};
    };
    // The file size is passed apart from the bytes, so a bare header can stand for a file of any
    // length. A file that ends exactly where its last table ends is whole. An offset near the top
    // of the range must not wrap when the table size is added, or the end would look small and
    // pass; it is held at UINT64_MAX instead. Text that is not ELF gives no finding here.
    check_all({
        {"whole", check_elf_extent(w, 4736), {}},
        {"sections cut off", check_elf_extent(w, 4735), cut(4736, 4735)},
        {"only the header", check_elf_extent(w, 64), cut(4736, 64)},
        {"no section table, stripped of it", check_elf_extent(elf_header(true, true, 64, 4, 0, 0), 288), {}},
        {"32-bit big-endian whole", check_elf_extent(n, 148), {}},
        {"32-bit big-endian cut", check_elf_extent(n, 100), cut(148, 100)},
        {"offset near the top", check_elf_extent(elf_header(true, true, UINT64_MAX - 8, 4, 0, 0), 1000),
         cut(UINT64_MAX, 1000)},
        {"header not whole",
         check_elf_extent(w.substr(0, 40), 40),
         {{K::error, "ELF file is cut short: its 64-byte header is not whole"}}},
        {"not ELF", check_elf_extent("#!/bin/sh\n", 10), {}},
    });
}

TEST(FlintBinChecks, LddOutput) {
    // Seven lines, the vdso and the loader included, since each line of the output counts as a
    // dependency.
    const std::string SEVEN =
        "\tlinux-vdso.so.1 (0x00007ffd)\n\tlibmagic.so.1 => /lib/libmagic.so.1 (0x1)\n\tlibc.so.6 => /lib/libc.so.6 "
        "(0x2)\n"
        "\tliblzma.so.5 => /lib/liblzma.so.5 (0x3)\n\tlibbz2.so.1.0 => /lib/libbz2.so.1.0 (0x4)\n"
        "\tlibz.so.1 => /lib/libz.so.1 (0x5)\n\t/lib64/ld-linux-x86-64.so.2 (0x6)\n";
    const std::string OK = "ldd confirms static binary (no dynamic deps)";
    // The phrase "not a dynamic executable" counts on either stream and despite exit code 1, so it
    // has to be looked for before the exit code is judged. "statically linked" counts on stdout
    // only. Of the seven dependencies the first five are listed, each keeping its own tab after
    // the added indent, with no line for the rest.
    check_all({
        {"not started", check_ldd(NOT_STARTED), {{K::warning, "`ldd` not available (cannot verify static linking)"}}},
        {"not dynamic, on stderr, failing", check_ldd(ran("", "\tnot a dynamic executable\n", 1)), {{K::ok, OK}}},
        {"not dynamic, on stdout", check_ldd(ran("\tnot a dynamic executable\n", "", 1)), {{K::ok, OK}}},
        {"static-pie", check_ldd(ran("\tstatically linked\n")), {{K::ok, OK}}},
        {"seven dependencies",
         check_ldd(ran(SEVEN)),
         {{K::error, "ldd found 7 dynamic dependencies (flintBin must be static)"},
          {K::detail, "    \tlinux-vdso.so.1 (0x00007ffd)"},
          {K::detail, "    \tlibmagic.so.1 => /lib/libmagic.so.1 (0x1)"},
          {K::detail, "    \tlibc.so.6 => /lib/libc.so.6 (0x2)"},
          {K::detail, "    \tliblzma.so.5 => /lib/liblzma.so.5 (0x3)"},
          {K::detail, "    \tlibbz2.so.1.0 => /lib/libbz2.so.1.0 (0x4)"}}},
        {"failure without the phrase says nothing", check_ldd(ran("", "ldd: error\n", 1)), {}},
        {"statically linked on stderr does not count", check_ldd(ran("", "statically linked", 1)), {}},
    });
}

TEST(FlintBinChecks, CargoTreeAndDenyPolicy) {
    // Names are found as plain substrings, which is why stringutil reports ring. Findings follow
    // the order of the check's own table, not of the tree: the input lists libsqlite3-sys first,
    // yet ring is reported first. For deny.toml, nullopt means there is no file and gives a single
    // error, while a file that is there gets one finding for each of the two bans.
    check_all({
        {"clean tree",
         check_cargo_tree(ran("demo v0.1.0 (/w)\n└── demo-core v0.1.0 (/w/crates/demo-core)\n")),
         {{K::ok, "No known C dependencies found"}}},
        {"a name that merely contains ring",
         check_cargo_tree(ran("demo v0.1.0\n└── stringutil v1.0.0\n")),
         {{K::error, "Found C dependency: ring"}}},
        {"all three, in table order",
         check_cargo_tree(ran("libsqlite3-sys v0.1\nopenssl v0.10\nring v0.17\n")),
         {{K::error, "Found C dependency: ring"},
          {K::error, "Found C dependency: openssl"},
          {K::error, "Found C dependency: libsqlite"}}},
        {"failed tree is skipped", check_cargo_tree(ran("ring v0.17\n", "error", 101)), {}},
        {"no deny.toml",
         check_deny(std::nullopt),
         {{K::error, "Missing deny.toml (required for flintBin compliance)"}}},
        {"empty deny.toml",
         check_deny(std::string()),
         {{K::error, "deny.toml exists but does not ban `ring`"}, {K::error, "deny.toml does not ban OpenSSL"}}},
        {"both bans",
         check_deny(std::string("[bans]\ndeny = [{ name = \"ring\" }, { name = \"openssl-sys\" }]\n")),
         {{K::ok, "deny.toml present with ring ban"}, {K::ok, "deny.toml bans OpenSSL"}}},
        {"OpenSSL in capitals is not a ban",
         check_deny(std::string("ring OpenSSL")),
         {{K::ok, "deny.toml present with ring ban"}, {K::error, "deny.toml does not ban OpenSSL"}}},
    });
}

TEST(FlintBinChecks, FormattingAndClippy) {
    std::string eight;
    // Odd numbers become errors and even ones warnings, so both kinds are seen to share one count
    // and one limit.
    for (int i = 1; i <= 8; ++i) eight += (i % 2 ? "error: lint " : "warning: note ") + std::to_string(i) + "\n";
    // A tool that could not start gives only a detail line, which apply prints but does not record
    // as a warning. Clippy's exit code decides first; on failure, stderr lines containing "error:"
    // or "warning:" anywhere are counted. The note with "-D warnings" lacks the colon and is left
    // out, which makes three issues. Eight issues show five lines and 8 - 5 = 3 more.
    check_all({
        {"fmt not started",
         check_fmt(NOT_STARTED),
         {{K::detail, "  \u26a0 Could not check formatting: No such file or directory (os error 2)"}}},
        {"fmt clean", check_fmt(ran("")), {{K::ok, "Code is properly formatted"}}},
        {"fmt diff",
         check_fmt(ran("Diff in /w/src/main.rs\n", "", 1)),
         {{K::error, "Code formatting issues found (run cargo fmt)"}}},
        {"clippy not started",
         check_clippy(NOT_STARTED),
         {{K::detail, "  \u26a0 Could not run clippy: No such file or directory (os error 2)"}}},
        {"clippy success decides, whatever it prints",
         check_clippy(ran("", "warning: unused variable\n")),
         {{K::ok, "No clippy warnings"}}},
        {"clippy issues, lines kept whole",
         check_clippy(ran("error: on stdout is ignored\n",
                          "    Checking demo v0.1.0\nerror: this looks wrong\r\n  --> src/main.rs:2:5\n"
                          "   = note: `-D warnings` implied\nsee warning: here\nerror: could not compile\n",
                          101)),
         {{K::error, "Found 3 clippy issue(s)"},
          {K::detail, "  error: this looks wrong"},
          {K::detail, "  see warning: here"},
          {K::detail, "  error: could not compile"}}},
        {"eight issues show five and the rest counted",
         check_clippy(ran("", eight, 101)),
         {{K::error, "Found 8 clippy issue(s)"},
          {K::detail, "  error: lint 1"},
          {K::detail, "  warning: note 2"},
          {K::detail, "  error: lint 3"},
          {K::detail, "  warning: note 4"},
          {K::detail, "  error: lint 5"},
          {K::detail, "  ... and 3 more"}}},
        {"failed without issue lines still fails",
         check_clippy(ran("", "killed\n", 101)),
         {{K::error, "Found 0 clippy issue(s)"}}},
    });
}

TEST(FlintBinChecks, ApplyPrintsAndRecordsInOrder) {
    testing::CapturedConsole cap;
    console::ValidationReport report;
    apply({{K::ok, "a"}, {K::error, "e1"}, {K::detail, "  d"}, {K::warning, "w"}, {K::error, "e2"}}, report);
    // Only ok and detail findings are printed, the ok with its mark and the detail as it stands.
    // Errors and warnings go to the report alone, each list in the order given, so nothing reaches
    // stderr here.
    EXPECT_EQ(cap.out(), testing::marks::OK + " a\n  d\n");
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(report.errors, (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(report.warnings, (std::vector<std::string>{"w"}));
}

}  // namespace
}  // namespace tamsel::commands::flintbin

/*
 * Checks the escaping against a table of strings, then finished manual pages against the real man
 * program. A small command tree is built by hand, turned into pages, and each page is written to a
 * temporary directory and rendered through the shell. Both the rendered text and man's stderr are
 * then checked, so the test needs a man that knows --warnings and -l.
 */
#include "docgen/man.hpp"

#include <stdlib.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tamsel::docgen {
namespace {

// A dot gets the \& guard only where it starts a line: in ".SH x\n.TH y. z" both leading dots are
// guarded, the one after y is not.
TEST(Roff, EscapesWhatRoffWouldReadOtherwise) {
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"--stale-hours", "\\-\\-stale\\-hours"},
        {"C:\\dir", "C:\\edir"},
        {"it's `MonoBin` \"x\"", "it\\(aqs \\(gaMonoBin\\(ga \\(dqx\\(dq"},
        {"\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x8d\x9e", "\\[u00DF] \\[u2713] \\[u1F35E]"},
        {"plain text, (a) [b] {c}", "plain text, (a) [b] {c}"},
        {".SH x\n.TH y. z", "\\&.SH x\n\\&.TH y. z"},
    };
    // clang-format on
    for (const auto& [text, escaped] : cases) EXPECT_EQ(roff(text), escaped) << text;
}

// Only stdout is collected, so a caller that wants stderr has to redirect it. If popen fails the
// result is empty, as for a command that prints nothing.
std::string run(const std::string& command) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Text that begins a line with a dot or a quote would be a roff request; man reads it back as written.
TEST(ManPages, ManShowsTheGrammarsTextAsWrittenWithoutAWarning) {
    cli::CommandInfo root;
    root.name = root.full_name = "tamsel";
    root.about = "Tamsel - a tool";
    root.long_about = ".dot at the start\n\n'quote at the start";
    cli::CommandInfo& odd = root.commands.emplace_back();
    odd.name = "odd";
    odd.full_name = "tamsel odd";
    odd.about = "Back\\slash, `tick` and \"quotes\" \xc3\x9f";
    cli::ArgumentInfo& option = odd.options.emplace_back();
    option.names = {"-x", "--ex-tra"};
    option.value_name = "VAL";
    option.help = ".hidden? no";
    cli::ArgumentInfo& positional = odd.positionals.emplace_back();
    positional.value_name = "PATH";
    positional.help = "'quoted'";
    testing::TempDir dir;
    for (const ManPage& page : man_pages(root, "2026-01-02")) {
        const auto file = dir.write(page.name + ".1", page.text);
        // The width of 200 keeps each expected phrase on one line, where find can match it. Stderr
        // goes to its own file, read once man has finished.
        const std::string shown =
            run("MANWIDTH=200 man --warnings -l " + file.string() + " 2>" + (dir.path() / "warnings").string());
        EXPECT_EQ(run("cat " + (dir.path() / "warnings").string()), "") << page.name;
        if (page.name == "tamsel") {
            EXPECT_NE(shown.find("       .dot at the start\n"), std::string::npos) << shown;
            EXPECT_NE(shown.find("       'quote at the start\n"), std::string::npos) << shown;
        } else {
            // The about and help texts above have no closing full stop; the page adds one.
            EXPECT_NE(shown.find("Back\\slash, `tick` and \"quotes\" \xc3\x9f."), std::string::npos) << shown;
            EXPECT_NE(shown.find("-x, --ex-tra VAL\n              .hidden? no.\n"), std::string::npos) << shown;
            EXPECT_NE(shown.find("'quoted'."), std::string::npos) << shown;
        }
    }
}

}  // namespace
}  // namespace tamsel::docgen

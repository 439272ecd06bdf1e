#include "docgen/man.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "tamsel/version.hpp"

namespace tamsel::docgen {

namespace {

using cli::ArgumentInfo;
using cli::CommandInfo;

// What the grammar cannot say: the variables the tool reads, and examples. Each names the pages it belongs
// on by command word ("" is tamsel(1), which lists every variable).
struct Variable {
    std::string_view name;
    std::vector<std::string_view> pages;
    std::string_view text;
};

const std::vector<Variable>& variables() {
    static const std::vector<Variable> all = {
        {"NO_COLOR",
         {"cradlebin"},
         "A value that is not empty (and is valid UTF-8) writes the log lines of cradlebin create and cradlebin "
         "test without colour. The status marks keep theirs."},
        {"SOURCE_DATE_EPOCH",
         {"cradlebin"},
         "cradlebin create records this time (whole seconds since 1970-01-01 UTC, at most the end of year 9999) "
         "as the cradleBin's creation time instead of the current time, so the same flintBins give the same "
         "bytes. Any other value fails the command."},
        {"HEARTHOS_SOCKET_DIR",
         {"doctor"},
         "The folder doctor --comprehensive looks in for the sockets (*.sock) of running corvels. A value that is "
         "not valid UTF-8 counts as not set, here and in XDG_RUNTIME_DIR."},
        {"XDG_RUNTIME_DIR",
         {"doctor"},
         "Without HEARTHOS_SOCKET_DIR, the socket folder is $XDG_RUNTIME_DIR/hearthos, or /tmp/hearthos when this "
         "is not set either."},
        {"TERM",
         {"cradlebin", "validate"},
         "When it is dumb, no progress line is drawn. The progress of cradlebin create, cradlebin test and "
         "validate transport-report is drawn on standard error only when that is a terminal and -q is not given."},
        {"PATH",
         {"doctor", "validate"},
         "Where the tools are found that doctor runs (rustc, cargo, rustup, git, cargo-llvm-cov) and that "
         "validate flintbin runs (file, ldd, cargo)."},
    };
    return all;
}

// Each page's examples, run in order in an empty folder, succeed: what tamsel can make (a key pair, a corvel
// workspace) they make first; what only a build makes (flintBins, a tree of corvel binaries) they take as given.
struct Example {
    std::string_view page;
    std::string_view what;
    std::vector<std::string> args;  // after "tamsel"; checked against the grammar
    std::string_view before = "";   // shell text around the command
    std::string_view after = "";
};

const std::vector<Example>& examples() {
    static const std::vector<Example> all = {
        {"", "Check that this machine is ready for corvel work:", {"doctor", "--comprehensive"}},
        {"",
         "Create a corvel workspace next to the current folder, then check it:",
         {"scaffold", "new-corvel", "myCorvel", "Edge relay"}},
        {"", "", {"validate", "corvel", "../myCorvel"}},
        {"",
         "Pack the flintBins in dist/ into a cradleBin, create a key pair (signing.key, signing.pub) and sign the "
         "cradleBin with it:",
         {"cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins", "dist", "-o",
          "alpha.cradle"}},
        {"", "", {"sign", "--generate-key", "alpha.cradle"}},
        {"", "", {"sign", "alpha.cradle"}},
        {"scaffold",
         "Create the workspace of a corvel in the folder myCorvel:",
         {"scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", "myCorvel"}},
        {"scaffold", "Add a crate to it:", {"scaffold", "new-crate", "myCorvel", "mycorvel-storage", "-p", "myCorvel"}},
        {"scaffold",
         "Write a hardened systemd unit for the membrane role into deploy/:",
         {"scaffold", "systemd", "myCorvel", "--role", "membrane", "-o", "deploy"}},
        {"cradlebin",
         "Pack every flintBin of alpha found in dist/:",
         {"cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins", "dist", "-o",
          "alpha.cradle"}},
        {"cradlebin",
         "The same, with a fixed creation time, so that two builds give the same bytes:",
         {"cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins", "dist", "-o",
          "alpha.cradle"},
         "SOURCE_DATE_EPOCH=1700000000 "},
        {"cradlebin", "Run the seven tests on it:", {"cradlebin", "test", "alpha.cradle"}},
        {"validate",
         "Create a corvel workspace in myCorvel, then check its structure:",
         {"scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", "myCorvel"}},
        {"validate", "", {"validate", "corvel", "myCorvel"}},
        {"validate",
         "Report the binaries under corvels/ older than a day, as JSON:",
         {"validate", "depot", "corvels", "--stale-hours", "24", "--json"}},
        {"validate",
         "Check that every corvel of the tower composition has a binary, laid out by triple:",
         {"validate", "composition", "tower", "--triple-first"}},
        {"validate",
         "Audit every corvel checked out beside this one and keep the report:",
         {"validate", "transport-report", "--corvels-dir", "..", "-o", "transport-report.txt"}},
        {"sign",
         "Pack the flintBins in dist/ into a cradleBin to sign:",
         {"cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins", "dist", "-o",
          "alpha.cradle"}},
        {"sign",
         "Create a key pair (signing.key, signing.pub), then sign the cradleBin with it:",
         {"sign", "--generate-key", "alpha.cradle"}},
        {"sign", "", {"sign", "alpha.cradle"}},
        {"sign",
         "Sign with another key, made the same way:",
         {"sign", "--generate-key", "--key", "release.key", "alpha.cradle"}},
        {"sign", "", {"sign", "alpha.cradle", "--key", "release.key"}},
        {"verify",
         "Pack the flintBins in dist/ into a cradleBin, create a key pair and sign the cradleBin:",
         {"cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins", "dist", "-o",
          "alpha.cradle"}},
        {"verify", "", {"sign", "--generate-key", "alpha.cradle"}},
        {"verify", "", {"sign", "alpha.cradle"}},
        {"verify", "Check alpha.cradle against alpha.cradle.sig with signing.pub:", {"verify", "alpha.cradle"}},
        {"verify",
         "Sign it with another key pair (release.key, release.pub), then check it with that public key:",
         {"sign", "--generate-key", "--key", "release.key", "alpha.cradle"}},
        {"verify", "", {"sign", "alpha.cradle", "--key", "release.key"}},
        {"verify", "", {"verify", "alpha.cradle", "--pub-key", "release.pub"}},
        {"layout", "Check the binary tree under corvels/:", {"layout"}},
        {"layout", "Or another folder:", {"layout", "dist/corvels"}},
        {"migrate", "See what would change in the corvel in the current folder:", {"migrate", "transport", "."}},
        {"migrate", "Then make the change:", {"migrate", "transport", ".", "--apply"}},
        {"doctor", "The quick check:", {"doctor"}},
        {"doctor",
         "Everything, with the sockets looked for in /run/hearthos:",
         {"doctor", "--comprehensive"},
         "HEARTHOS_SOCKET_DIR=/run/hearthos "},
        {"completions", "Complete tamsel in the running bash:", {"completions", "bash"}, "source <(", ")"},
        {"completions",
         "Install the script for fish, for this user:",
         {"completions", "fish"},
         "mkdir -p ~/.config/fish/completions && ",
         " > ~/.config/fish/completions/tamsel.fish"},
        {"completions",
         "For zsh, into a folder on $fpath that compinit reads (here ~/.zfunc, with fpath+=~/.zfunc before "
         "compinit in ~/.zshrc):",
         {"completions", "zsh"},
         "mkdir -p ~/.zfunc && ",
         " > ~/.zfunc/_tamsel"},
    };
    return all;
}

void append_utf8_escape(std::string& out, std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    std::uint32_t code = lead & (length == 4 ? 0x07u : length == 3 ? 0x0Fu : 0x1Fu);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    out += fmt::format("\\[u{:04X}]", code);
    i += length - 1;
}

std::string bold(std::string_view s) { return "\\fB" + roff(s) + "\\fR"; }
std::string italic(std::string_view s) { return "\\fI" + roff(s) + "\\fR"; }

// A sentence from the grammar, which writes its descriptions without a final stop.
std::string sentence(std::string_view s) {
    std::string out = roff(s);
    if (!s.empty() && s.back() != '.') out += '.';
    return out;
}

// A text line must not begin with a control character.
std::string line(std::string text) { return (text.starts_with('.') ? "\\&" : "") + text + "\n"; }

std::string argument_usage(const ArgumentInfo& arg) {
    std::string names;
    for (const std::string& name : arg.names) names += (names.empty() ? "" : "|") + bold(name);
    std::string usage = names;
    if (!arg.value_name.empty()) usage += (usage.empty() ? "" : " ") + italic(arg.value_name);
    if (!arg.required) usage = "[" + usage + "]";
    if (arg.repeats) usage += "...";
    return usage;
}

bool is_help(const ArgumentInfo& arg) { return std::ranges::find(arg.names, "--help") != arg.names.end(); }

// The top level's -V|--version has a line of its own in tamsel(1); a command's own --version (cradlebin
// create's, which is required) is one of its options like any other.
bool is_top_level_version(const CommandInfo& command, const ArgumentInfo& arg) {
    return command.full_name == command.name && std::ranges::find(arg.names, "--version") != arg.names.end();
}

std::string synopsis(const CommandInfo& command) {
    std::string out = line(bold(command.full_name));
    for (const ArgumentInfo& option : command.options)
        if (!is_help(option) && !is_top_level_version(command, option)) out += line(argument_usage(option));
    for (const ArgumentInfo& positional : command.positionals) out += line(argument_usage(positional));
    if (!command.commands.empty()) out += line(italic("COMMAND") + " [" + italic("ARGS") + "]...");
    return out;
}

std::string argument_item(const ArgumentInfo& arg) {
    std::string head;
    for (const std::string& name : arg.names) head += (head.empty() ? "" : ", ") + bold(name);
    if (!arg.value_name.empty()) head += (head.empty() ? "" : " ") + italic(arg.value_name);
    if (arg.repeats) head += "...";
    std::string text = arg.help;
    if (!arg.default_value.empty() && text.find("default") == std::string::npos)
        text += fmt::format(" (default: {})", arg.default_value);
    return ".TP\n" + line(head) + line(sentence(text));
}

std::string arguments(const CommandInfo& command) {
    std::string out;
    for (const ArgumentInfo& positional : command.positionals) out += argument_item(positional);
    for (const ArgumentInfo& option : command.options) out += argument_item(option);
    return out;
}

// Every command under `command` that runs something, depth first in declaration order.
void leaves(const CommandInfo& command, std::vector<const CommandInfo*>& out) {
    if (command.commands.empty()) out.push_back(&command);
    for (const CommandInfo& sub : command.commands) leaves(sub, out);
}

std::string page_name(const CommandInfo& command) {
    std::string name = command.full_name;
    std::ranges::replace(name, ' ', '-');
    return name;
}

std::string shell_word(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t'\"$`\\!*?;&|<>()#~") == std::string::npos) return word;
    return word.find_first_of("\"$`\\") == std::string::npos ? "\"" + word + "\"" : "'" + word + "'";
}

std::string exit_status() {
    return ".SH EXIT STATUS\n"
           ".TP\n.B 0\n" +
           line(roff("Success. Help and the version end with 0 too.")) + ".TP\n.B 1\n" +
           line(roff("The command failed, or a check it ran did not pass; standard error says why.")) + ".TP\n.B 2\n" +
           line(roff("The command line was rejected; standard error shows the usage.")) + ".TP\n.B 101\n" +
           line(roff("An internal fault of tamsel."));
}

std::string environment(std::string_view page) {
    std::string out = ".SH ENVIRONMENT\n";
    bool any = false;
    for (const Variable& v : variables()) {
        if (!page.empty() && std::ranges::find(v.pages, page) == v.pages.end()) continue;
        out += ".TP\n" + line(bold(v.name)) + line(roff(v.text));
        any = true;
    }
    if (!any)
        out += line(roff("No environment variable changes what these commands do. ") + bold("tamsel") +
                    "(1) lists the ones that others read.");
    return out;
}

std::string examples_section(std::string_view page) {
    std::string out;
    for (const Example& e : examples()) {
        if (e.page != page) continue;
        // An example that no longer parses fails the build: the examples follow the grammar like the rest.
        if (auto parsed = cli::parse_command_line(e.args); std::holds_alternative<cli::ParseExit>(parsed))
            throw std::runtime_error(fmt::format("the example 'tamsel {}' does not parse: {}", fmt::join(e.args, " "),
                                                 std::get<cli::ParseExit>(parsed).err_text));
        std::string shown = std::string(e.before) + "tamsel";
        for (const std::string& arg : e.args) shown += " " + shell_word(arg);
        shown += e.after;
        if (!e.what.empty()) out += ".PP\n" + line(roff(e.what));
        out += ".PP\n.RS 4\n.nf\n" + line(roff("$ " + shown)) + ".fi\n.RE\n";
    }
    return out.empty() ? out : ".SH EXAMPLES\n" + out;
}

std::string header(const std::string& name, std::string_view about, const std::string& date) {
    std::string upper = name;
    std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    return fmt::format(
        ".\\\" Written by tamsel-docgen from the command line of tamsel; do not edit.\n"
        ".TH {} 1 \"{}\" \"tamsel {}\" \"User Commands\"\n"
        // Neither hyphenated nor stretched: option and page names stay whole.
        ".nh\n.ad l\n"
        ".SH NAME\n{} \\- {}\n",
        roff(upper), roff(date), VERSION, roff(name), roff(about));
}

std::string see_also(const std::vector<std::string>& pages) {
    std::string out;
    for (const std::string& page : pages) out += (out.empty() ? "" : ",\n") + bold(page) + "(1)";
    return ".SH SEE ALSO\n" + out + "\n";
}

ManPage command_page(const CommandInfo& command, const std::string& date) {
    const std::string name = page_name(command);
    std::string text = header(name, command.about, date);
    std::vector<const CommandInfo*> runs;
    leaves(command, runs);

    text += ".SH SYNOPSIS\n";
    for (std::size_t i = 0; i < runs.size(); ++i) text += (i > 0 ? ".br\n" : "") + synopsis(*runs[i]);

    text += ".SH DESCRIPTION\n" + line(sentence(command.about));
    if (!command.commands.empty()) {
        text += ".SH COMMANDS\n";
        for (const CommandInfo* run : runs) text += ".TP\n" + line(bold(run->full_name)) + line(sentence(run->about));
    }

    text += ".SH OPTIONS\n";
    if (command.commands.empty()) {
        text += arguments(command);
    } else {
        for (const CommandInfo* run : runs) text += fmt::format(".SS \"{}\"\n", roff(run->full_name)) + arguments(*run);
    }
    text += exit_status() + environment(command.name) + examples_section(command.name) + see_also({"tamsel"});
    return {name, text};
}

ManPage top_page(const CommandInfo& root, const std::string& date, const std::vector<std::string>& pages) {
    // The top-level description reads "<emblem> Tamsel - ...": the whatis line wants what follows the dash.
    std::string_view about = root.about;
    if (auto dash = about.find(" - "); dash != std::string_view::npos) about = about.substr(dash + 3);
    std::string text = header(root.name, about, date);

    text += ".SH SYNOPSIS\n" + synopsis(root) + ".br\n" +
            line(bold("tamsel") + " " + bold("-h") + "|" + bold("--help")) + ".br\n" +
            line(bold("tamsel") + " " + bold("-V") + "|" + bold("--version"));
    text += ".SH DESCRIPTION\n";
    std::string_view rest = root.long_about;
    for (bool first = true; !rest.empty(); first = false) {
        const auto end = rest.find("\n\n");
        text += (first ? "" : ".PP\n") + line(roff(rest.substr(0, end)));
        rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    }

    text += ".SH COMMANDS\n";
    std::vector<const CommandInfo*> runs;
    leaves(root, runs);
    for (const CommandInfo* run : runs) {
        std::string head = bold(run->full_name);
        for (const ArgumentInfo& positional : run->positionals) head += " " + argument_usage(positional);
        std::string group = run->full_name.substr(0, run->full_name.find(' ', std::string_view("tamsel ").size()));
        std::ranges::replace(group, ' ', '-');
        std::string see =
            std::ranges::find(pages, group) != pages.end() && group != "tamsel" ? " See " + bold(group) + "(1)." : "";
        text += ".TP\n" + line(head) + line(sentence(run->about) + see);
    }
    text += ".SH OPTIONS\n" + arguments(root);
    // The top-level commands without a page of their own (help) are documented here.
    for (const CommandInfo& command : root.commands)
        if (std::ranges::find(pages, page_name(command)) == pages.end())
            text += fmt::format(".SS \"{}\"\n", roff(command.full_name)) + arguments(command);
    text += exit_status() + environment("") + examples_section("") + see_also(pages);
    return {root.name, text};
}

}  // namespace

std::string roff(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && (i == 0 || text[i - 1] == '\n')) {
            out += "\\&.";  // a dot starting a line would be read as a request
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else if (c == '\'') {
            out += "\\(aq";
        } else if (c == '`') {
            out += "\\(ga";
        } else if (c == '"') {
            out += "\\(dq";
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            append_utf8_escape(out, text, i);
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<ManPage> man_pages(const CommandInfo& root, const std::string& date) {
    std::vector<ManPage> pages;
    std::vector<std::string> names;
    for (const CommandInfo& command : root.commands)
        if (command.name != "help") names.push_back(page_name(command));
    for (const CommandInfo& command : root.commands)
        if (command.name != "help") pages.push_back(command_page(command, date));
    pages.insert(pages.begin(), top_page(root, date, names));
    return pages;
}

}  // namespace tamsel::docgen

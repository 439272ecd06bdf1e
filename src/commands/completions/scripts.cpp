#include "commands/completions/scripts.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamsel/base/embedded.hpp"
#include "tamsel/embedded/completion_templates.hpp"
#include "tamsel/scaffold/render.hpp"
#include "tamsel/version.hpp"

namespace tamsel::commands::completions {

namespace {

using cli::ArgumentInfo;
using cli::CommandInfo;
using cli::ValueKind;

// The grammar as five lookup tables, which one small walker per shell reads. A command is keyed by its full
// name ("tamsel validate depot"); a value by the command and the option word ("tamsel sign|--key") or the
// position of the positional ("tamsel sign|#0", and "|#+" for one that takes every further word).
struct Tables {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    Rows commands;  // command -> its command words, blank-separated
    Rows options;   // command -> its option words
    // Written for zsh and fish; the bash script leaves it out.
    Rows about;     // command|word, or a value -> the description shown beside it
    Rows kinds;     // value -> what it is: path, directory, text, number, choice or command
    Rows choices;   // value -> the words a choice accepts
};

// The walkers compare these words literally in their case branches, so a renamed or added kind
// must be changed there as well. text and number have no branch of their own: bash and fish then
// offer nothing, and zsh shows the description as a message.
std::string_view kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::path: return "path";
        case ValueKind::directory: return "directory";
        case ValueKind::text: return "text";
        case ValueKind::number: return "number";
        case ValueKind::choice: return "choice";
        case ValueKind::command: return "command";
    }
    return "text";
}

// arg.kind must be set, since it is dereferenced unchecked; collect tests it before both calls.
void add_value(Tables& t, const std::string& key, const ArgumentInfo& arg) {
    t.kinds.emplace_back(key, kind_name(*arg.kind));
    if (!arg.choices.empty()) t.choices.emplace_back(key, fmt::format("{}", fmt::join(arg.choices, " ")));
}

// Adds the rows of one command, then those of its subcommands. For validate with a subcommand
// depot, the call on "tamsel validate" writes the command row "tamsel validate" -> "depot" and the
// description row "tamsel validate|depot"; the recursive call then writes depot's own rows under
// "tamsel validate depot".
void collect(const CommandInfo& command, Tables& t) {
    const std::string& self = command.full_name;
    std::vector<std::string> words;
    for (const CommandInfo& sub : command.commands) {
        words.push_back(sub.name);
        t.about.emplace_back(self + "|" + sub.name, sub.about);
    }
    // A command without subcommands gets no row. The walkers take that absence as the sign to
    // complete positionals instead of command words.
    if (!words.empty()) t.commands.emplace_back(self, fmt::format("{}", fmt::join(words, " ")));

    words.clear();
    for (const ArgumentInfo& option : command.options) {
        // Every spelling gets its own rows, because the walkers look up the word exactly as typed:
        // -o and --output are separate keys.
        for (const std::string& name : option.names) {
            words.push_back(name);
            t.about.emplace_back(self + "|" + name, option.help);
            // A flag has no kind and so no row in kinds, which is how a walker knows that the word
            // after it is not its value.
            if (option.kind) add_value(t, self + "|" + name, option);
        }
    }
    if (!words.empty()) t.options.emplace_back(self, fmt::format("{}", fmt::join(words, " ")));

    for (std::size_t i = 0; i < command.positionals.size(); ++i) {
        const ArgumentInfo& positional = command.positionals[i];
        // A repeating positional is stored under its own position and under "#+". The walkers try
        // the exact position first: if the positional at 0 repeats, the third word looks for "#2",
        // finds nothing there and falls back to "#+". One that does not repeat gets the numbered
        // key only, so further words complete to nothing.
        for (const std::string& key : {fmt::format("{}|#{}", self, i), self + "|#+"}) {
            if (key.ends_with("#+") && !positional.repeats) continue;
            t.about.emplace_back(key, positional.help);
            if (positional.kind) add_value(t, key, positional);
        }
    }
    for (const CommandInfo& sub : command.commands) collect(sub, t);
}

// POSIX shells and zsh: a single-quoted word.
std::string sh_quote(std::string_view s) {
    std::string out = "'";
    // A single-quoted shell word cannot contain a quote, so the word is closed, an escaped quote
    // added and the word reopened: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// fish: a single-quoted word, in which only \ and ' are escaped.
std::string fish_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // it's becomes 'it\'s', and a\b becomes 'a\\b'.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// The rows of one table, a line each, for the template to wrap: bash writes a row `[key]=value`, zsh `key value`.
std::string sh_rows(const Tables::Rows& rows, std::string_view key_open, std::string_view key_close) {
    std::string out;
    for (const auto& [key, value] : rows)
        out += fmt::format("    {}{}{}{}\n", key_open, sh_quote(key), key_close, sh_quote(value));
    return out;
}

// fish has no associative arrays: every table is one `switch` whose cases are "table key".
std::string fish_cases(const Tables& t) {
    std::string out;
    for (const auto& [table, rows] :
         {std::pair{"commands", &t.commands}, std::pair{"options", &t.options}, std::pair{"about", &t.about},
          std::pair{"kinds", &t.kinds}, std::pair{"choices", &t.choices}}) {
        for (const auto& [key, value] : *rows)
            out += fmt::format("        case {}\n            echo {}\n", fish_quote(fmt::format("{} {}", table, key)),
                               fish_quote(value));
    }
    return out;
}

// Each shell's template wraps the tables in its own declarations; only the rows and the version are filled in.
scaffold::Values placeholders(cli::Shell shell, const Tables& t) {
    scaffold::Values values{{"version", std::string(VERSION)}};
    if (shell == cli::Shell::fish) {
        values["tables"] = fish_cases(t);
        return values;
    }
    const bool bash = shell == cli::Shell::bash;
    for (const auto& [table, rows] :
         {std::pair{"commands", &t.commands}, std::pair{"options", &t.options}, std::pair{"about", &t.about},
          std::pair{"kinds", &t.kinds}, std::pair{"choices", &t.choices}})
        values[table] = sh_rows(*rows, bash ? "[" : "", bash ? "]=" : " ");
    return values;
}

std::string_view template_name(cli::Shell shell) {
    switch (shell) {
        case cli::Shell::bash: return "bash.tmpl";
        case cli::Shell::zsh: return "zsh.tmpl";
        case cli::Shell::fish: return "fish.tmpl";
    }
    return {};
}

}  // namespace

std::string completion_script(cli::Shell shell, const CommandInfo& root) {
    Tables tables;
    collect(root, tables);
    // The templates are built in, so a missing one or a placeholder without a value is a fault of the build.
    const std::string_view name = template_name(shell);
    const base::EmbeddedFile* file = base::find_embedded(embedded::completion_templates, name);
    if (file == nullptr) throw std::logic_error(fmt::format("completion template {} is missing", name));
    auto script = scaffold::render(file->text, placeholders(shell, tables));
    if (!script) throw std::logic_error(fmt::format("completion template {}: {}", name, script.error()));
    return std::move(*script);
}

}  // namespace tamsel::commands::completions

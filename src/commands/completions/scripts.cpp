/*
 * Generates completion scripts for bash, zsh and fish from the described command line. collect
 * walks the command tree once and flattens it into Tables; a writer for the chosen shell then
 * prints those tables as shell data and appends a fixed walker, which looks them up at each Tab.
 * The walkers know no command or option by name, apart from the root and the word help, so a
 * grammar change reaches them through the tables alone. Key format and kind words are a contract
 * between the C++ code and all three walkers.
 */
#include "commands/completions/scripts.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// `head=( ... )`, one row a line: bash writes a row `[key]=value`, zsh `key value`.
std::string sh_table(std::string_view head, const Tables::Rows& rows, std::string_view key_open,
                     std::string_view key_close) {
    // For the key "tamsel sign|--key" of kind path, bash gets ['tamsel sign|--key']='path' and zsh
    // gets 'tamsel sign|--key' 'path'. Without rows the result is still a valid empty array.
    std::string out = fmt::format("{}=(\n", head);
    for (const auto& [key, value] : rows)
        out += fmt::format("    {}{}{}{}\n", key_open, sh_quote(key), key_close, sh_quote(value));
    return out + ")\n";
}

// The loop keeps three states: pending is the key of an option still waiting for its value, ends
// is set after "--", and posw gathers positionals. For "tamsel sign --key" and a Tab on the next
// word, sign extends cmd, --key has a kind and becomes pending, and the slot is "tamsel
// sign|--key". Once a positional has been seen, no later word can select a command. In
// _tamsel_words the word list is split at blanks but the matches at line feeds, hence the two IFS
// settings.
constexpr std::string_view BASH_WALKER = R"script(
# The words before the cursor select a command; what the cursor is on is then an option, a command word, or
# the value of an option or positional.
_tamsel() {
    # The user's own -e, -u and globbing stay out: a Tab that finds nothing must not end the shell, nor a file
    # named "x[1]" expand, fail under failglob or vanish under nullglob. `local -` restores them on return.
    local -
    set +eu -f
    local cur=${COMP_WORDS[COMP_CWORD]} cmd=tamsel pending= ends= word key slot i
    local -a posw=()
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $pending ]]; then
            # "--option=value" arrives as three words where "=" breaks words.
            [[ $word == = ]] || pending=
            continue
        fi
        if [[ -z $ends && $word == -?* ]]; then
            key="$cmd|$word"
            if [[ $word == -- ]]; then
                ends=1
            elif [[ -n ${_tamsel_kinds[$key]-} ]]; then
                pending=$key
            fi
            continue
        fi
        if ((${#posw[@]} == 0)) && [[ " ${_tamsel_commands[$cmd]-} " == *" $word "* ]]; then
            cmd="$cmd $word"
        else
            posw+=("$word")
        fi
    done

    if [[ -n $pending ]]; then
        slot=$pending
        [[ $cur == = ]] && cur=
    elif [[ -z $ends && $cur == -* ]]; then
        _tamsel_words "${_tamsel_options[$cmd]-}" "$cur"
        return
    elif ((${#posw[@]} == 0)) && [[ -n ${_tamsel_commands[$cmd]-} ]]; then
        _tamsel_words "${_tamsel_commands[$cmd]}" "$cur"
        return
    else
        slot="$cmd|#${#posw[@]}"
        [[ -n ${_tamsel_kinds[$slot]-} ]] || slot="$cmd|#+"
    fi
    case ${_tamsel_kinds[$slot]-} in
        path) _tamsel_files "$cur" ;;
        directory) _tamsel_files "$cur" -d ;;
        choice) _tamsel_words "${_tamsel_choices[$slot]}" "$cur" ;;
        command)
            # The words after `help` name a command of the group it belongs to.
            local parent=${cmd% help}
            for word in "${posw[@]}"; do parent="$parent $word"; done
            _tamsel_words "${_tamsel_commands[$parent]-}" "$cur"
            ;;
    esac
}

_tamsel_words() {
    local IFS=$'\n'
    COMPREPLY=($(IFS=' ' compgen -W "$1" -- "$2"))
}

# bash-completion's _filedir quotes and marks folders; without it, compgen does.
_tamsel_files() {
    if declare -F _filedir >/dev/null; then
        local cur=$1
        _filedir ${2:+"$2"}
    else
        local IFS=$'\n'
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen ${2:--f} -- "$1"))
    fi
}

complete -F _tamsel tamsel
)script";

std::string bash_script(const Tables& t) {
    std::string out = fmt::format("# bash completion for tamsel {}, generated from its command line.\n\n", VERSION);
    // -g keeps the arrays global even when the script is sourced from inside a function, as lazy
    // completion loaders do; -A is needed for the text keys.
    out += sh_table("declare -gA _tamsel_commands", t.commands, "[", "]=");
    out += sh_table("declare -gA _tamsel_options", t.options, "[", "]=");
    out += sh_table("declare -gA _tamsel_kinds", t.kinds, "[", "]=");
    out += sh_table("declare -gA _tamsel_choices", t.choices, "[", "]=");
    return out + std::string(BASH_WALKER);
}

// words[1] is the program, so the loop starts at 2. Here "--option=value" is one word: an earlier
// one matches no key and leaves nothing pending, while for one under the cursor the part before
// "=" is looked up and compset drops it from the matching. After "tamsel help validate", cmd is
// "tamsel help" and posw holds validate, so the parent becomes "tamsel validate" and its commands
// are offered. _describe splits at a colon, so colons in words are escaped. The last block serves
// both ways of loading: autoloaded, the file must complete at once; sourced, it only registers.
constexpr std::string_view ZSH_WALKER = R"script(
# The words before the cursor select a command; what the cursor is on is then an option, a command word, or
# the value of an option or positional.
_tamsel() {
    local cmd=tamsel pending= ends= word key slot i
    local -a posw
    for ((i = 2; i < CURRENT; i++)); do
        word=${words[i]}
        if [[ -n $pending ]]; then
            pending=
            continue
        fi
        if [[ -z $ends && $word == -?* ]]; then
            key="$cmd|$word"
            if [[ $word == -- ]]; then
                ends=1
            elif [[ -n ${_tamsel_kinds[$key]} ]]; then
                pending=$key
            fi
            continue
        fi
        if (( ! $#posw )) && (( ${${(s: :)_tamsel_commands[$cmd]}[(Ie)$word]} )); then
            cmd="$cmd $word"
        else
            posw+=("$word")
        fi
    done

    key="$cmd|${PREFIX%%=*}"
    if [[ -n $pending ]]; then
        slot=$pending
    elif [[ -z $ends && $PREFIX == --*=* && -n ${_tamsel_kinds[$key]} ]]; then
        slot=$key
        compset -P '*='
    elif [[ -z $ends && $PREFIX == -* ]]; then
        _tamsel_describe options "$cmd" ${(s: :)_tamsel_options[$cmd]}
        return
    elif (( ! $#posw )) && [[ -n ${_tamsel_commands[$cmd]} ]]; then
        _tamsel_describe commands "$cmd" ${(s: :)_tamsel_commands[$cmd]}
        return
    else
        slot="$cmd|#$#posw"
        [[ -n ${_tamsel_kinds[$slot]} ]] || slot="$cmd|#+"
    fi
    case ${_tamsel_kinds[$slot]} in
        path) _files ;;
        directory) _files -/ ;;
        choice) compadd -- ${(s: :)_tamsel_choices[$slot]} ;;
        command)
            # The words after `help` name a command of the group it belongs to.
            local parent=${cmd% help}
            for word in $posw; do parent="$parent $word"; done
            _tamsel_describe commands "$parent" ${(s: :)_tamsel_commands[$parent]}
            ;;
        *) _message -r "${_tamsel_about[$slot]}" ;;
    esac
}

_tamsel_describe() {
    local tag=$1 cmd=$2 word
    shift 2
    local -a described
    for word; do described+=("${word//:/\\:}:${_tamsel_about[$cmd|$word]}"); done
    _describe -t $tag $tag described
}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    _tamsel "$@"
else
    compdef _tamsel tamsel
fi
)script";

std::string zsh_script(const Tables& t) {
    // compinit looks for the #compdef tag on the first line, so nothing may be written before it.
    std::string out =
        fmt::format("#compdef tamsel\n# zsh completion for tamsel {}, generated from its command line.\n\n", VERSION);
    // zsh needs the arrays declared as associative before key and value pairs are assigned. -g
    // matters because an autoloaded file runs as a function body, where they would otherwise be
    // local.
    out += "typeset -gA _tamsel_commands _tamsel_options _tamsel_about _tamsel_kinds _tamsel_choices\n";
    out += sh_table("_tamsel_commands", t.commands, "", " ");
    out += sh_table("_tamsel_options", t.options, "", " ");
    out += sh_table("_tamsel_about", t.about, "", " ");
    out += sh_table("_tamsel_kinds", t.kinds, "", " ");
    out += sh_table("_tamsel_choices", t.choices, "", " ");
    return out + std::string(ZSH_WALKER);
}

// fish replaces the whole token, so for "--key=ab" the walker completes "ab" and puts "--key="
// back before each candidate. prefix starts as one empty string, not an empty list: fish combines
// lists element by element, and an empty list would erase all candidates. The -f on the last line
// turns off fish's own file completion, leaving paths to the walker.
constexpr std::string_view FISH_WALKER = R"script(
# The words before the cursor select a command; what the cursor is on is then an option, a command word, or
# the value of an option or positional.
# A table reaches `string split` through a pipe, so that an empty one is an empty input, never a read of the
# terminal.
function __tamsel_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l cmd tamsel
    set -l pending
    set -l ends
    set -l posw
    for word in $tokens[2..-1]
        if test -n "$pending"
            set pending
            continue
        end
        if test -z "$ends"; and string match -q -- '-?*' $word
            if test $word = --
                set ends 1
            else if test -n "$(__tamsel_table kinds "$cmd|$word")"
                set pending "$cmd|$word"
            end
            continue
        end
        if test (count $posw) -eq 0; and contains -- $word (__tamsel_table commands $cmd | string split ' ')
            set cmd "$cmd $word"
        else
            set -a posw $word
        end
    end

    set -l slot
    set -l prefix ''
    set -l key $cmd'|'(string replace -r '=.*' '' -- $cur)
    if test -n "$pending"
        set slot $pending
    else if test -z "$ends"; and string match -q -- '--*=*' $cur; and test -n "$(__tamsel_table kinds $key)"
        set slot $key
        set prefix (string replace -r '=.*' '=' -- $cur)
        set cur (string replace -r '^[^=]*=' '' -- $cur)
    else if test -z "$ends"; and string match -q -- '-*' $cur
        __tamsel_describe $cmd (__tamsel_table options $cmd | string split ' ')
        return
    else if test (count $posw) -eq 0; and test -n "$(__tamsel_table commands $cmd)"
        __tamsel_describe $cmd (__tamsel_table commands $cmd | string split ' ')
        return
    else
        set slot "$cmd|#"(count $posw)
        test -n "$(__tamsel_table kinds $slot)"; or set slot "$cmd|#+"
    end
    switch "$(__tamsel_table kinds $slot)"
        case path
            # fish's own helper hands the names it lists to ls, which would take one starting with "-" for an
            # option: a relative word is completed from "./" and shown without it.
            if not string match -qr '^[/~]' -- $cur
                printf '%s\n' $prefix(__fish_complete_path ./$cur | string replace -r '^\./' '')
            else
                printf '%s\n' $prefix(__fish_complete_path $cur)
            end
        case directory
            printf '%s\n' $prefix(__fish_complete_directories $cur)
        case choice
            printf '%s\n' $prefix(__tamsel_table choices $slot | string split ' ')
        case command
            # The words after `help` name a command of the group it belongs to.
            set -l parent (string replace -r ' help$' '' -- $cmd)
            for word in $posw
                set parent "$parent $word"
            end
            __tamsel_describe $parent (__tamsel_table commands $parent | string split ' ')
    end
end

function __tamsel_describe -a cmd
    for word in $argv[2..-1]
        printf '%s\t%s\n' $word "$(__tamsel_table about "$cmd|$word")"
    end
end

complete -c tamsel -f -a '(__tamsel_complete)'
)script";

// fish has no associative arrays, so the tables become one function with a switch over table name
// and key: the case 'kinds tamsel sign|--key' echoes that option's kind. A key without a case
// prints nothing, which the walker reads as absent.
std::string fish_script(const Tables& t) {
    std::string out = fmt::format("# fish completion for tamsel {}, generated from its command line.\n\n", VERSION);
    out += "function __tamsel_table -a table key\n    switch \"$table $key\"\n";
    // The pairs hold pointers, so no table is copied. The names must match the first argument the
    // walker gives __tamsel_table.
    for (const auto& [table, rows] :
         {std::pair{"commands", &t.commands}, std::pair{"options", &t.options}, std::pair{"about", &t.about},
          std::pair{"kinds", &t.kinds}, std::pair{"choices", &t.choices}}) {
        for (const auto& [key, value] : *rows)
            out += fmt::format("        case {}\n            echo {}\n", fish_quote(fmt::format("{} {}", table, key)),
                               fish_quote(value));
    }
    out += "    end\nend\n";
    return out + std::string(FISH_WALKER);
}

}  // namespace

std::string completion_script(cli::Shell shell, const CommandInfo& root) {
    Tables tables;
    collect(root, tables);
    switch (shell) {
        case cli::Shell::bash: return bash_script(tables);
        case cli::Shell::zsh: return zsh_script(tables);
        case cli::Shell::fish: return fish_script(tables);
    }
    // Reached only by a value outside the three listed shells, and gives an empty script.
    return {};
}

}  // namespace tamsel::commands::completions

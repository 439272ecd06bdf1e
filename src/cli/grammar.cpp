/*
 * Turns the words of a command line into a typed `Cli`, or into a `ParseExit` holding a status and
 * the text to print. Constructing a `Grammar` declares the tree of groups and commands in CLI11;
 * arguments get a `Slot` that the parser writes to, and a command that can run gets a builder that
 * later reads those slots. `parse` first refuses or rewrites some raw words, then runs CLI11,
 * turns its exceptions into help, version or error texts, and finally calls the builder of the
 * deepest command selected. `describe` walks the same declared tree without parsing anything.
 * Slots, name tables and builders all hang off one `Grammar` object, so they are filled in the
 * constructor before either use.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "support/text.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::cli {

namespace {

// The root's description at construction; `parse` swaps in LONG_ABOUT when the long help is asked
// for. `describe` reads both constants directly, so it does not depend on which one the app holds
// at the time.
constexpr const char* SHORT_ABOUT = "\U0001F35E Tamsel - The reference MonoBin for Harrowfold";
constexpr const char* LONG_ABOUT =
    "Tamsel provides tooling for creating, validating, and deploying Harrowfold.\n\n"
    "Use 'tamsel <command> --help' for more information on a specific command.";
constexpr const char* HELP_ABOUT = "Print this message or the help of the given subcommand(s)";

// The shells `completions` writes for, with the word that names each.
constexpr std::array<std::pair<const char*, Shell>, 3> SHELLS{
    {{"bash", Shell::bash}, {"zsh", Shell::zsh}, {"fish", Shell::fish}}};

// One declared argument: where the parser stores its raw value(s).
struct Slot {
    // Holds the text of a single-value argument. A default is stored here at declaration, so a
    // builder can read it whether or not the user gave the argument.
    std::string value;
    // Used instead of `value` by arguments that take several words: the repeatable options made by
    // `list`, and the words after `help`.
    std::vector<std::string> values;
    bool flag = false;
    // Set right after the slot is created, because CLI11 needs the slot's field before it can
    // return the option. Until then `given` must not be called.
    CLI::Option* option = nullptr;
    // Counts what was typed, not what was preset: an argument that only has its default is not
    // given.
    bool given() const { return option->count() > 0; }
};

// The checks follow CLI11's convention: an empty string accepts the value, and a non-empty one is
// the error message. Only emptiness is tested here; whether the path exists is left to the
// command.
std::string check_path(std::string& v) { return v.empty() ? "a path value must not be empty" : ""; }
std::string check_text(std::string& v) {
    return base::is_valid_utf8(v) ? "" : "invalid UTF-8 was detected in a text value";
}
// Accepts just what `parse_whole_number` can read, the same function `as_number` uses later, so
// both agree on what a number is.
std::string check_number(std::string& v) {
    return parse_whole_number(v)
               ? ""
               : fmt::format("invalid value '{}': expected a whole number from 0 to {}", v, UINT64_MAX);
}

// Path and directory share one check; the distinction between them only survives in `kinds_`, for
// `describe`. A kind added to the enum needs a case here, or its values go unchecked.
void add_check(CLI::Option* opt, ValueKind kind, const std::vector<std::string>& choices) {
    switch (kind) {
        case ValueKind::path:
        case ValueKind::directory: opt->check(CLI::Validator(check_path, "", "path")); break;
        case ValueKind::text: opt->check(CLI::Validator(check_text, "", "text")); break;
        case ValueKind::number: opt->check(CLI::Validator(check_number, "", "number")); break;
        case ValueKind::choice: {
            // The words are captured by copy, since the validator is kept by the option and runs
            // during the parse, long after the caller's vector is gone.
            auto check = [choices](std::string& v) -> std::string {
                if (std::ranges::find(choices, v) != choices.end()) return "";
                return fmt::format("invalid value '{}': expected one of {}", v, fmt::join(choices, ", "));
            };
            opt->check(CLI::Validator(check, "", "choice"));
            break;
        }
        // The words after `help` are looked up once the parse is done.
        case ValueKind::command: break;
    }
}

// CLI11 throws when the parent has no such subcommand, so a name that was never declared fails
// while the grammar is being built.
CLI::App* find(CLI::App* parent, const std::string& name) { return parent->get_subcommand(name); }

// A typo is answered with the known word fewest edits away (swapping two neighbours is one edit), if
// that is at most a third of the typed word's length, and at least one; the first declared among equals.
// Options are compared by their long names without the dashes, which every option shares.
std::optional<std::string> most_like(std::string_view typed, const std::vector<std::string>& known) {
    // For "verfy", 5 / 3 allows one edit, which is enough for "verify". Words shorter than three
    // letters are counted as three, so they still get one edit.
    const std::size_t most = std::max<std::size_t>(typed.size(), 3) / 3;
    std::optional<std::string> best;
    // Starting one above the limit makes the single `<` below do two jobs: it refuses words
    // further away than `most`, and it keeps the earlier word when two are equally near.
    std::size_t best_distance = most + 1;
    for (const std::string& word : known) {
        // Lengths further apart than that need more edits; a huge word costs nothing to turn down.
        if (std::max(typed.size(), word.size()) - std::min(typed.size(), word.size()) > most) continue;
        const std::size_t distance = edit_distance(typed, word);
        if (distance < best_distance) {
            best = word;
            best_distance = distance;
        }
    }
    return best;
}

std::string similar_command(const CLI::App* app, const std::string& typed) {
    std::vector<std::string> names;
    // With a filter, `get_subcommands` lists the declared commands; without one it lists only
    // those selected by the parse. The always-true filter is what makes all names candidates, here
    // and elsewhere in the grammar.
    for (const CLI::App* s : app->get_subcommands([](const CLI::App*) { return true; })) names.push_back(s->get_name());
    const auto like = most_like(typed, names);
    return like ? fmt::format("a similar subcommand exists: '{}'", *like) : "";
}

std::string similar_option(const CLI::App* app, const std::string& typed) {
    // A short option such as `-x` gets no tip: one letter is too little to compare.
    if (!typed.starts_with("--")) return "";
    std::vector<std::string> names;
    for (const CLI::Option* opt : app->get_options())
        for (const std::string& name : opt->get_lnames()) names.push_back(name);
    // Long names come from CLI11 without their dashes, so the two typed ones are cut off as well;
    // otherwise they would count as edits and lengthen the word that sets the limit.
    const auto like = most_like(std::string_view(typed).substr(2), names);
    return like ? fmt::format("a similar argument exists: '--{}'", *like) : "";
}

// The command of `parent` that `word` names; none when it names none.
const CLI::App* child(const CLI::App* parent, const std::string& word) {
    for (const CLI::App* s : parent->get_subcommands([](const CLI::App*) { return true; }))
        if (s->get_name() == word) return s;
    return nullptr;
}

// Walks up to the root and puts each parent's name in front, so the leaf `create` becomes the
// program name followed by "cradlebin create".
std::string full_name(const CLI::App* app) {
    std::string name = app->get_name();
    for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
    return name;
}

// Owns the CLI11 tree and everything its options write to. CLI11 keeps references into the slots,
// and the maps are keyed by the addresses of apps and options, so the object has to stay in place
// while in use. `parse` changes it: it fills slots, may replace the root description and adds to
// `option_words_`. The free functions at the end therefore build a new one per call.
class Grammar {
public:
    Grammar();
    std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args);
    CommandInfo describe() const { return describe(&app_); }

private:
    using Build = std::function<Command()>;

    CLI::App* group(CLI::App* parent, const std::string& name, const std::string& about);
    CLI::App* leaf(CLI::App* parent, const std::string& name, const std::string& about);
    void add_help_command(CLI::App* parent);
    void remember_value_option(const CLI::App* app, const CLI::Option* opt);

    Slot& positional(CLI::App* app, const std::string& value_name, ValueKind kind, const std::string& help,
                     const char* default_value = nullptr);
    Slot& choice(CLI::App* app, const std::string& value_name, const std::vector<std::string>& words,
                 const std::string& help);
    Slot& option(CLI::App* app, const std::string& flags, const std::string& value_name, ValueKind kind,
                 const std::string& help, const char* default_value = nullptr);
    Slot& required(CLI::App* app, const std::string& flags, const std::string& value_name, ValueKind kind,
                   const std::string& help);
    Slot& flag(CLI::App* app, const std::string& flags, const std::string& help);
    Slot& list(CLI::App* app, const std::string& flags, const std::string& value_name, const std::string& help,
               const std::string& default_shown);

    void declare_scaffold();
    void declare_cradlebin();
    void declare_validate();
    void declare_rest();
    void check(CLI::Option* opt, ValueKind kind, const std::vector<std::string>& choices = {});
    CommandInfo describe(const CLI::App* app) const;
    ArgumentInfo describe(const CLI::Option* opt) const;

    ParseExit help_exit(const CLI::App* app, int status) const;
    ParseExit error_exit(const CLI::App* app, const std::string& message, const std::string& tip = "") const;
    // `any` reports the first word left over, whatever it is; `options_only` passes over plain
    // words and reports only something that looks like an option.
    enum class Words { any, options_only };
    std::optional<ParseExit> unknown_word_exit(Words words) const;
    const CLI::App* deepest_selected() const;

    CLI::App app_{"", PROGRAM_NAME};
    // A deque, because `emplace_back` leaves references to its existing elements valid; CLI11 and
    // the builders hold such references while more slots are added. It must also stay declared
    // before `verbose_` and `quiet_`, whose initializers append to it.
    std::deque<Slot> slots_;
    Slot& verbose_;
    Slot& quiet_;
    // Only commands that can run have an entry. A selected command without one is the root, a
    // group or a `help` command, and `parse` handles those separately.
    std::map<const CLI::App*, Build> builders_;
    std::map<const CLI::App*, Slot*> help_commands_;
    // Per command: the long names of its options that take no value, the names of those that take one.
    std::map<const CLI::App*, std::set<std::string>> flag_names_;
    // Holds short names as well as long ones, dashes included, so that typed words can be looked
    // up as they are.
    std::map<const CLI::App*, std::set<std::string>> value_options_;
    std::set<std::string> option_words_;  // every option name of the grammar
    // CLI11 does not give back what a validator was made from, so the kind and choices are
    // remembered here for `describe`. Flags have no entry.
    std::map<const CLI::Option*, std::pair<ValueKind, std::vector<std::string>>> kinds_;
};

// Installing the validator and recording the kind happen together, so that what `describe` reports
// matches what the parser enforces.
void Grammar::check(CLI::Option* opt, ValueKind kind, const std::vector<std::string>& choices) {
    add_check(opt, kind, choices);
    kinds_[opt] = {kind, choices};
}

// Positionals are filled in the order they are declared, so the order of these calls within a
// command is the order the user types them. One without a default is required; one with a default
// may be left out.
Slot& Grammar::positional(CLI::App* app, const std::string& value_name, ValueKind kind, const std::string& help,
                          const char* default_value) {
    Slot& s = slots_.emplace_back();
    // The builder reads this preset value when the argument is absent; `default_str` below only
    // supplies the text shown in help and by `describe`.
    if (default_value) s.value = default_value;
    s.option = app->add_option(value_name, s.value, help)->type_name("");
    if (default_value)
        s.option->default_str(default_value);
    else
        s.option->required();
    check(s.option, kind);
    return s;
}

// Always required. The accepted words go to the help text and to the validator from the same
// vector, so the two cannot drift apart.
Slot& Grammar::choice(CLI::App* app, const std::string& value_name, const std::vector<std::string>& words,
                      const std::string& help) {
    Slot& s = slots_.emplace_back();
    s.option =
        app->add_option(value_name, s.value, fmt::format("{} [possible values: {}]", help, fmt::join(words, ", ")))
            ->type_name("")
            ->required();
    check(s.option, ValueKind::choice, words);
    return s;
}

Slot& Grammar::option(CLI::App* app, const std::string& flags, const std::string& value_name, ValueKind kind,
                      const std::string& help, const char* default_value) {
    Slot& s = slots_.emplace_back();
    if (default_value) s.value = default_value;
    // The angle brackets are for the help output; `describe` strips them again to report the bare
    // value name.
    s.option = app->add_option(flags, s.value, help)->type_name("<" + value_name + ">");
    if (default_value) s.option->default_str(default_value);
    check(s.option, kind);
    // Without this entry `parse` would not notice a missing value after the option, nor handle the
    // "--name=" form for it.
    remember_value_option(app, s.option);
    return s;
}

Slot& Grammar::required(CLI::App* app, const std::string& flags, const std::string& value_name, ValueKind kind,
                        const std::string& help) {
    Slot& s = option(app, flags, value_name, kind, help);
    s.option->required();
    return s;
}

// Registers long names per command, so that `parse` can refuse "--json=false", and both long and
// short names for the whole grammar, so that neither is taken as another option's value.
Slot& Grammar::flag(CLI::App* app, const std::string& flags, const std::string& help) {
    Slot& s = slots_.emplace_back();
    s.option = app->add_flag(flags, s.flag, help);
    for (const auto& name : s.option->get_lnames()) {
        flag_names_[app].insert("--" + name);
        option_words_.insert("--" + name);
    }
    for (const auto& name : s.option->get_snames()) option_words_.insert("-" + name);
    return s;
}

void Grammar::remember_value_option(const CLI::App* app, const CLI::Option* opt) {
    for (const auto& name : opt->get_lnames()) {
        value_options_[app].insert("--" + name);
        option_words_.insert("--" + name);
    }
    for (const auto& name : opt->get_snames()) {
        value_options_[app].insert("-" + name);
        option_words_.insert("-" + name);
    }
}

// Each occurrence takes one word and the occurrences add up: `expected(1)` keeps a vector option
// from swallowing the words that follow, and TakeAll keeps the values of repeats. `default_shown`
// is display text only. When the option is absent `values` stays empty, and the builder has to
// supply the default itself.
Slot& Grammar::list(CLI::App* app, const std::string& flags, const std::string& value_name, const std::string& help,
                    const std::string& default_shown) {
    Slot& s = slots_.emplace_back();
    s.option = app->add_option(flags, s.values, help)
                   ->type_name("<" + value_name + ">")
                   ->expected(1)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                   ->default_str(default_shown);
    check(s.option, ValueKind::text);
    remember_value_option(app, s.option);
    return s;
}

CLI::App* Grammar::group(CLI::App* parent, const std::string& name, const std::string& about) {
    CLI::App* g = parent->add_subcommand(name, about);
    // Zero is allowed so that a bare group word still parses; `parse` then answers it with the
    // group's help and status 2.
    g->require_subcommand(0, 1);
    return g;
}

CLI::App* Grammar::leaf(CLI::App* parent, const std::string& name, const std::string& about) {
    return parent->add_subcommand(name, about);
}

// The words are collected without a validator, since whether one is valid depends on the words
// before it. `parse` recognises the command through `help_commands_` and resolves them there.
void Grammar::add_help_command(CLI::App* parent) {
    CLI::App* h = parent->add_subcommand("help", HELP_ABOUT);
    Slot& words = slots_.emplace_back();
    words.option = h->add_option("COMMAND", words.values, "The subcommand whose help to show")->type_name("");
    check(words.option, ValueKind::command);
    help_commands_[h] = &words;
}

Path as_path(const Slot& s) { return Path(s.value); }
// An option that was not typed becomes nullopt rather than an empty path, which lets the command
// apply its own default.
std::optional<Path> opt_path(const Slot& s) { return s.given() ? std::optional<Path>(s.value) : std::nullopt; }
// The number check has already refused typed text that does not parse, so the fallback of 0 does
// not hide a bad entry.
std::uint64_t as_number(const Slot& s) { return parse_whole_number(s.value).value_or(0); }

// All declare methods follow one pattern: create the command, declare its arguments, store a
// builder. `c` is reused from command to command, so a command's builder must be stored before the
// next `leaf` call.
void Grammar::declare_scaffold() {
    using S = ScaffoldCommand;
    CLI::App* g = group(&app_, "scaffold", "Scaffold new corvels and crates");

    CLI::App* c = leaf(g, "new-corvel", "Create a new corvel");
    auto& name = positional(c, "NAME", ValueKind::text, "Name of the corvel (e.g., \"myCorvel\")");
    auto& desc = positional(c, "DESCRIPTION", ValueKind::text, "Description of the corvel");
    auto& out = option(c, "-o,--output", "OUTPUT", ValueKind::directory,
                       "Output directory (defaults to parent of current directory)");
    // Capturing by reference works because `name`, `desc` and `out` refer to slots owned by the
    // grammar, not to locals. The values are read when the builder runs, after the parse.
    // Capturing a true local such as `c` or `g` would leave a dangling reference once this method
    // returns.
    builders_[c] = [&] { return Command{S{S::NewCorvel{name.value, desc.value, opt_path(out)}}}; };

    c = leaf(g, "systemd", "Generate a hardened systemd `.service` unit for a corvel");
    auto& sname = positional(c, "NAME", ValueKind::text, "Name of the corvel (e.g., \"ironFinch\")");
    auto& role = option(c, "--role", "ROLE", ValueKind::text,
                        "Deployment role (e.g., \"membrane\", \"gate\", \"nest\")", "gate");
    auto& sout =
        option(c, "-o,--output", "OUTPUT", ValueKind::directory, "Output directory (defaults to current directory)");
    builders_[c] = [&] { return Command{S{S::Systemd{sname.value, role.value, opt_path(sout)}}}; };

    c = leaf(g, "new-crate", "Add a new crate to an existing corvel");
    auto& corvel = positional(c, "CORVEL", ValueKind::text, "Name of the corvel");
    auto& crate = positional(c, "CRATE_NAME", ValueKind::text, "Name of the new crate (e.g., \"mycorvel-storage\")");
    auto& path = option(c, "-p,--path", "PATH", ValueKind::directory, "Path to the corvel directory");
    builders_[c] = [&] { return Command{S{S::NewCrate{corvel.value, crate.value, opt_path(path)}}}; };

    c = leaf(g, "transport-kit", "Generate a standalone transport module for an existing corvel");
    auto& kname = positional(c, "NAME", ValueKind::text, "Name of the corvel (for module naming)");
    auto& kout =
        option(c, "-o,--output", "OUTPUT", ValueKind::directory, "Output directory (defaults to current directory)");
    builders_[c] = [&] { return Command{S{S::TransportKit{kname.value, opt_path(kout)}}}; };
}

void Grammar::declare_cradlebin() {
    using C = CradleBinCommand;
    CLI::App* g = group(&app_, "cradlebin", "Create and manage cradleBins");

    CLI::App* c = leaf(g, "create", "Create a cradleBin from flintBins");
    // A `--version` that takes a value can live here because the version flag belongs to the root
    // alone. `parse` keeps the two apart by tracking the command each word stands in.
    auto& corvel = required(c, "--corvel", "CORVEL", ValueKind::text, "Corvel name");
    auto& version = required(c, "--version", "VERSION", ValueKind::text, "Version");
    auto& flintbins = required(c, "--flintbins", "FLINTBINS", ValueKind::directory, "Path to flintBins directory");
    auto& output = required(c, "-o,--output", "OUTPUT", ValueKind::path, "Output cradleBin path");
    builders_[c] = [&] {
        return Command{C{C::Create{corvel.value, version.value, as_path(flintbins), as_path(output)}}};
    };

    c = leaf(g, "test", "Test a cradleBin");
    auto& tpath = positional(c, "CRADLEBIN", ValueKind::path, "Path to cradleBin file");
    builders_[c] = [&] { return Command{C{C::Test{as_path(tpath)}}}; };

    c = leaf(g, "sign", "Sign a cradleBin");
    auto& spath = positional(c, "CRADLEBIN", ValueKind::path, "Path to cradleBin file");
    builders_[c] = [&] { return Command{C{C::Sign{as_path(spath)}}}; };
}

void Grammar::declare_validate() {
    using V = ValidateCommand;
    CLI::App* g = group(&app_, "validate", "Validate corvel compliance");

    CLI::App* c = leaf(g, "corvel", "Validate basic corvel structure");
    auto& cpath = positional(c, "PATH", ValueKind::directory, "Path to the corvel directory");
    builders_[c] = [&] { return Command{V{V::Corvel{as_path(cpath)}}}; };

    c = leaf(g, "monobin", "Validate `MonoBin` compliance");
    auto& mpath = positional(c, "PATH", ValueKind::directory, "Path to the corvel directory");
    builders_[c] = [&] { return Command{V{V::MonoBin{as_path(mpath)}}}; };

    c = leaf(g, "flintbin", "Validate `flintBin` compliance (project dir or compiled binary)");
    auto& fpath = positional(c, "PATH", ValueKind::path, "Path to the corvel directory or compiled binary");
    builders_[c] = [&] { return Command{V{V::FlintBin{as_path(fpath)}}}; };

    c = leaf(g, "composition", "Validate a corvel composition (check binary presence)");
    auto& comp = positional(c, "COMPOSITION", ValueKind::text,
                            "Composition name (tower, node, nest, nucleus, full) or comma-separated corvel list");
    // With a default in place the builder can use `as_path` directly; `--manifest` below has none
    // and goes through `opt_path`.
    auto& cdir = option(c, "--corvels-dir", "CORVELS_DIR", ValueKind::directory, "Path to the corvels binary directory",
                        "corvels");
    auto& triple = flag(c, "--triple-first", "Use triple-first layout (`corvels/{triple}/{name}`)");
    auto& manifest =
        option(c, "--manifest", "MANIFEST", ValueKind::path, "Path to a custom compositions manifest (TOML)");
    builders_[c] = [&] {
        return Command{V{V::Composition{comp.value, as_path(cdir), triple.flag, opt_path(manifest)}}};
    };

    c = leaf(g, "transport", "Validate transport abstraction compliance");
    auto& tpath = positional(c, "PATH", ValueKind::directory, "Path to the corvel directory");
    builders_[c] = [&] { return Command{V{V::Transport{as_path(tpath)}}}; };

    c = leaf(g, "depot", "Check depot binary freshness (detect stale binaries)");
    auto& ddir = positional(c, "DEPOT_DIR", ValueKind::directory, "Path to the depot directory (corvels binary tree)",
                            "corvels");
    auto& source = option(c, "--source", "SOURCE", ValueKind::directory,
                          "Source directory to compare against (uses latest file mtime)");
    // The default takes the same route as typed text: "48" sits in the slot and `as_number` turns
    // it into 48.
    auto& stale = option(c, "--stale-hours", "STALE_HOURS", ValueKind::number,
                         "Hours after which a binary is considered stale (default: 48)", "48");
    auto& djson = flag(c, "--json", "Output as JSON");
    builders_[c] = [&] { return Command{V{V::Depot{as_path(ddir), opt_path(source), as_number(stale), djson.flag}}}; };

    c = leaf(g, "glyphcipher", "Validate glyphCipher transport signal compliance (Wave 111)");
    auto& gpath = positional(c, "PATH", ValueKind::directory, "Path to the corvel directory to audit");
    auto& gjson = flag(c, "--json", "Output as JSON (machine-readable)");
    builders_[c] = [&] { return Command{V{V::GlyphCipher{as_path(gpath), gjson.flag}}}; };

    c = leaf(g, "transport-report", "Run transport compliance audit across all corvels in a directory");
    auto& rdir = option(c, "--corvels-dir", "CORVELS_DIR", ValueKind::directory,
                        "Parent directory containing corvel checkouts", "..");
    auto& rout = option(c, "-o,--output", "OUTPUT", ValueKind::path, "Write report to file (in addition to stdout)");
    auto& rjson = flag(c, "--json", "Output as JSON (machine-readable for CI/depot automation)");
    auto& exempt = list(c, "--exempt", "EXEMPT", "Exempt corvels (comma-separated, e.g. \"hearthOS,larkMesh,Tamsel\")",
                        "hearthOS,larkMesh,Tamsel");
    builders_[c] = [&] {
        std::vector<std::string> pieces;
        // Typed values replace the default list instead of extending it. Both spellings may be
        // mixed: `--exempt a,b --exempt c` gives a, b and c.
        if (exempt.given()) {
            for (const auto& v : exempt.values) {
                auto split = split_all(v, ',');
                pieces.insert(pieces.end(), split.begin(), split.end());
            }
        } else {
            // Has to stay the same as the comma-separated text passed to `list` above, which is
            // what help shows as the default.
            pieces = {"hearthOS", "larkMesh", "Tamsel"};
        }
        return Command{V{V::TransportReport{as_path(rdir), opt_path(rout), rjson.flag, std::move(pieces)}}};
    };
}

void Grammar::declare_rest() {
    CLI::App* c = leaf(&app_, "sign", "Sign a binary with Ed25519 (detached .sig sidecar)");
    auto& spath = positional(c, "PATH", ValueKind::path, "Path to the binary or artifact to sign");
    auto& key = option(c, "--key", "KEY", ValueKind::path, "Path to the Ed25519 signing key (default: signing.key)");
    auto& gen = flag(c, "--generate-key", "Generate a new signing keypair instead of signing");
    builders_[c] = [&] { return Command{Command::Sign{as_path(spath), opt_path(key), gen.flag}}; };

    c = leaf(&app_, "verify", "Verify an Ed25519 signature");
    auto& vpath = positional(c, "PATH", ValueKind::path, "Path to the signed binary or artifact");
    auto& pub =
        option(c, "--pub-key", "PUB_KEY", ValueKind::path, "Path to the Ed25519 public key (default: signing.pub)");
    builders_[c] = [&] { return Command{Command::Verify{as_path(vpath), opt_path(pub)}}; };

    c = leaf(&app_, "layout", "Validate binary layout (triple-first convention)");
    auto& dir = positional(c, "DIR", ValueKind::directory, "Path to the corvels binary directory", "corvels");
    builders_[c] = [&] { return Command{Command::Layout{as_path(dir)}}; };

    CLI::App* g = group(&app_, "migrate", "Migrate existing corvels toward ecosystem standards");
    c = leaf(g, "transport", "Migrate to transport-injected architecture");
    auto& mpath = positional(c, "PATH", ValueKind::directory, "Path to the corvel directory");
    auto& apply = flag(c, "--apply", "Apply changes (default: dry-run report only)");
    builders_[c] = [&] { return Command{MigrateCommand{MigrateCommand::Transport{as_path(mpath), apply.flag}}}; };

    c = leaf(&app_, "doctor", "Run health diagnostics");
    auto& comprehensive = flag(c, "--comprehensive", "Run comprehensive checks");
    builders_[c] = [&] { return Command{Command::Doctor{comprehensive.flag}}; };

    c = leaf(&app_, "completions", "Print the shell completion script of tamsel");
    std::vector<std::string> shells;
    for (const auto& [word, shell] : SHELLS) shells.emplace_back(word);
    auto& shell = choice(c, "SHELL", shells, "The shell to complete in");
    builders_[c] = [&] {
        // The search cannot come up empty: the choice check has already limited the value to the
        // words of SHELLS, and the argument is required. That is what makes dereferencing `chosen`
        // below valid.
        const auto* chosen = std::ranges::find(SHELLS, shell.value, [](const auto& s) { return std::string(s.first); });
        return Command{Command::Completions{chosen->second}};
    };
}

// The two global flags are declared by hand rather than through `flag`, so their long names are
// entered in the tables here, and `parse` adds the short ones.
Grammar::Grammar() : verbose_(slots_.emplace_back()), quiet_(slots_.emplace_back()) {
    app_.description(SHORT_ABOUT);
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, VERSION), "Print version");
    verbose_.option = app_.add_flag("-v,--verbose", verbose_.flag, "Verbose output");
    quiet_.option = app_.add_flag("-q,--quiet", quiet_.flag, "Quiet mode (errors only)");
    flag_names_[&app_].insert({"--verbose", "--quiet"});
    option_words_.insert({"--verbose", "--quiet"});
    // Command words are matched exactly, and words after a command never select another one.
    app_.allow_windows_style_options(false);

    // Declaration order is also the order in which help and `describe` list the commands.
    declare_scaffold();
    declare_cradlebin();
    declare_validate();
    declare_rest();
    // One command per run: words after it belong to it.
    app_.require_subcommand(0, 1);
    // Runs after the declarations because `find` needs the groups to exist, and so that `help` is
    // listed last. A new group has to be added to this list to get its own `help`.
    for (CLI::App* g :
         {&app_, find(&app_, "scaffold"), find(&app_, "cradlebin"), find(&app_, "validate"), find(&app_, "migrate")})
        add_help_command(g);

    // Without fallthrough, an option that a command does not know is not handed up to its parent,
    // so `-v` and `-q` count only before the command word. Two nested loops cover the whole tree,
    // which is the root, its commands and the commands of its groups; a deeper level would need
    // another loop.
    for (const CLI::App* sub : app_.get_subcommands([](const CLI::App*) { return true; })) {
        const_cast<CLI::App*>(sub)->fallthrough(false);
        for (const CLI::App* leaf_app : sub->get_subcommands([](const CLI::App*) { return true; }))
            const_cast<CLI::App*>(leaf_app)->fallthrough(false);
    }
}

// Follows the commands selected by the last parse. Each level allows at most one, so `front` is
// the whole selection. It also works after a parse that threw, giving the command reached by then,
// and before any parse it returns the root.
const CLI::App* Grammar::deepest_selected() const {
    const CLI::App* cur = &app_;
    for (;;) {
        auto selected = cur->get_subcommands();
        if (selected.empty()) return cur;
        cur = selected.front();
    }
}

ParseExit Grammar::help_exit(const CLI::App* app, int status) const {
    // Formatted directly: App::help() would descend into a selected `help` command.
    std::string text = app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
    // Help the user asked for goes in the second field. Help shown because the command line was
    // incomplete goes in the third, where `error_exit` puts its messages too.
    return status == 0 ? ParseExit{0, text, ""} : ParseExit{status, "", text};
}

// Builds the message, an optional tip, the usage line and a pointer to `--help`, with status 2.
// The formatter surrounds the usage with newlines, which are trimmed so that the blank lines here
// are the only ones.
ParseExit Grammar::error_exit(const CLI::App* app, const std::string& message, const std::string& tip) const {
    std::string usage = CLI::Formatter().make_usage(app, full_name(app));
    while (!usage.empty() && (usage.front() == '\n')) usage.erase(0, 1);
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    const std::string tip_lines = tip.empty() ? "" : fmt::format("  tip: {}\n\n", tip);
    return ParseExit{
        2, "", fmt::format("error: {}\n\n{}{}\n\nFor more information, try '--help'.\n", message, tip_lines, usage)};
}

// The words a command was left with, named in the order typed (the parser's own message lists them
// backwards). Commands take every word after them, so the topmost command left with any holds the first.
std::optional<ParseExit> Grammar::unknown_word_exit(Words words) const {
    for (const CLI::App* app = &app_;;) {
        // Only the words left at this level, since `remaining` does not descend unless told to;
        // the loop goes down one selected command at a time.
        std::vector<std::string> left = app->remaining();
        // The parser keeps the "--" that ends the options among them; what follows it is no option.
        const auto mark = std::ranges::find(left, std::string("--"));
        // Taken before the erase and still right after it: words that followed "--" move down to
        // this index or beyond. From "--foo -- -x" the list becomes "--foo", "-x" with the end at
        // 1, so only "--foo" counts as an option. Without a "--" the end is the list's size.
        const auto options_end = static_cast<std::size_t>(mark - left.begin());
        if (mark != left.end()) left.erase(mark);
        auto is_option = [&](std::size_t i) { return i < options_end && left[i].size() > 1 && left[i][0] == '-'; };
        // With `options_only` the index may run to the end of the list, in which case this level
        // has nothing to report and the search moves on to the selected command.
        std::size_t first = 0;
        if (words == Words::options_only)
            while (first < left.size() && !is_option(first)) ++first;
        if (first < left.size()) {
            const std::string& word = left[first];
            // The usage shown is that of the deepest command, even when the word was left at a
            // level above it; the tip is looked up at the level that could not place the word.
            const CLI::App* usage = deepest_selected();
            if (is_option(first)) {
                // "--stale-hour=3" is named as "--stale-hour", the option the user meant to give.
                const auto eq = word.find('=');
                const std::string name =
                    word.starts_with("--") && eq != std::string::npos && eq > 2 ? word.substr(0, eq) : word;
                return error_exit(usage, fmt::format("unexpected argument '{}'", name), similar_option(app, name));
            }
            // A word is called a subcommand only where one could have stood: the command has
            // subcommands and none was selected. "validat" at the root gets this message with
            // "validate" as the tip, while a surplus word after `doctor` gets the general one
            // below.
            const bool takes_command = !app->get_subcommands([](const CLI::App*) { return true; }).empty();
            if (takes_command && app->get_subcommands().empty())
                return error_exit(usage, fmt::format("unrecognized subcommand '{}'", word), similar_command(app, word));
            return error_exit(usage, fmt::format("The following argument{} not expected: {}",
                                                 left.size() > 1 ? "s were" : " was", fmt::join(left, " ")));
        }
        const auto selected = app->get_subcommands();
        if (selected.empty()) return std::nullopt;
        app = selected.front();
    }
}

// Reports an option as declared, not as typed. Positionals get no names and are known by their
// value name alone.
ArgumentInfo Grammar::describe(const CLI::Option* opt) const {
    ArgumentInfo info;
    if (opt->nonpositional()) {
        for (const auto& name : opt->get_snames()) info.names.push_back("-" + name);
        for (const auto& name : opt->get_lnames()) info.names.push_back("--" + name);
    }
    // A flag expects no items, so its value name stays empty.
    if (opt->get_items_expected_max() > 0) {
        info.value_name = opt->nonpositional() ? opt->get_type_name() : opt->get_name();
        if (info.value_name.starts_with('<') && info.value_name.ends_with('>'))
            info.value_name = info.value_name.substr(1, info.value_name.size() - 2);
    }
    info.help = opt->get_description();
    info.default_value = opt->get_default_str();
    info.required = opt->get_required();
    // Two things can repeat: an option from `list`, recognised by its TakeAll policy, and a
    // positional that accepts more than one word, such as the words after `help`.
    info.repeats = opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
                   (!opt->nonpositional() && opt->get_expected_max() > 1);
    // Flags, including CLI11's own help and version flags, are not in the map and keep the default
    // kind of `ArgumentInfo`.
    if (auto k = kinds_.find(opt); k != kinds_.end()) {
        info.kind = k->second.first;
        info.choices = k->second.second;
    }
    return info;
}

// Recurses through all declared commands, the `help` ones included, and splits each command's
// arguments into options and positionals in declaration order.
CommandInfo Grammar::describe(const CLI::App* app) const {
    CommandInfo info;
    info.name = app->get_name();
    info.full_name = full_name(app);
    info.about = app == &app_ ? SHORT_ABOUT : app->get_description();
    if (app == &app_) info.long_about = LONG_ABOUT;
    for (const CLI::Option* opt : app->get_options())
        (opt->nonpositional() ? info.options : info.positionals).push_back(describe(opt));
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
        info.commands.push_back(describe(sub));
    return info;
}

std::variant<Cli, ParseExit> Grammar::parse(const std::vector<std::string>& args) {
    // `-h` shows the short description, `--help` and `help` the long one.
    for (const auto& a : args) {
        // Skips the global flags so that the first other word decides, after which the loop stops:
        // `-q --help` gives the long text, and `validate --help` leaves the root description
        // alone.
        if (a == "-v" || a == "-q" || a == "--verbose" || a == "--quiet") continue;
        if (a == "--help" || a == "help") app_.description(LONG_ABOUT);
        break;
    }
    if (args.empty()) return help_exit(&app_, 2);

    // Each word is read under the command it stands in: `--version` takes a value in `cradlebin create`
    // and is the version flag at the top, whatever flags stand beside it.
    std::vector<const CLI::App*> levels;
    // Runs parallel to `args`: entry i is the command that word i is read under, before that word
    // selects anything. For `validate depot --json` it is the root, `validate`, `depot`. Words
    // after "--" get null. Only leaf commands have options with values, so a value that happens to
    // equal a command's name is not mistaken for one here.
    levels.reserve(args.size());
    const CLI::App* level = &app_;
    for (const std::string& a : args) {
        levels.push_back(level);
        if (a == "--") level = nullptr;
        if (level == nullptr) continue;
        if (const CLI::App* sub = child(level, a)) level = sub;
    }
    // Uses `find` so that looking up a command without options adds no entry; a null level is
    // simply not found.
    auto is_in = [](const auto& names, const CLI::App* app, const std::string& word) {
        const auto found = names.find(app);
        return found != names.end() && found->second.contains(word);
    };

    // A flag takes no value: "--json=false" is rejected, never read as switching it off.
    // An option's value is never another option of ours: "--source --json" lacks the source.
    option_words_.insert({"-h", "--help", "-V", "--version", "-v", "-q"});
    // Runs before CLI11 has selected anything, so the errors in this loop show the root's usage.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        const auto eq = a.find('=');
        // Without a "=" the position is npos and `substr` returns the whole word.
        const std::string name = a.substr(0, eq);
        if (eq != std::string::npos && is_in(flag_names_, levels[i], name))
            return error_exit(&app_,
                              fmt::format("unexpected value '{}' for '{}': it takes no value", a.substr(eq + 1), name));
        if (eq == std::string::npos && is_in(value_options_, levels[i], a) && i + 1 < args.size()) {
            const std::string& next = args[i + 1];
            // The lookup covers the options of all commands, not just this one: `validate depot
            // --source --key` is refused although `--key` belongs to `sign`. Cutting at "=" also
            // catches a next word such as `--role=nest`. An option that is the last word is left
            // to the parser.
            if (option_words_.contains(next.substr(0, next.find('='))))
                return error_exit(&app_, fmt::format("a value is required for '{}' but none was supplied", a));
        }
    }

    // "--key=" gives the option an empty value; the parser would otherwise take the next word as its value.
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "--key=" becomes the two words "--key" and "", so the empty value reaches the option's
        // own check, which refuses it for a path. Words after "--" are passed on unchanged.
        if (levels[i] != nullptr && a.ends_with('=') && is_in(value_options_, levels[i], a.substr(0, a.size() - 1))) {
            words.push_back(a.substr(0, a.size() - 1));
            words.emplace_back();
        } else {
            words.push_back(a);
        }
    }
    // This overload of CLI11's `parse` takes its words from the back of the vector, so they have
    // to be handed over last to first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        // The handlers below run from specific to general. The help, version, extras and required
        // exceptions all derive from `ParseError`, so its handler must stay last or it would catch
        // them too.
        app_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        const CLI::App* target = deepest_selected();
        return help_exit(target, 0);
    } catch (const CLI::CallForAllHelp&) {
        return help_exit(deepest_selected(), 0);
    } catch (const CLI::CallForVersion& e) {
        return ParseExit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ExtrasError& e) {
        // Falls back to the parser's own message if no leftover word is found.
        if (auto unknown = unknown_word_exit(Words::any)) return *unknown;
        return error_exit(deepest_selected(), e.what());
    } catch (const CLI::RequiredError& e) {
        // A mistyped option explains a missing one: "--verison 1" is why "--version" is missing.
        if (auto unknown = unknown_word_exit(Words::options_only)) return *unknown;
        return error_exit(deepest_selected(), e.what());
    } catch (const CLI::ParseError& e) {
        return error_exit(deepest_selected(), e.what());
    }

    const CLI::App* cur = deepest_selected();
    // Starts at the command that owns this `help` and goes down one word at a time, so `help
    // validate depot` and `validate help depot` end at the same place. With no words it shows the
    // owner's own help.
    if (auto h = help_commands_.find(cur); h != help_commands_.end()) {
        const CLI::App* target = cur->get_parent();
        for (const auto& word : h->second->values) {
            const CLI::App* next = child(target, word);
            // The tip is drawn from the commands of the level reached so far, so a misspelt second
            // word is compared only with that group's commands.
            if (next == nullptr)
                return error_exit(cur, fmt::format("unrecognized subcommand '{}'", word),
                                  similar_command(target, word));
            target = next;
        }
        return help_exit(target, 0);
    }
    auto build = builders_.find(cur);
    if (build == builders_.end()) {
        // A group word with nothing after it shows that group's help as an error;
        // top-level options without a command word are a missing command.
        if (cur == &app_) return error_exit(cur, "a subcommand is required but one was not provided");
        return help_exit(cur, 2);
    }
    // The builder runs only here, once parsing and all checks have passed, because it reads the
    // slots without testing them again.
    return Cli{verbose_.flag, quiet_.flag, build->second()};
}

}  // namespace

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
    Grammar grammar;
    return grammar.parse(args);
}

// Needs no command line: the constructor has declared everything that is reported.
CommandInfo describe_command_line() { return Grammar().describe(); }

}  // namespace tamsel::cli

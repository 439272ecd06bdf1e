/*
 * Models the command line as nested structs: a group holds a variant named `value` with one of its
 * commands, and a command holds plain argument fields. Dispatch keeps visiting `value` until it
 * meets a struct without one, then picks the `run` overload by type. A new command therefore needs
 * a struct, a place in its group's variant, a `run` overload, and a declaration with a builder in
 * the grammar. A command struct must not have a variant member called `value`, or it would be
 * taken for a group.
 */
#pragma once
// The parse result: `Cli` with the two top-level flags and the selected `Command`,
// and the handler of every command: `run`, one overload per command struct.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace tamsel::cli {

using Path = std::filesystem::path;

struct ScaffoldCommand {
    struct NewCorvel {
        std::string name;
        std::string description;
        // Unset when the option was not given, so the handler can tell that apart from a path the
        // user chose.
        std::optional<Path> output;
    };
    struct Systemd {
        std::string name;
        std::string role;
        std::optional<Path> output;
    };
    struct NewCrate {
        std::string corvel;
        std::string crate_name;
        std::optional<Path> path;
    };
    struct TransportKit {
        std::string name;
        std::optional<Path> output;
    };
    std::variant<NewCorvel, Systemd, NewCrate, TransportKit> value;
};

struct CradleBinCommand {
    struct Create {
        std::string corvel;
        std::string version;
        Path flintbins;
        Path output;
    };
    struct Test {
        Path cradlebin;
    };
    struct Sign {
        Path cradlebin;
    };
    std::variant<Create, Test, Sign> value;
};

struct ValidateCommand {
    struct Corvel {
        Path path;
    };
    struct MonoBin {
        Path path;
    };
    struct FlintBin {
        Path path;
    };
    struct Composition {
        // Passed on as typed; a comma-separated list is not split by the grammar.
        std::string composition;
        Path corvels_dir;
        bool triple_first = false;
        std::optional<Path> manifest;
    };
    struct Transport {
        Path path;
    };
    struct Depot {
        Path depot_dir;
        std::optional<Path> source;
        // The grammar overwrites this with its own default text "48" when the option is absent, so
        // the two must be changed together.
        std::uint64_t stale_hours = 48;
        bool json = false;
    };
    struct GlyphCipher {
        Path path;
        bool json = false;
    };
    struct TransportReport {
        Path corvels_dir;
        std::optional<Path> output;
        bool json = false;
        // Already split at commas. Without the option the grammar fills in its built-in names; a
        // given option replaces those names rather than adding to them.
        std::vector<std::string> exempt;
    };
    std::variant<Corvel, MonoBin, FlintBin, Composition, Transport, Depot, GlyphCipher, TransportReport> value;
};

struct MigrateCommand {
    struct Transport {
        Path path;
        bool apply = false;
    };
    // A variant even with a single alternative, because the member `value` of variant type is what
    // marks a struct as a group for dispatch.
    std::variant<Transport> value;
};

// The shells `completions` writes a script for.
enum class Shell { bash, zsh, fish };

struct Command {
    struct Sign {
        Path path;
        std::optional<Path> key;
        bool generate_key = false;
    };
    struct Verify {
        Path path;
        std::optional<Path> pub_key;
    };
    struct Layout {
        Path dir;
    };
    struct Doctor {
        bool comprehensive = false;
    };
    struct Completions {
        Shell shell;
    };
    // Mixes groups, which are visited further, with commands that go straight to their handler.
    std::variant<ScaffoldCommand, CradleBinCommand, ValidateCommand, Sign, Verify, Layout, MigrateCommand, Doctor,
                 Completions>
        value;
};

struct Cli {
    bool verbose = false;
    bool quiet = false;
    Command command;
};

}  // namespace tamsel::cli

namespace tamsel::commands {

// Each handler lives in a file of its own, src/commands/<group>/<command>.cpp.
Result<> run(const cli::ScaffoldCommand::NewCorvel& command);
Result<> run(const cli::ScaffoldCommand::Systemd& command);
Result<> run(const cli::ScaffoldCommand::NewCrate& command);
Result<> run(const cli::ScaffoldCommand::TransportKit& command);

Result<> run(const cli::CradleBinCommand::Create& command);
Result<> run(const cli::CradleBinCommand::Test& command);
// A different type from Command::Sign despite the shared name, so the two overloads do not clash.
// The Transport structs of the validate and migrate groups are told apart in the same way.
Result<> run(const cli::CradleBinCommand::Sign& command);

Result<> run(const cli::ValidateCommand::Corvel& command);
Result<> run(const cli::ValidateCommand::MonoBin& command);
Result<> run(const cli::ValidateCommand::FlintBin& command);
Result<> run(const cli::ValidateCommand::Composition& command);
Result<> run(const cli::ValidateCommand::Transport& command);
Result<> run(const cli::ValidateCommand::Depot& command);
Result<> run(const cli::ValidateCommand::GlyphCipher& command);
Result<> run(const cli::ValidateCommand::TransportReport& command);

Result<> run(const cli::MigrateCommand::Transport& command);

Result<> run(const cli::Command::Sign& command);
Result<> run(const cli::Command::Verify& command);
Result<> run(const cli::Command::Layout& command);
Result<> run(const cli::Command::Doctor& command);
Result<> run(const cli::Command::Completions& command);

}  // namespace tamsel::commands

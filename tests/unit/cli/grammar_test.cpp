/*
 * Feeds argument lists to the command line parser and checks the typed result. A successful parse
 * gives a Cli whose command is a variant, and validate and cradlebin hold a second variant for
 * their subcommand, so most tests unwrap two levels with std::get. A wrong alternative at either
 * level throws and fails the test. The cases cover defaults, repeated options, values that look
 * like options, and flags placed before the command.
 */
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

namespace tamsel::cli {
namespace {

// Returns the parsed command line. On a rejection it first records the parser's error text,
// because the std::get that follows throws and would not say why.
Cli parse_ok(const std::vector<std::string>& args) {
    auto r = parse_command_line(args);
    if (auto* e = std::get_if<ParseExit>(&r)) ADD_FAILURE() << "rejected: " << e->err_text;
    return std::get<Cli>(r);
}

TEST(Grammar, FillsDefaultsAndReplacesThemWhenGiven) {
    auto depot = std::get<ValidateCommand::Depot>(
        std::get<ValidateCommand>(parse_ok({"validate", "depot"}).command.value).value);
    EXPECT_EQ(depot.depot_dir, "corvels");
    EXPECT_EQ(depot.stale_hours, 48u);
    EXPECT_FALSE(depot.source);

    // The number is 2^64 - 1, the largest a 64-bit count can hold, so one that passed through a
    // signed type would show. The directory stands between two options to check that positionals
    // may be mixed with them.
    depot = std::get<ValidateCommand::Depot>(
        std::get<ValidateCommand>(
            parse_ok({"validate", "depot", "--stale-hours=18446744073709551615", "d", "--json"}).command.value)
            .value);
    EXPECT_EQ(depot.stale_hours, UINT64_MAX);
    EXPECT_EQ(depot.depot_dir, "d");
    EXPECT_TRUE(depot.json);

    auto layout = std::get<Command::Layout>(parse_ok({"layout"}).command.value);
    EXPECT_EQ(layout.dir, "corvels");
}

TEST(Grammar, ExemptListSplitsAtEveryCommaAcrossRepetitions) {
    // Takes the list by value so that it can put the command words in front.
    auto exempt = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"validate", "transport-report"});
        return std::get<ValidateCommand::TransportReport>(std::get<ValidateCommand>(parse_ok(args).command.value).value)
            .exempt;
    };
    using V = std::vector<std::string>;
    // The default list stands only while the option is absent: the first --exempt replaces it, and
    // later ones add to what was given.
    EXPECT_EQ(exempt({}), (V{"hearthOS", "larkMesh", "Tamsel"}));
    EXPECT_EQ(exempt({"--exempt", "a,b", "--exempt", "c"}), (V{"a", "b", "c"}));
    EXPECT_EQ(exempt({"--exempt=x"}), (V{"x"}));
}

TEST(Grammar, OptionValuesMayLookLikeOptionsWhenJoined) {
    auto depot = std::get<ValidateCommand::Depot>(
        std::get<ValidateCommand>(parse_ok({"validate", "depot", "--source=--json", "d"}).command.value).value);
    // Everything after the equals sign is the value, so --json here names a path and does not set
    // the flag.
    EXPECT_EQ(depot.source, Path("--json"));
    EXPECT_FALSE(depot.json);
    auto sign = std::get<Command::Sign>(parse_ok({"sign", "--key", "-k", "app"}).command.value);
    // A value in an argument of its own may start with a dash too: -k is the key path, and app is
    // left as the positional.
    EXPECT_EQ(sign.key, Path("-k"));
}

TEST(Grammar, TopLevelFlagsAndCommandFields) {
    Cli cli = parse_ok({"-v", "-q", "doctor", "--comprehensive"});
    EXPECT_TRUE(cli.verbose);
    EXPECT_TRUE(cli.quiet);
    EXPECT_TRUE(std::get<Command::Doctor>(cli.command.value).comprehensive);

    auto sign = std::get<Command::Sign>(parse_ok({"sign", "--generate-key", "anything"}).command.value);
    EXPECT_TRUE(sign.generate_key);
    EXPECT_EQ(sign.path, "anything");
    EXPECT_FALSE(sign.key);

    auto create = std::get<CradleBinCommand::Create>(
        std::get<CradleBinCommand>(parse_ok({"cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0",
                                             "--flintbins", "dist", "-o", "alpha.cradle"})
                                       .command.value)
            .value);
    EXPECT_EQ(create.corvel, "alpha");
    EXPECT_EQ(create.version, "1.0.0");
    EXPECT_EQ(create.flintbins, "dist");
    EXPECT_EQ(create.output, "alpha.cradle");
}

TEST(Grammar, CreateKeepsItsVersionValueBesideTopLevelFlags) {
    for (const auto& top : std::vector<std::vector<std::string>>{{}, {"-v"}, {"--verbose", "-q"}}) {
        std::vector<std::string> args = top;
        args.insert(args.end(),
                    {"cradlebin", "create", "--version", "1.0", "--corvel", "a", "--flintbins", "d", "-o", "o"});
        Cli cli = parse_ok(args);
        // Both non-empty lists hold a verbose flag, short or long, so emptiness alone tells what
        // to expect.
        EXPECT_EQ(cli.verbose, !top.empty());
        EXPECT_EQ(std::get<CradleBinCommand::Create>(std::get<CradleBinCommand>(cli.command.value).value).version,
                  "1.0");
    }
    auto joined = std::get<CradleBinCommand::Create>(
        std::get<CradleBinCommand>(
            parse_ok({"-v", "cradlebin", "create", "--version=", "--corvel", "a", "--flintbins", "d", "-o", "o"})
                .command.value)
            .value);
    // An equals sign with nothing after it gives an empty value and is not rejected as a missing
    // one.
    EXPECT_EQ(joined.version, "");
}

}  // namespace
}  // namespace tamsel::cli

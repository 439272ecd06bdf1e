/*
 * Feeds generated TOML texts to `parse_toml` and checks which ones its nesting limit refuses, and
 * with what message. Two small helpers build long dotted keys and long value lists, so that a case
 * can sit exactly at the limit or one step past it. Accepted cases matter as much as refused ones:
 * they hold hundreds or thousands of dots that are not key separators. Error texts are read only
 * after the parse is known to have failed.
 */
#include "tamsel/base/toml.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamsel::base {
namespace {

// Joins `parts` one-letter keys with dots: `dotted(3)` gives "k.k.k". Zero gives "k" as well, the
// same as one.
std::string dotted(std::size_t parts) {
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key;
}

TEST(ParseToml, RejectsKeysNestedBeyondTheLimitOnly) {
    // Far more dots than the limit allows, so a case fails if dots inside a string or comment are
    // counted as levels.
    const std::string many_dots(5000, '.');
    struct Case {
        std::string name, text;
        bool ok;
    } cases[] = {
        {"257 levels, at the limit", dotted(257) + " = 1\n", true},
        {"258 levels", dotted(258) + " = 1\n", false},
        {"deep table header on line 2", "x = 1\n[" + dotted(300) + "]\n", false},
        {"dots in a basic string", "x = \"" + many_dots + "\"\n", true},
        {"dots in a literal string", "x = '" + many_dots + "'\n", true},
        {"dots in a comment", "x = 1 # " + many_dots + "\n", true},
        {"dots in a multi-line string", "x = \"\"\"\n" + many_dots + "\n\\\"\"\"\"\n", true},
        {"dots in a multi-line literal", "x = '''\n" + many_dots + "\n'''\n", true},
        {"dots after an escaped quote", "x = \"\\\"" + many_dots + "\"\n", true},
    };
    for (const auto& c : cases) {
        auto r = parse_toml(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error());
    }
    auto deep = parse_toml("x = 1\n[" + dotted(300) + "]\n");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "keys nested more than 256 levels deep (line 2, column 1)");
}

// Puts `sep` between pieces but not after the last: `repeat("0.5", 3, ", ")` gives "0.5, 0.5,
// 0.5". With `n` zero the result is empty.
std::string repeat(std::string_view piece, std::size_t n, std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += sep;
        out += piece;
    }
    return out;
}

// The longest path that passes has 257 levels. A header of 200 plus a key of 57 just fits, while
// 58 makes 258 and is refused; `a` followed by 257 nested arrays also makes 258.
TEST(ParseToml, DepthCountsEveryLevelOnTheWayToAValueAndNothingElse) {
    // Each inline table adds the two levels of `a.a`, so the value lies 1 + 2 * 129 = 259 levels
    // down.
    const std::string inline_levels = "x = " + repeat("{a.a = ", 129) + "1" + std::string(129, '}') + "\n";
    // clang-format off
    const struct {
        std::string name, text;
        std::optional<std::size_t> deep_line;  // empty: accepted
    } cases[] = {
        // A multi-line string closed by four or five quotes must not hide what follows it.
        {"key after a four-quote literal", "k = { s = '''q'''', " + dotted(120000) + " = 1 }\n", 1},
        {"key after a five-quote basic", "k = { s = \"\"\"q\"\"\"\"\", " + dotted(300) + " = 1 }\n", 1},
        {"deep key after a multi-line string", "s = \"\"\"\nq\\\"\"\"\n\"\"\"\n" + dotted(300) + " = 1\n", 4},
        // Dots of values are no keys.
        {"257 floats", "weights = [" + repeat("0.5", 257, ", ") + "]\n", std::nullopt},
        {"floats over lines", "w = [\n" + repeat("1.5,", 300, "\n") + "\n]\n", std::nullopt},
        {"dates and times", "d = [" + repeat("1979-05-27 07:32:00.999999Z", 300, ", ") + "]\n", std::nullopt},
        {"dots in a quoted key", "\"" + std::string(400, '.') + "\" = 1\n", std::nullopt},
        // Levels add up across the header, the key and inline tables.
        {"header plus key", "[" + dotted(200) + "]\n" + dotted(57) + " = 1\n", std::nullopt},
        {"header plus key, one too many", "[" + dotted(200) + "]\n" + dotted(58) + " = 1\n", 2},
        {"array of tables counts its array", "[[" + dotted(257) + "]]\n", 1},
        {"nested inline tables", inline_levels, 1},
        {"array levels", "a = " + std::string(257, '[') + std::string(257, ']') + "\n", 1},
        // Text the scanner cannot read: every dot of a line counts from there on.
        {"confused, then a deep line", "x = ]\n" + dotted(258) + " = 1\n", 2},
        {"confused, dotted values", "x = ]\ny = [" + repeat("0.5", 257, ", ") + "]\n", 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto r = parse_toml(c.text);
        // An accepted text has no error to compare, so the loop moves on before `r.error()` is
        // reached.
        if (!c.deep_line) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), fmt::format("keys nested more than 256 levels deep (line {}, column 1)", *c.deep_line))
            << c.name;
    }
}

// The table header is never closed. Only the line is pinned; the wording and the column are left
// open.
TEST(ParseToml, ReportsParserErrorsWithTheirPlace) {
    auto r = parse_toml("[a\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(line 1, column"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tamsel::base

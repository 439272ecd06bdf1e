#include <gtest/gtest.h>

#include "tamsel/base/toml.hpp"

namespace tamsel::base {
namespace {

std::string dotted(std::size_t parts) {
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key;
}

TEST(ParseToml, RejectsKeysNestedBeyondTheLimitOnly) {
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

TEST(ParseToml, ReportsParserErrorsWithTheirPlace) {
    auto r = parse_toml("[a\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(line 1, column"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tamsel::base

// The TOML tokens the depth guard and the members editor share.
#include "tamsel/base/toml_lexer.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "tamsel/base/toml.hpp"

namespace tamsel::base {
namespace {

TEST(TomlLexer, BareKeysAreAsciiLettersDigitsDashAndUnderscoreOnly) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool ascii_word =
            (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_';
        EXPECT_EQ(is_bare_key_char(c), ascii_word) << b;
        EXPECT_EQ(is_bare_toml_key(std::string_view(&c, 1)), ascii_word) << b;
    }
    EXPECT_FALSE(is_bare_toml_key(""));
    EXPECT_FALSE(is_bare_toml_key("caf\xC3\xA9"));
    TomlLexer lex("caf\xC3\xA9 = 1");
    EXPECT_EQ(lex.bare_key(), "caf");
}

TEST(TomlLexer, StringsOfTheFourKindsWithTheirQuoteRuns) {
    // clang-format off
    const struct {
        std::string_view text;
        std::optional<std::string_view> content;  // none: the string does not end
        bool escaped;
        std::string_view rest;
    } cases[] = {
        {R"("a\"b" x)", R"(a\"b)", true, " x"},
        {R"('a\' x)", R"(a\)", false, " x"},       // no escapes in a literal
        {"\"\" = 1", "", false, " = 1"},
        {"\"a\nb\"", std::nullopt, false, ""},      // one line only
        {"\"a\\\nb\"", std::nullopt, true, ""},
        {"'''q''''\n", "q'", false, "\n"},          // up to two more quotes belong to the text
        {"\"\"\"q\"\"\"\"\" ,", "q\"\"", false, " ,"},
        {R"("""a\"""b""")", R"(a\"""b)", true, ""},
        {"'''\n.\n''' #", "\n.\n", false, " #"},
        {"\"\"\"\"\"\"", "", false, ""},
        {"\"\"\"x\"\"", std::nullopt, false, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        TomlLexer lex(c.text);
        const auto s = lex.string();
        ASSERT_EQ(s.has_value(), c.content.has_value()) << c.text;
        if (s) {
            EXPECT_EQ(s->content, *c.content) << c.text;
            EXPECT_EQ(s->escaped, c.escaped) << c.text;
            EXPECT_EQ(c.text.substr(lex.pos()), c.rest) << c.text;
        }
    }
    // A key's string is never a multi-line one: three quotes are an empty string and a stray quote.
    TomlLexer key("\"\"\"a\"\"\"");
    EXPECT_EQ(key.single_line_string()->content, "");
    EXPECT_EQ(key.pos(), 2u);
}

TEST(TomlLexer, OtherValuesEndWhereAValueEndsWithoutTrailingBlanks) {
    // clang-format off
    const struct { std::string_view text, value, rest; } cases[] = {
        {"1979-05-27 07:32:00Z  # c", "1979-05-27 07:32:00Z", "  # c"},
        {"1.5,2", "1.5", ",2"},
        {"true\t]", "true", "\t]"},
        {"inf}", "inf", "}"},
        {"0x1F\r\n", "0x1F", "\r\n"},
        {"1\r2,", "1\r2", ","},
        {"]", "", "]"},
    };
    // clang-format on
    for (const auto& c : cases) {
        TomlLexer lex(c.text);
        EXPECT_EQ(lex.scalar(), c.value) << c.text;
        EXPECT_EQ(c.text.substr(lex.pos()), c.rest) << c.text;
    }
}

TEST(TomlLexer, CountsLinesAndSkipsSpaceCommentsAndAByteOrderMark) {
    TomlLexer lex("\xEF\xBB\xBF  # one\r\n\n\tk = '''\n\n''' # four\nnext");
    EXPECT_EQ(lex.pos(), 3u);
    lex.skip_space();
    EXPECT_EQ(lex.line(), 3u);
    EXPECT_EQ(lex.bare_key(), "k");
    lex.skip_blanks();
    lex.advance();  // "="
    lex.skip_blanks();
    ASSERT_TRUE(lex.string());
    EXPECT_EQ(lex.line(), 5u);
    EXPECT_TRUE(lex.line_end());
    EXPECT_EQ(lex.line(), 6u);
    EXPECT_EQ(lex.bare_key(), "next");
    EXPECT_TRUE(lex.line_end());  // the end of the text ends a line too
    EXPECT_TRUE(lex.eof());
}

}  // namespace
}  // namespace tamsel::base

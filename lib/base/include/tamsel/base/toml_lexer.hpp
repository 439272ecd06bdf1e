#pragma once
// The tokens of TOML text, for readers that look at the text itself rather than at the data
// toml++ gives: the depth guard of parse_toml and the members editor of the scaffolders.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tamsel::base {

// A character of a bare key: ASCII letters, digits, "-" and "_". Spelt out rather than asked of
// the C library, whose classes follow the locale and may take bytes above 0x7F for letters.
constexpr bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A cursor over the text that steps over one token at a time and counts lines. It judges no
// grammar: what follows what is the caller's business, and a token that does not end leaves
// the cursor where it stopped.
class TomlLexer {
public:
    // The cursor starts after a byte order mark, if the text has one.
    explicit TomlLexer(std::string_view text);

    std::size_t pos() const { return i_; }
    // The line of the cursor, 1 for the first.
    std::size_t line() const { return line_; }
    bool eof() const { return i_ >= text_.size(); }
    // The character `ahead` places on, '\0' past the end.
    char peek(std::size_t ahead = 0) const { return i_ + ahead < text_.size() ? text_[i_ + ahead] : '\0'; }
    // Moves on by `n` characters, no further than the end.
    void advance(std::size_t n = 1);

    // Spaces, tabs and carriage returns.
    void skip_blanks();
    // A comment, when one starts here, up to its line end.
    void skip_comment();
    // Blanks, comments and line ends, as between statements or between the values of an array.
    void skip_space();
    // Blanks and a comment, then the line end or the end of the text: false when anything else
    // comes first.
    bool line_end();

    // The bare key at the cursor, empty when there is none.
    std::string_view bare_key();

    struct String {
        std::string_view content;  // between the quotes, escapes as written
        bool escaped = false;      // the content holds a backslash escape
    };
    // The string at the cursor, which is on its first quote: any of the four kinds. None when it
    // does not end: a one-line string at its line end, any string at the end of the text.
    std::optional<String> string();
    // The same for the kinds a key may be: basic and literal strings on one line.
    std::optional<String> single_line_string();

    // Any other value (a number, boolean, date or time, which may hold a blank) up to what
    // ends a value: ',', ']', '}', a comment or the line end ("\n" or "\r\n"; a carriage return
    // alone is part of the value, which toml++ will refuse). Blanks before that are left out of
    // it; empty when there is no such value here.
    std::string_view scalar();

private:
    std::optional<String> multi_line_string(char quote);

    std::string_view text_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
};

}  // namespace tamsel::base

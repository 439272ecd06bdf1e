/*
 * Cuts TOML text into keys, strings and scalars with one cursor that all methods share. The cursor
 * moves through advance, which counts line feeds; only scalar steps back, over blanks. No token
 * method skips leading blanks, so the caller does that first. Strings keep their escapes undecoded
 * and carry a flag that tells whether there were any; nullopt means the closing quote was not
 * found.
 */
#include "tamsel/base/toml_lexer.hpp"

namespace tamsel::base {

TomlLexer::TomlLexer(std::string_view text) : text_(text) {
    // A byte order mark is skipped but still counts in positions.
    if (text_.starts_with("\xEF\xBB\xBF")) i_ = 3;
}

void TomlLexer::advance(std::size_t n) {
    for (; n > 0 && i_ < text_.size(); --n) {
        if (text_[i_] == '\n') ++line_;
        ++i_;
    }
}

void TomlLexer::skip_blanks() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\r') advance();
}

void TomlLexer::skip_comment() {
    if (peek() != '#') return;
    while (!eof() && peek() != '\n') advance();
}

void TomlLexer::skip_space() {
    for (;;) {
        skip_blanks();
        skip_comment();
        if (peek() != '\n') return;
        advance();
    }
}

bool TomlLexer::line_end() {
    skip_blanks();
    skip_comment();
    if (eof()) return true;
    if (peek() != '\n') return false;
    advance();
    return true;
}

std::string_view TomlLexer::bare_key() {
    const std::size_t start = i_;
    while (!eof() && is_bare_key_char(peek())) advance();
    return text_.substr(start, i_ - start);
}

std::optional<TomlLexer::String> TomlLexer::string() {
    const char quote = peek();
    // Two quotes without a third are an empty single-line string.
    if (peek(1) == quote && peek(2) == quote) return multi_line_string(quote);
    return single_line_string();
}

// Only the basic kind ('"') has escapes.
std::optional<TomlLexer::String> TomlLexer::single_line_string() {
    const char quote = peek();
    advance();
    const std::size_t start = i_;
    bool escaped = false;
    while (!eof() && peek() != '\n') {
        if (peek() == quote) {
            const std::string_view content = text_.substr(start, i_ - start);
            advance();
            return String{content, escaped};
        }
        if (quote == '"' && peek() == '\\') {
            escaped = true;
            advance();
            // A backslash cannot carry the string past its line; the advance below would step over
            // the line feed.
            if (eof() || peek() == '\n') break;
        }
        advance();
    }
    return std::nullopt;
}

// Ends at the first run of three or more quotes: up to two more belong to the text
// ('''q'''' is "q'"), so the whole run is taken.
std::optional<TomlLexer::String> TomlLexer::multi_line_string(char quote) {
    advance(3);
    const std::size_t start = i_;
    bool escaped = false;
    while (!eof()) {
        if (quote == '"' && peek() == '\\') {
            escaped = true;
            // Skips the escaped character too, so an escaped quote never joins a run.
            advance(2);
            continue;
        }
        if (peek() != quote) {
            advance();
            continue;
        }
        std::size_t run = 0;
        while (peek() == quote) {
            advance();
            ++run;
        }
        // Only the last three quotes close: for '''q'''' the run is 4, i_ is 8 and the content is
        // bytes 3 and 4.
        if (run >= 3) return String{text_.substr(start, i_ - 3 - start), escaped};
    }
    return std::nullopt;
}

std::string_view TomlLexer::scalar() {
    const std::size_t start = i_;
    for (; !eof(); advance()) {
        const char c = peek();
        if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\n' || (c == '\r' && peek(1) == '\n')) break;
    }
    // Blanks are no line ends, so stepping back over them keeps the line count.
    while (i_ > start && (text_[i_ - 1] == ' ' || text_[i_ - 1] == '\t')) --i_;
    return text_.substr(start, i_ - start);
}

}  // namespace tamsel::base

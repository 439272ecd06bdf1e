#include "tamsel/base/toml.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsel/base/toml_lexer.hpp"

namespace tamsel::base {

namespace {

// Finds the first line where a value sits deeper than the limit, before toml++
// sees the text: toml++ recurses once per level when it builds and frees nested
// tables, so a key of 100,000 dotted parts would exhaust the stack.
//
// Depth counts every key part on the way to a value (the table header's, the
// dotted key's, those of enclosing inline tables) and every array level. The
// scanner reads just enough TOML for that: keys, the four kinds of strings with
// their quote-run rules, comments, arrays and inline tables; any other value is
// skipped up to its delimiter, so the dots of numbers and dates do not count.
// Where the text stops making sense to it, the document is invalid and toml++
// will say why; for the rest of the text it then counts every dot of a line, a
// bound that needs no grammar at all.
class DepthScanner {
public:
    explicit DepthScanner(std::string_view text) : text_(text), lex_(text) {}

    // 0 when no value is nested too deep.
    std::size_t too_deep_line() {
        if (!document() && deep_line_ == 0) return dots_per_line_from(lex_.pos(), lex_.line());
        return deep_line_;
    }

private:
    static constexpr std::size_t MAX_DEPTH = MAX_TOML_KEY_DEPTH + 1;

    bool fits(std::size_t depth) {
        if (depth <= MAX_DEPTH) return true;
        deep_line_ = lex_.line();
        return false;
    }

    // Takes `c` when it is next.
    bool take(char c) {
        if (lex_.peek() != c) return false;
        lex_.advance();
        return true;
    }

    bool document() {
        for (;;) {
            lex_.skip_space();
            if (lex_.eof()) return true;
            if (take('[')) {
                const bool array_of_tables = take('[');
                lex_.skip_blanks();
                const std::size_t parts = key();
                if (parts == 0) return false;
                lex_.skip_blanks();
                if (!take(']') || (array_of_tables && !take(']'))) return false;
                base_ = parts + (array_of_tables ? 1 : 0);
                if (!fits(base_)) return false;
            } else if (!key_value(base_)) {
                return false;
            }
            if (!lex_.line_end()) return false;
        }
    }

    bool key_value(std::size_t depth) {
        const std::size_t parts = key();
        if (parts == 0 || !fits(depth + parts)) return false;
        lex_.skip_blanks();
        if (!take('=')) return false;
        lex_.skip_blanks();
        return value(depth + parts);
    }

    // The number of parts of a dotted key, 0 when there is no key here.
    std::size_t key() {
        std::size_t parts = 0;
        for (;;) {
            const bool quoted = lex_.peek() == '"' || lex_.peek() == '\'';
            if (quoted ? !lex_.single_line_string() : lex_.bare_key().empty()) return 0;
            ++parts;
            lex_.skip_blanks();
            if (!take('.')) return parts;
            lex_.skip_blanks();
        }
    }

    bool value(std::size_t depth) {
        const char c = lex_.peek();
        if (c == '"' || c == '\'') return lex_.string().has_value();
        if (c == '[') return array(depth + 1);
        if (c == '{') return inline_table(depth);
        return !lex_.scalar().empty();
    }

    bool array(std::size_t depth) {
        if (!fits(depth)) return false;
        lex_.advance();
        for (;;) {
            lex_.skip_space();
            if (take(']')) return true;
            if (!value(depth)) return false;
            lex_.skip_space();
            if (take(',')) continue;
            return take(']');
        }
    }

    bool inline_table(std::size_t depth) {
        lex_.advance();
        lex_.skip_space();
        if (take('}')) return true;
        for (;;) {
            if (!key_value(depth)) return false;
            lex_.skip_space();
            if (!take(',')) return take('}');
            lex_.skip_space();
        }
    }

    // The bound without grammar: every dot of a line counts.
    std::size_t dots_per_line_from(std::size_t from, std::size_t line) const {
        std::size_t dots = 0;
        for (std::size_t k = from; k < text_.size(); ++k) {
            if (text_[k] == '\n') {
                ++line;
                dots = 0;
            } else if (text_[k] == '.' && ++dots > MAX_TOML_KEY_DEPTH) {
                return line;
            }
        }
        return 0;
    }

    std::string_view text_;
    TomlLexer lex_;
    std::size_t base_ = 0;  // the depth of the current table header
    std::size_t deep_line_ = 0;
};

}  // namespace

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    if (const std::size_t line = DepthScanner(text).too_deep_line(); line != 0)
        return std::unexpected(
            fmt::format("keys nested more than {} levels deep (line {}, column 1)", MAX_TOML_KEY_DEPTH, line));
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(
            fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column));
    }
}

std::string toml_basic_string(std::string_view text, std::string_view also_escape) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (also_escape.find(ch) != std::string_view::npos) {
            out += fmt::format("\\u{:04X}", c);
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

bool is_bare_toml_key(std::string_view key) { return !key.empty() && std::ranges::all_of(key, is_bare_key_char); }

}  // namespace tamsel::base

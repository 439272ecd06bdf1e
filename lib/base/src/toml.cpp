#include "tamsel/base/toml.hpp"

#include <fmt/format.h>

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
    explicit DepthScanner(std::string_view text) : t_(text) {}

    // 0 when no value is nested too deep.
    std::size_t too_deep_line() {
        if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        if (!document() && deep_line_ == 0) return dots_per_line_from(i_);
        return deep_line_;
    }

private:
    static constexpr std::size_t MAX_DEPTH = MAX_TOML_KEY_DEPTH + 1;

    bool eof() const { return i_ >= t_.size(); }
    char peek(std::size_t ahead = 0) const { return i_ + ahead < t_.size() ? t_[i_ + ahead] : '\0'; }
    bool at(std::string_view s) const { return t_.substr(i_, s.size()) == s; }
    void advance() {
        if (t_[i_] == '\n') ++line_;
        ++i_;
    }

    bool fits(std::size_t depth) {
        if (depth <= MAX_DEPTH) return true;
        deep_line_ = line_;
        return false;
    }

    void skip_blanks() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) advance();
    }
    void skip_comment() {
        if (peek() != '#') return;
        while (!eof() && peek() != '\n') advance();
    }
    // Blanks, comments and line breaks, as between the values of an array.
    void skip_space() {
        for (;;) {
            skip_blanks();
            skip_comment();
            if (eof() || peek() != '\n') return;
            advance();
        }
    }
    bool line_end() {
        skip_blanks();
        skip_comment();
        if (eof()) return true;
        if (peek() != '\n') return false;
        advance();
        return true;
    }

    bool document() {
        for (;;) {
            skip_space();
            if (eof()) return true;
            if (peek() == '[') {
                const bool array_of_tables = peek(1) == '[';
                advance();
                if (array_of_tables) advance();
                skip_blanks();
                const std::size_t parts = key();
                if (parts == 0) return false;
                skip_blanks();
                if (peek() != ']') return false;
                advance();
                if (array_of_tables) {
                    if (peek() != ']') return false;
                    advance();
                }
                base_ = parts + (array_of_tables ? 1 : 0);
                if (!fits(base_)) return false;
            } else if (!key_value(base_)) {
                return false;
            }
            if (!line_end()) return false;
        }
    }

    bool key_value(std::size_t depth) {
        const std::size_t parts = key();
        if (parts == 0 || !fits(depth + parts)) return false;
        skip_blanks();
        if (peek() != '=') return false;
        advance();
        skip_blanks();
        return value(depth + parts);
    }

    // The number of parts of a dotted key, 0 when there is no key here.
    std::size_t key() {
        std::size_t parts = 0;
        for (;;) {
            if (!simple_key()) return 0;
            ++parts;
            skip_blanks();
            if (peek() != '.') return parts;
            advance();
            skip_blanks();
        }
    }

    bool simple_key() {
        if (peek() == '"') return single_line_string('"');
        if (peek() == '\'') return single_line_string('\'');
        const std::size_t start = i_;
        while (!eof()) {
            const char c = peek();
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
                break;
            advance();
        }
        return i_ > start;
    }

    bool value(std::size_t depth) {
        if (at("\"\"\"")) return multi_line_string('"');
        if (at("'''")) return multi_line_string('\'');
        if (peek() == '"') return single_line_string('"');
        if (peek() == '\'') return single_line_string('\'');
        if (peek() == '[') return array(depth + 1);
        if (peek() == '{') return inline_table(depth);
        // Numbers, dates and times (which may hold a blank), booleans: up to the next delimiter.
        const std::size_t start = i_;
        while (!eof()) {
            const char c = peek();
            if (c == ',' || c == ']' || c == '}' || c == '#' || c == '\n') break;
            advance();
        }
        return i_ > start;
    }

    bool array(std::size_t depth) {
        if (!fits(depth)) return false;
        advance();
        for (;;) {
            skip_space();
            if (peek() == ']') break;
            if (!value(depth)) return false;
            skip_space();
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() != ']') return false;
            break;
        }
        advance();
        return true;
    }

    bool inline_table(std::size_t depth) {
        advance();
        skip_space();
        if (peek() == '}') {
            advance();
            return true;
        }
        for (;;) {
            if (!key_value(depth)) return false;
            skip_space();
            if (peek() == ',') {
                advance();
                skip_space();
                continue;
            }
            if (peek() != '}') return false;
            advance();
            return true;
        }
    }

    // A string on one line; only the basic kind ('"') has escapes.
    bool single_line_string(char quote) {
        advance();
        while (!eof() && peek() != '\n') {
            if (peek() == quote) {
                advance();
                return true;
            }
            if (quote == '"' && peek() == '\\') {
                advance();
                if (eof() || peek() == '\n') break;
            }
            advance();
        }
        return false;
    }

    // Ends at the first run of three or more quotes: up to two more belong to the
    // text ('''q'''' is "q'"), so the whole run is taken.
    bool multi_line_string(char quote) {
        for (int k = 0; k < 3; ++k) advance();
        while (!eof()) {
            if (quote == '"' && peek() == '\\') {
                advance();
                if (!eof()) advance();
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
            if (run >= 3) return true;
        }
        return false;
    }

    // The bound without grammar: every dot of a line counts.
    std::size_t dots_per_line_from(std::size_t from) const {
        std::size_t line = line_, dots = 0;
        for (std::size_t k = from; k < t_.size(); ++k) {
            if (t_[k] == '\n') {
                ++line;
                dots = 0;
            } else if (t_[k] == '.' && ++dots > MAX_TOML_KEY_DEPTH) {
                return line;
            }
        }
        return 0;
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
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

bool is_bare_toml_key(std::string_view key) {
    return !key.empty() && key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                               std::string_view::npos;
}

}  // namespace tamsel::base

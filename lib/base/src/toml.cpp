#include "tamsel/base/toml.hpp"

#include <fmt/format.h>

namespace tamsel::base {

namespace {

// The first line whose keys nest deeper than the limit: dots outside strings and
// comments, counted per line (a key or a table header never spans lines).
std::size_t too_deep_line(std::string_view text) {
    enum class In { code, basic, literal, ml_basic, ml_literal, comment } in = In::code;
    std::size_t line = 1, dots = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
        if (c == '\n') {
            ++line;
            dots = 0;
            if (in == In::comment || in == In::basic || in == In::literal) in = In::code;
            continue;
        }
        switch (in) {
            case In::code:
                if (starts("\"\"\"")) {
                    in = In::ml_basic;
                    i += 2;
                } else if (starts("'''")) {
                    in = In::ml_literal;
                    i += 2;
                } else if (c == '"') {
                    in = In::basic;
                } else if (c == '\'') {
                    in = In::literal;
                } else if (c == '#') {
                    in = In::comment;
                } else if (c == '.' && ++dots > MAX_TOML_KEY_DEPTH) {
                    return line;
                }
                break;
            case In::basic:
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    in = In::code;
                break;
            case In::literal:
                if (c == '\'') in = In::code;
                break;
            case In::ml_basic:
                if (c == '\\')
                    ++i;
                else if (starts("\"\"\"")) {
                    in = In::code;
                    i += 2;
                }
                break;
            case In::ml_literal:
                if (starts("'''")) {
                    in = In::code;
                    i += 2;
                }
                break;
            case In::comment: break;
        }
    }
    return 0;
}

}  // namespace

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
    if (const std::size_t line = too_deep_line(text); line != 0)
        return std::unexpected(
            fmt::format("keys nested more than {} levels deep (line {}, column 1)", MAX_TOML_KEY_DEPTH, line));
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(
            fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column));
    }
}

}  // namespace tamsel::base

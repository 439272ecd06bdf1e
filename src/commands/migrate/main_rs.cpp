#include "commands/migrate/main_rs.hpp"

#include <algorithm>
#include <optional>

namespace tamsel::commands::migrate {

namespace {

// A small Rust lexer: just enough of rustc's to tell where a bracket is a bracket. Every token
// that can hold one (strings of each kind, char literals, comments) is skipped whole, with
// rustc's own rules for where each ends, so that a text which compiles is read as rustc reads it.

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The length of the UTF-8 character that starts at `at`; a byte that starts none counts as one,
// so a text that is not UTF-8 still moves on.
std::size_t char_length(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    const std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - at);
}

// The length of the white space character at `at` (rustc's set: Pattern_White_Space), 0 for none.
std::size_t white_space_length(std::string_view s, std::size_t at) {
    if (at >= s.size()) return 0;
    switch (s[at]) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ': return 1;
        default: break;
    }
    const std::string_view rest = s.substr(at);
    if (rest.starts_with("\xC2\x85")) return 2;  // U+0085
    for (const std::string_view w : {"\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        if (rest.starts_with(w)) return 3;  // U+200E, U+200F, U+2028, U+2029
    }
    return 0;
}

// Whether an identifier or a lifetime can start or go on at `at`. Beyond ASCII rustc takes
// XID_Start and XID_Continue; here every character that is not white space counts, which only
// differs on texts that do not compile.
bool starts_identifier(std::string_view s, std::size_t at) {
    if (at >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return white_space_length(s, at) == 0;
}

bool continues_identifier(std::string_view s, std::size_t at) {
    return starts_identifier(s, at) || (at < s.size() && s[at] >= '0' && s[at] <= '9');
}

std::size_t skip_identifier(std::string_view s, std::size_t at) {
    while (continues_identifier(s, at)) at += char_length(s, at);
    return at;
}

char at_or_nul(std::string_view s, std::size_t at) { return at < s.size() ? s[at] : '\0'; }

enum class Doc { none, inner, outer };

struct Comment {
    std::size_t end;  // past the comment; a line comment ends before its line feed
    Doc doc;
};

// Past a block comment whose "/*" is at `at`; Rust's block comments nest.
std::size_t skip_block_comment(std::string_view s, std::size_t at) {
    std::size_t depth = 1;
    for (at += 2; at < s.size();) {
        if (s[at] == '/' && at_or_nul(s, at + 1) == '*') {
            ++depth;
            at += 2;
        } else if (s[at] == '*' && at_or_nul(s, at + 1) == '/') {
            at += 2;
            if (--depth == 0) return at;
        } else {
            ++at;
        }
    }
    return s.size();
}

// The comment that starts at `at`, if one does. `////…`, `/**/` and `/***…` are plain comments.
std::optional<Comment> comment_at(std::string_view s, std::size_t at) {
    if (at_or_nul(s, at) != '/') return std::nullopt;
    const char third = at_or_nul(s, at + 2);
    const char fourth = at_or_nul(s, at + 3);
    if (at_or_nul(s, at + 1) == '/') {
        const Doc doc = third == '!' ? Doc::inner : third == '/' && fourth != '/' ? Doc::outer : Doc::none;
        return Comment{std::min(s.find('\n', at), s.size()), doc};
    }
    if (at_or_nul(s, at + 1) == '*') {
        const Doc doc = third == '!'                                     ? Doc::inner
                        : third == '*' && fourth != '*' && fourth != '/' ? Doc::outer
                                                                         : Doc::none;
        return Comment{skip_block_comment(s, at), doc};
    }
    return std::nullopt;
}

// Past white space and plain comments: what may stand between the `#`, `!` and `[` of an inner
// attribute, or after a shebang's `#!` when it is an attribute after all. A doc comment is a
// token there.
std::size_t skip_trivia(std::string_view s, std::size_t at) {
    while (at < s.size()) {
        if (const std::size_t w = white_space_length(s, at); w != 0) {
            at += w;
        } else if (const auto c = comment_at(s, at); c && c->doc == Doc::none) {
            at = c->end;
        } else {
            break;
        }
    }
    return at;
}

// A literal's suffix (`"x"suffix`, `'a'u8`) belongs to the literal.
std::size_t skip_suffix(std::string_view s, std::size_t at) {
    return starts_identifier(s, at) ? skip_identifier(s, at) : at;
}

// Past a "…" literal whose body starts at `at` (after the quote); `\\` and `\"` are escapes.
std::size_t skip_quoted(std::string_view s, std::size_t at) {
    while (at < s.size()) {
        const char c = s[at++];
        if (c == '"') return skip_suffix(s, at);
        if (c == '\\' && (at_or_nul(s, at) == '\\' || at_or_nul(s, at) == '"')) ++at;
    }
    return s.size();
}

// Past a raw literal whose hashes or quote start at `at` (after the `r`): it ends at the first
// quote followed by as many hashes as it opened with.
std::size_t skip_raw(std::string_view s, std::size_t at) {
    std::size_t hashes = 0;
    while (at_or_nul(s, at) == '#') ++hashes, ++at;
    if (at_or_nul(s, at) != '"') return at;  // not a raw literal: does not compile
    const std::string close = "\"" + std::string(hashes, '#');
    const std::size_t end = s.find(close, at + 1);
    return end == std::string_view::npos ? s.size() : skip_suffix(s, end + close.size());
}

// Past a '…' literal whose body starts at `at` (after the quote). An unclosed one ends, as in
// rustc, before a `/` or at a line end, not at the end of the text.
std::size_t skip_single_quoted(std::string_view s, std::size_t at) {
    if (at < s.size() && s[at] != '\\') {
        const std::size_t second = at + char_length(s, at);
        if (at_or_nul(s, second) == '\'') return skip_suffix(s, second + 1);
    }
    while (at < s.size()) {
        const char c = s[at];
        if (c == '\'') return skip_suffix(s, at + 1);
        if (c == '/' || (c == '\n' && at_or_nul(s, at + 1) != '\'')) return at;
        at += c == '\\' && at + 1 < s.size() ? 1 + char_length(s, at + 1) : char_length(s, at);
    }
    return s.size();
}

// Past what starts with the quote at `at`: a char literal ('x', '\'', ']') or a lifetime or label
// ('a, 'static), told apart by rustc's rule: a lifetime's name is not followed by a quote.
std::size_t skip_lifetime_or_char(std::string_view s, std::size_t at) {
    const std::size_t first = at + 1;
    const bool next_is_quote = first < s.size() && at_or_nul(s, first + char_length(s, first)) == '\'';
    const bool can_be_lifetime =
        !next_is_quote && first < s.size() && (starts_identifier(s, first) || (s[first] >= '0' && s[first] <= '9'));
    if (!can_be_lifetime) return skip_single_quoted(s, first);
    const std::size_t end = skip_identifier(s, first + char_length(s, first));
    return at_or_nul(s, end) == '\'' ? skip_suffix(s, end + 1) : end;
}

// Past the identifier, raw identifier or prefixed literal (r"…", br#"…"#, b'x', c"…", cr"…")
// that starts at `at`.
std::size_t skip_word(std::string_view s, std::size_t at) {
    const char c = s[at];
    const char next = at_or_nul(s, at + 1);
    const char after = at_or_nul(s, at + 2);
    const auto raw_opens = [&](char second) { return second == '"' || second == '#'; };
    if (c == 'r' && next == '#' && starts_identifier(s, at + 2)) return skip_identifier(s, at + 2);  // r#name
    if (c == 'r' && raw_opens(next)) return skip_raw(s, at + 1);
    if ((c == 'b' || c == 'c') && next == '"') return skip_quoted(s, at + 2);
    if ((c == 'b' || c == 'c') && next == 'r' && raw_opens(after)) return skip_raw(s, at + 2);
    if (c == 'b' && next == '\'') return skip_single_quoted(s, at + 2);
    return skip_identifier(s, at);
}

// Past the delimited token tree whose opening bracket is at `at`; the text's end when it is
// never closed.
std::size_t skip_delimited(std::string_view s, std::size_t at) {
    std::size_t depth = 0;
    while (at < s.size()) {
        const char c = s[at];
        if (const std::size_t w = white_space_length(s, at); w != 0) {
            at += w;
        } else if (const auto comment = comment_at(s, at)) {
            at = comment->end;
        } else if (c == '"') {
            at = skip_quoted(s, at + 1);
        } else if (c == '\'') {
            at = skip_lifetime_or_char(s, at);
        } else if (starts_identifier(s, at)) {
            at = skip_word(s, at);
        } else if (c >= '0' && c <= '9') {
            at = skip_identifier(s, at);  // a number and its suffix, as far as brackets care
        } else {
            ++at;
            if (c == '[' || c == '(' || c == '{') ++depth;
            if ((c == ']' || c == ')' || c == '}') && --depth == 0) return at;
        }
    }
    return s.size();
}

// Past the inner attribute that starts at `at` (`#![…]`, with white space or plain comments
// allowed around the `!`), or nullopt when none starts there.
std::optional<std::size_t> past_inner_attribute(std::string_view s, std::size_t at) {
    if (at_or_nul(s, at) != '#') return std::nullopt;
    const std::size_t bang = skip_trivia(s, at + 1);
    if (at_or_nul(s, bang) != '!') return std::nullopt;
    const std::size_t open = skip_trivia(s, bang + 1);
    if (at_or_nul(s, open) != '[') return std::nullopt;
    return skip_delimited(s, open);
}

// The end of the line that `at` is on, before its line feed.
std::size_t line_end(std::string_view s, std::size_t at) { return std::min(s.find('\n', at), s.size()); }

// Whether the lines end in CRLF where a line goes in at `at`: as the line before it ends, or
// the line it is on, or else the last line end before it.
bool crlf_at(std::string_view s, std::size_t at) {
    if (at > 0 && s[at - 1] == '\n') return at >= 2 && s[at - 2] == '\r';
    std::size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos && at > 0) nl = s.rfind('\n', at - 1);
    return nl != std::string_view::npos && nl > 0 && s[nl - 1] == '\r';
}

}  // namespace

std::size_t module_insertion_point(std::string_view s) {
    const std::size_t start = s.starts_with(BOM) ? BOM.size() : 0;
    std::size_t at = start;
    // Where the last thing that must come first ends.
    std::optional<std::size_t> end;
    // rustc's rule: `#!` at the very start is a shebang unless the next token is `[`.
    if (s.substr(at, 2) == "#!" && at_or_nul(s, skip_trivia(s, at + 2)) != '[') end = at = line_end(s, at);
    while (at < s.size()) {
        if (const std::size_t w = white_space_length(s, at); w != 0) {
            at += w;
        } else if (const auto comment = comment_at(s, at)) {
            if (comment->doc == Doc::outer) break;  // it documents the first item
            at = comment->end;
            if (comment->doc == Doc::inner) end = at;
        } else if (const auto attribute = past_inner_attribute(s, at)) {
            end = at = *attribute;
        } else {
            break;
        }
    }
    if (!end) return start;
    // The declaration gets a line of its own when only blanks and plain comments follow on the
    // line; otherwise it goes in right there, or it would land inside what follows (`fn main() {`).
    std::size_t after = *end;
    while (after < s.size()) {
        if (s[after] == ' ' || s[after] == '\t' || s[after] == '\r') {
            ++after;
        } else if (const auto comment = comment_at(s, after);
                   comment && comment->doc == Doc::none &&
                   s.substr(after, comment->end - after).find('\n') == std::string_view::npos) {
            after = comment->end;
        } else {
            break;
        }
    }
    if (after == s.size()) return s.size();
    return s[after] == '\n' ? after + 1 : *end;
}

std::string insert_module_line(std::string_view text, std::string_view line) {
    const std::size_t at = module_insertion_point(text);
    const std::string_view eol = crlf_at(text, at) ? "\r\n" : "\n";
    const bool line_start = at == (text.starts_with(BOM) ? BOM.size() : 0) || text[at - 1] == '\n';
    std::string out(text.substr(0, at));
    if (!line_start) out += eol;  // after a token on the same line, or a last line without a line end
    out += line;
    if (line_start || at == text.size()) out += eol;
    out += text.substr(at);
    return out;
}

}  // namespace tamsel::commands::migrate

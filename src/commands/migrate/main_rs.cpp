#include "commands/migrate/main_rs.hpp"

#include <algorithm>

namespace tamsel::commands::migrate {

namespace {

// Past a block comment that starts at `at` ("/*"); Rust's block comments nest.
std::size_t skip_block_comment(std::string_view s, std::size_t at) {
    std::size_t depth = 0;
    while (at < s.size()) {
        if (s.substr(at, 2) == "/*") {
            ++depth;
            at += 2;
        } else if (s.substr(at, 2) == "*/") {
            at += 2;
            if (--depth == 0) return at;
        } else {
            ++at;
        }
    }
    return s.size();
}

// Past a string literal that starts at `at`: "…" with escapes, or r"…", r#"…"#.
std::size_t skip_string(std::string_view s, std::size_t at) {
    if (s[at] == 'r') {
        std::size_t hashes = 0;
        ++at;
        while (at < s.size() && s[at] == '#') ++hashes, ++at;
        const std::string close = "\"" + std::string(hashes, '#');
        const std::size_t end = s.find(close, at + 1);
        return end == std::string_view::npos ? s.size() : end + close.size();
    }
    for (++at; at < s.size(); ++at) {
        if (s[at] == '\\') {
            ++at;
        } else if (s[at] == '"') {
            return at + 1;
        }
    }
    return s.size();
}

// Past a line comment (to its line end) or block comment that starts at `at`; `at` itself
// when none starts there.
std::size_t past_comment(std::string_view s, std::size_t at) {
    if (s.substr(at, 2) == "//") return std::min(s.find('\n', at), s.size());
    if (s.substr(at, 2) == "/*") return skip_block_comment(s, at);
    return at;
}

// Past an inner attribute that starts at `at` ("#!["): brackets balanced, strings skipped.
std::size_t skip_attribute(std::string_view s, std::size_t at) {
    std::size_t depth = 0;
    for (at += 2; at < s.size();) {
        const char c = s[at];
        if (c == '"' || (c == 'r' && at + 1 < s.size() && (s[at + 1] == '"' || s[at + 1] == '#'))) {
            at = skip_string(s, at);
        } else if (const std::size_t past = past_comment(s, at); past != at) {
            at = past;
        } else {
            if (c == '[') ++depth;
            if (c == ']' && --depth == 0) return at + 1;
            ++at;
        }
    }
    return s.size();
}

// Where the next token starts: past blanks, line ends and comments.
std::size_t next_token(std::string_view s, std::size_t at) {
    while (at < s.size()) {
        const char c = s[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at;
        } else if (const std::size_t past = past_comment(s, at); past != at) {
            at = past;
        } else {
            break;
        }
    }
    return at;
}

// "#!" opens an inner attribute when the next token is "[" (rustc's rule: "#! [x]" and
// "#!\n[x]" are attributes too); otherwise, at the very start, it is a shebang.
bool opens_inner_attribute(std::string_view s, std::size_t at) {
    if (s.substr(at, 2) != "#!") return false;
    const std::size_t next = next_token(s, at + 2);
    return next < s.size() && s[next] == '[';
}

// The start of the line after `at`, or the text's end.
std::size_t next_line(std::string_view s, std::size_t at) {
    const std::size_t nl = s.find('\n', at);
    return nl == std::string_view::npos ? s.size() : nl + 1;
}

}  // namespace

std::size_t module_insertion_point(std::string_view s) {
    std::size_t at = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t insert = at;
    if (s.substr(at, 2) == "#!" && !opens_inner_attribute(s, at)) insert = at = next_line(s, at);  // a shebang
    // Inner doc comments and attributes move the insertion point; blanks and other comments do not.
    while (at < s.size()) {
        if (s.substr(at, 3) == "//!") {
            insert = at = next_line(s, at);
        } else if (s.substr(at, 3) == "/*!") {
            insert = at = next_line(s, skip_block_comment(s, at));
        } else if (opens_inner_attribute(s, at)) {
            insert = at = next_line(s, skip_attribute(s, at));
        } else if (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r') {
            ++at;
        } else if (const std::size_t past = past_comment(s, at); past != at) {
            at = past;  // one comment at a time: an inner doc comment may follow it
        } else {
            break;
        }
    }
    return insert;
}

std::string insert_module_line(std::string_view text, std::string_view line) {
    const std::size_t at = module_insertion_point(text);
    const bool crlf = at >= 2 && text[at - 1] == '\n' && text[at - 2] == '\r';
    std::string out(text.substr(0, at));
    const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (at == text.size() && at > bom && out.back() != '\n') out += '\n';  // the last line had no line end
    out += line;
    out += crlf ? "\r\n" : "\n";
    out += text.substr(at);
    return out;
}

}  // namespace tamsel::commands::migrate

/*
 * Appends one entry to the members of [workspace] and returns the new manifest text, leaving the
 * bytes around it alone where it can. The toml++ parse comes first: it settles the error cases and
 * supplies the table the result must equal. Scanner then walks the same text for byte offsets,
 * which append_to_array or a new line under the header uses for the edit. The edited text is
 * parsed again and compared with the expected table; if no edit was possible or the two differ,
 * write_pretty_toml writes the expected table instead.
 */
#include "tamsel/scaffold/members.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tamsel/base/toml.hpp"
#include "tamsel/base/toml_lexer.hpp"
#include "tamsel/scaffold/pretty_toml.hpp"

namespace tamsel::scaffold {
namespace {

// Where things are in the text of a document that toml++ has already accepted, so
// the scanner can be lenient: it only has to find statements, keys and the extent
// of values, never to judge them.
struct ArrayShape {
    // Both are byte offsets into the scanned text; `close` stays 0 when the scan stops before the
    // closing bracket.
    std::size_t open = 0;   // the "["
    std::size_t close = 0;  // the "]"
    // The range is half-open. In `["a", "b"]` with the bracket at 0, the first element runs from 1
    // to 4 with its comma at 4, and the second from 6 to 9 with no comma.
    struct Element {
        std::size_t begin, end;
        std::optional<std::size_t> comma;
    };
    std::vector<Element> elements;
};

// members_elsewhere rules out both kinds of edit in place, workspace_elsewhere only the insertion
// of a new members line; the caller then rewrites the table.
struct Findings {
    std::optional<std::size_t> workspace_header_end;  // just after the [workspace] header line
    std::optional<ArrayShape> members;                // members = [...] inside [workspace]
    bool members_elsewhere = false;                   // members given some other way
    bool workspace_elsewhere = false;                 // workspace.x = … or workspace = {…} at the root
};

// Makes one pass, driven by the position inside lex_. key and value start where the lexer stands
// and leave it behind what they read, so the calls in scan must follow the order of the text.
class Scanner {
public:
    explicit Scanner(std::string_view s) : lex_(s) {}

    Findings scan() {
        Findings f;
        // The header path in force, empty while the root's own keys are read.
        // `[workspace.package]` gives two parts, so its keys are not taken for those of
        // [workspace].
        std::vector<std::string> table;
        bool array_table = false;
        while (true) {
            lex_.skip_space();
            if (lex_.eof()) break;
            if (lex_.peek() == '[') {
                array_table = lex_.peek(1) == '[';
                lex_.advance(array_table ? 2 : 1);
                lex_.skip_blanks();
                table = key();
                lex_.skip_blanks();
                lex_.advance(array_table ? 2 : 1);
                if (!array_table && table == std::vector<std::string>{"workspace"}) {
                    // Skips the rest of the header's line, so that a comment behind the bracket
                    // stays there and an inserted key starts on the next line.
                    f.workspace_header_end = line_end_after();
                }
                continue;
            }
            const std::vector<std::string> k = key();
            lex_.skip_blanks();
            lex_.advance();  // "="
            lex_.skip_blanks();
            const bool in_workspace = !array_table && table == std::vector<std::string>{"workspace"};
            if (table.empty() && !k.empty() && k.front() == "workspace") f.workspace_elsewhere = true;
            if (in_workspace && !k.empty() && k.front() == "members") {
                if (k.size() == 1 && lex_.peek() == '[' && !f.members) {
                    ArrayShape shape;
                    value(&shape);
                    f.members = shape;
                    continue;
                }
                f.members_elsewhere = true;
            }
            value(nullptr);
        }
        return f;
    }

private:
    // The position just after the line end that closes the current line (or the text's end).
    std::size_t line_end_after() {
        while (!lex_.eof() && lex_.peek() != '\n') lex_.advance();
        lex_.advance();
        return lex_.pos();
    }

    std::vector<std::string> key() {
        std::vector<std::string> parts;
        while (!lex_.eof()) {
            lex_.skip_blanks();
            if (lex_.eof()) break;
            if (lex_.peek() == '"' || lex_.peek() == '\'') {
                // An escaped name compares equal to nothing: enough for the names compared here.
                const auto name = lex_.single_line_string();
                parts.push_back(name && !name->escaped ? std::string(name->content) : "\x01");
            } else {
                parts.emplace_back(lex_.bare_key());
            }
            lex_.skip_blanks();
            if (lex_.peek() != '.') break;
            lex_.advance();
        }
        return parts;
    }

    // Steps over one value, calling itself for nested ones. Elements are read with nullptr so that
    // an inner array cannot overwrite the offsets of the outer one. Strings are consumed whole, so
    // a "]" or "," inside quotes is not taken for structure.
    void value(ArrayShape* shape) {
        if (lex_.eof()) return;
        const char c = lex_.peek();
        if (c == '"' || c == '\'') {
            lex_.string();
        } else if (c == '[') {
            if (shape != nullptr) shape->open = lex_.pos();
            lex_.advance();
            while (true) {
                lex_.skip_space();
                if (lex_.eof()) return;
                if (lex_.peek() == ']') break;
                ArrayShape::Element e{lex_.pos(), 0, std::nullopt};
                value(nullptr);
                // Taken before the space is skipped, so that a comma inserted at `end` sits
                // directly behind the value.
                e.end = lex_.pos();
                lex_.skip_space();
                if (lex_.peek() == ',') {
                    e.comma = lex_.pos();
                    lex_.advance();
                } else if (e.end == e.begin) {
                    return;  // a value this reading does not know: stop rather than go round
                }
                if (shape != nullptr) shape->elements.push_back(e);
            }
            if (shape != nullptr) shape->close = lex_.pos();
            lex_.advance();
        } else if (c == '{') {
            lex_.advance();
            while (true) {
                lex_.skip_space();
                if (lex_.eof()) return;
                if (lex_.peek() == '}') break;
                if (lex_.peek() == ',') {
                    lex_.advance();
                    continue;
                }
                key();
                lex_.skip_blanks();
                lex_.advance();  // "="
                lex_.skip_blanks();
                value(nullptr);
            }
            lex_.advance();
        } else {
            lex_.scalar();
        }
    }

    base::TomlLexer lex_;
};

// Writes a TOML basic string: crates\x becomes "crates\\x". Only quotes and backslashes are
// escaped; an entry holding a line break gives text that does not parse, and add_workspace_member
// then falls back to the rewrite.
std::string quoted(std::string_view entry) {
    std::string out = "\"";
    for (const char c : entry) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string_view indent_of_line(std::string_view text, std::size_t pos) {
    std::size_t start = text.rfind('\n', pos);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t end = start;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    return text.substr(start, end - start);
}

std::string append_to_array(std::string_view text, const ArrayShape& a, std::string_view entry) {
    std::string out(text);
    const std::string item = quoted(entry);
    const bool multi_line = text.substr(a.open, a.close - a.open).find('\n') != std::string_view::npos;
    if (a.elements.empty()) {
        if (!multi_line) return out.insert(a.close, item);
        // The new line goes in right behind the "[", and the line end already in the array closes
        // it.
        return out.insert(a.open + 1, "\n    " + item + ",");
    }
    const ArrayShape::Element& last = a.elements.back();
    const std::size_t after = last.comma ? *last.comma + 1 : last.end;
    // The rest of the last element's line: up to its line end if the array goes on past it.
    const std::size_t newline = text.find('\n', after);
    // True only if the array goes on below its last element's line. Where a multi-line array ends
    // in `"b"]`, the next newline lies behind the bracket, so the entry joins that line instead.
    if (multi_line && newline != std::string_view::npos && newline < a.close) {
        const std::string indent(indent_of_line(text, last.begin));
        const bool crlf = newline > 0 && text[newline - 1] == '\r';
        // Inserting before the existing line end lets that one close the new entry, and a comment
        // behind the last element keeps its place. The new entry ends in a comma only if the old
        // last one did.
        out.insert(crlf ? newline - 1 : newline, (crlf ? "\r\n" : "\n") + indent + item + (last.comma ? "," : ""));
        // This earlier offset is handled second: a comma inserted here first would shift the
        // newline position by one.
        if (!last.comma) out.insert(last.end, ",");
        return out;
    }
    // `["a",]` becomes `["a", "b"]`: the trailing comma turns into the separator.
    if (last.comma) return out.insert(*last.comma + 1, " " + item);
    return out.insert(last.end, ", " + item);
}

// Listed means the same string: "./crates/x" is another entry, which cargo accepts beside "crates/x".
bool lists(const toml::array& members, std::string_view entry) {
    // Parsed values are compared, so 'a' and "a" are the same entry; elements that are not strings
    // are passed over.
    return std::any_of(members.begin(), members.end(), [&](const toml::node& e) {
        const auto* s = e.as_string();
        return s != nullptr && s->get() == entry;
    });
}

}  // namespace

std::expected<MemberEdit, MemberError> add_workspace_member(std::string_view manifest, std::string_view entry) {
    auto parsed = base::parse_toml(manifest);
    if (!parsed) return std::unexpected(MemberError{MemberError::Kind::not_toml, parsed.error()});
    // Also null when the key exists but is not a table, so `workspace = 1` is reported as
    // no_workspace too.
    toml::table* workspace = parsed->get_as<toml::table>("workspace");
    if (workspace == nullptr) return std::unexpected(MemberError{MemberError::Kind::no_workspace, {}});
    const toml::node* members = workspace->get("members");
    if (members != nullptr && !members->is_array()) {
        return std::unexpected(MemberError{MemberError::Kind::members_not_array, {}});
    }
    if (members != nullptr && lists(*members->as_array(), entry))
        return MemberEdit{MemberEdit::Outcome::already_listed, {}};

    // The result as data, built on a copy. The entry goes last, where append_to_array puts it,
    // because arrays compare in order. The same table feeds the rewrite.
    toml::table expected = *parsed;
    toml::table& expected_workspace = *expected.get_as<toml::table>("workspace");
    if (expected_workspace.get("members") == nullptr) expected_workspace.insert("members", toml::array{});
    expected_workspace.get_as<toml::array>("members")->push_back(std::string(entry));

    const Findings found = Scanner(manifest).scan();
    std::optional<std::string> edited;
    if (members != nullptr && found.members && !found.members_elsewhere) {
        edited = append_to_array(manifest, *found.members, entry);
    } else if (members == nullptr && found.workspace_header_end && !found.workspace_elsewhere &&
               !found.members_elsewhere) {
        std::string text(manifest);
        // Directly below the header a new key surely belongs to [workspace]; further down, another
        // header may already have changed the table.
        std::size_t at = *found.workspace_header_end;
        const bool crlf = at >= 2 && text[at - 1] == '\n' && text[at - 2] == '\r';
        std::string line = "members = [" + quoted(entry) + "]" + (crlf ? "\r\n" : "\n");
        // A manifest of just `[workspace]` with no line end gives at = 11 and text[10] = "]", so
        // the new line needs a break in front. Testing for 0 first keeps at - 1 in range.
        if (at == 0 || text[at - 1] != '\n') line.insert(0, "\n");
        edited = text.insert(at, line);
    }
    // The edit stands only if it reads back as exactly the old data plus the entry.
    if (edited) {
        auto check = base::parse_toml(*edited);
        if (check && *check == expected) return MemberEdit{MemberEdit::Outcome::edited, std::move(*edited)};
    }
    // `workspace = { members = ["a"] }` ends here without an edit being tried: the members parse,
    // but the scan records no array under a [workspace] header.
    return MemberEdit{MemberEdit::Outcome::rewritten, write_pretty_toml(expected)};
}

}  // namespace tamsel::scaffold

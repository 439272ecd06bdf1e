#include "tamsel/scaffold/members.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "tamsel/base/toml.hpp"
#include "tamsel/scaffold/pretty_toml.hpp"

namespace tamsel::scaffold {
namespace {

// Where things are in the text of a document that toml++ has already accepted, so
// the scanner can be lenient: it only has to find statements, keys and the extent
// of values, never to judge them.
struct ArrayShape {
    std::size_t open = 0;   // the "["
    std::size_t close = 0;  // the "]"
    struct Element {
        std::size_t begin, end;
        std::optional<std::size_t> comma;
    };
    std::vector<Element> elements;
};

struct Findings {
    std::optional<std::size_t> workspace_header_end;  // just after the [workspace] header line
    std::optional<ArrayShape> members;                // members = [...] inside [workspace]
    bool members_elsewhere = false;                   // members given some other way
    bool workspace_elsewhere = false;                 // workspace.x = … or workspace = {…} at the root
};

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    Findings scan() {
        Findings f;
        if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte order mark before the first statement
        std::vector<std::string> table;
        bool array_table = false;
        while (true) {
            skip_blank(true);
            if (i_ >= s_.size()) break;
            if (s_[i_] == '[') {
                array_table = i_ + 1 < s_.size() && s_[i_ + 1] == '[';
                i_ += array_table ? 2 : 1;
                skip_blank(false);
                table = key();
                skip_blank(false);
                i_ += array_table ? 2 : 1;
                if (!array_table && table == std::vector<std::string>{"workspace"}) {
                    skip_blank(false);
                    f.workspace_header_end = line_end_after();
                }
                continue;
            }
            const std::vector<std::string> k = key();
            skip_blank(false);
            ++i_;  // "="
            skip_blank(false);
            const bool in_workspace = !array_table && table == std::vector<std::string>{"workspace"};
            if (table.empty() && !k.empty() && k.front() == "workspace") f.workspace_elsewhere = true;
            if (in_workspace && !k.empty() && k.front() == "members") {
                if (k.size() == 1 && i_ < s_.size() && s_[i_] == '[' && !f.members) {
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
    // Spaces and tabs, comments, and (when asked) line ends.
    void skip_blank(bool newlines) {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || (newlines && (c == '\n' || c == '\r'))) {
                ++i_;
            } else if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else {
                break;
            }
        }
    }

    // The position just after the line end that closes the current line (or the text's end).
    std::size_t line_end_after() {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        if (i_ < s_.size()) ++i_;
        return i_;
    }

    // Skips a string of any of the four kinds; returns its content when it holds no
    // escape (enough for the key names this scanner compares).
    std::optional<std::string> string() {
        const char q = s_[i_];
        const bool multi = s_.substr(i_, 3) == std::string(3, q);
        const std::size_t start = i_ + (multi ? 3 : 1);
        i_ = start;
        bool escaped = false;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (q == '"' && c == '\\') {
                escaped = true;
                i_ += 2;
                continue;
            }
            if (c == q && (!multi || s_.substr(i_, 3) == std::string(3, q))) {
                std::size_t end = i_;
                if (multi) {
                    // Up to two more quotes belong to the content.
                    i_ += 3;
                    while (i_ < s_.size() && s_[i_] == q && i_ - end < 5) ++i_;
                    end = i_ - 3;
                } else {
                    ++i_;
                }
                if (escaped) return std::nullopt;
                return std::string(s_.substr(start, end - start));
            }
            ++i_;
        }
        return std::nullopt;
    }

    std::vector<std::string> key() {
        std::vector<std::string> parts;
        while (i_ < s_.size()) {
            skip_blank(false);
            if (i_ >= s_.size()) break;
            if (s_[i_] == '"' || s_[i_] == '\'') {
                parts.push_back(string().value_or("\x01"));  // escaped: compares equal to nothing
            } else {
                const std::size_t start = i_;
                while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) != 0 || s_[i_] == '_' ||
                                          s_[i_] == '-')) {
                    ++i_;
                }
                parts.emplace_back(s_.substr(start, i_ - start));
            }
            skip_blank(false);
            if (i_ < s_.size() && s_[i_] == '.') {
                ++i_;
                continue;
            }
            break;
        }
        return parts;
    }

    void value(ArrayShape* shape) {
        if (i_ >= s_.size()) return;
        const char c = s_[i_];
        if (c == '"' || c == '\'') {
            string();
        } else if (c == '[') {
            if (shape != nullptr) shape->open = i_;
            ++i_;
            while (true) {
                skip_blank(true);
                if (i_ >= s_.size()) return;
                if (s_[i_] == ']') break;
                ArrayShape::Element e{i_, 0, std::nullopt};
                value(nullptr);
                e.end = i_;
                skip_blank(true);
                if (i_ < s_.size() && s_[i_] == ',') {
                    e.comma = i_;
                    ++i_;
                }
                if (shape != nullptr) shape->elements.push_back(e);
            }
            if (shape != nullptr) shape->close = i_;
            ++i_;
        } else if (c == '{') {
            ++i_;
            while (true) {
                skip_blank(true);
                if (i_ >= s_.size()) return;
                if (s_[i_] == '}') break;
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                key();
                skip_blank(false);
                ++i_;  // "="
                skip_blank(false);
                value(nullptr);
            }
            ++i_;
        } else {
            // Numbers, booleans, dates (which may hold a blank): up to what ends a value.
            const std::size_t start = i_;
            while (i_ < s_.size() && std::string_view(",]}\n#\r").find(s_[i_]) == std::string_view::npos) ++i_;
            while (i_ > start && (s_[i_ - 1] == ' ' || s_[i_ - 1] == '\t')) --i_;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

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
        return out.insert(a.open + 1, "\n    " + item + ",");
    }
    const ArrayShape::Element& last = a.elements.back();
    const std::size_t after = last.comma ? *last.comma + 1 : last.end;
    // The rest of the last element's line: up to its line end if the array goes on past it.
    const std::size_t newline = text.find('\n', after);
    if (multi_line && newline != std::string_view::npos && newline < a.close) {
        const std::string indent(indent_of_line(text, last.begin));
        const bool crlf = newline > 0 && text[newline - 1] == '\r';
        out.insert(crlf ? newline - 1 : newline, (crlf ? "\r\n" : "\n") + indent + item + (last.comma ? "," : ""));
        if (!last.comma) out.insert(last.end, ",");
        return out;
    }
    if (last.comma) return out.insert(*last.comma + 1, " " + item);
    return out.insert(last.end, ", " + item);
}

// Cargo reads "./crates/x" and "crates/x/" as the folder "crates/x": so does the check.
std::string member_folder(std::string_view entry) {
    return std::filesystem::path(entry).lexically_normal().generic_string();
}

bool lists(const toml::array& members, std::string_view entry) {
    const std::string folder = member_folder(entry);
    for (const toml::node& e : members) {
        if (const auto* s = e.as_string(); s != nullptr) {
            std::string listed = member_folder(s->get());
            if (!listed.empty() && listed.back() == '/') listed.pop_back();
            if (listed == folder) return true;
        }
    }
    return false;
}

}  // namespace

std::expected<MemberEdit, MemberError> add_workspace_member(std::string_view manifest, std::string_view entry) {
    auto parsed = base::parse_toml(manifest);
    if (!parsed) return std::unexpected(MemberError{MemberError::Kind::not_toml, parsed.error()});
    toml::table* workspace = parsed->get_as<toml::table>("workspace");
    if (workspace == nullptr) return std::unexpected(MemberError{MemberError::Kind::no_workspace, {}});
    const toml::node* members = workspace->get("members");
    if (members != nullptr && !members->is_array()) {
        return std::unexpected(MemberError{MemberError::Kind::members_not_array, {}});
    }
    if (members != nullptr && lists(*members->as_array(), entry)) return MemberEdit{MemberEdit::Outcome::already_listed, {}};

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
        std::size_t at = *found.workspace_header_end;
        const bool crlf = at >= 2 && text[at - 1] == '\n' && text[at - 2] == '\r';
        std::string line = "members = [" + quoted(entry) + "]" + (crlf ? "\r\n" : "\n");
        if (at == 0 || text[at - 1] != '\n') line.insert(0, "\n");
        edited = text.insert(at, line);
    }
    // The edit stands only if it reads back as exactly the old data plus the entry.
    if (edited) {
        auto check = base::parse_toml(*edited);
        if (check && *check == expected) return MemberEdit{MemberEdit::Outcome::edited, std::move(*edited)};
    }
    return MemberEdit{MemberEdit::Outcome::rewritten, write_pretty_toml(expected)};
}

}  // namespace tamsel::scaffold

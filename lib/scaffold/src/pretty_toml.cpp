/*
 * Writes a toml++ table as text, with longer arrays spread over lines and a blank line between
 * sections. write_sections walks the tables and collects one text block per section, and
 * write_pretty_toml joins the blocks. Plain values pass through value_text, which decides on line
 * breaks, to inline_value, which puts whatever is nested on one line.
 */
#include "tamsel/scaffold/pretty_toml.hpp"

#include <cmath>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "tamsel/base/toml.hpp"

namespace tamsel::scaffold {
namespace {

std::string quote(std::string_view s) { return base::toml_basic_string(s); }

std::string key_text(std::string_view key) { return base::is_bare_toml_key(key) ? std::string(key) : quote(key); }

std::string float_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    // A whole number such as 3.0 can be formatted as "3", which TOML would read back as an
    // integer, so it becomes "3.0"; "1e+20" is already a float.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// An empty array counts as a plain value and is written as `[]`; with no element to give it a
// header, its key would otherwise vanish.
bool is_array_of_tables(const toml::node& node) {
    const toml::array* a = node.as_array();
    return a != nullptr && !a->empty() && a->is_array_of_tables();
}

std::string inline_value(const toml::node& node);

// Reached for tables inside arrays that do not consist of tables alone; direct sub-tables get
// sections instead.
std::string inline_table(const toml::table& t) {
    if (t.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (const auto& [k, v] : t) {
        if (!first) out += ", ";
        first = false;
        out += key_text(k.str()) + " = " + inline_value(v);
    }
    return out + " }";
}

std::string inline_value(const toml::node& node) {
    if (const auto* s = node.as_string()) return quote(s->get());
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) return float_text(f->get());
    if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (const auto* t = node.as_table()) return inline_table(*t);
    if (const auto* a = node.as_array()) {
        std::string out = "[";
        bool first = true;
        for (const toml::node& e : *a) {
            if (!first) out += ", ";
            first = false;
            out += inline_value(e);
        }
        return out + "]";
    }
    // Dates and times: toml++ prints them in TOML's own form.
    std::ostringstream os;
    node.visit([&](const auto& v) { os << v; });
    return os.str();
}

// An array as the value of a key: one line for none or one element, else one per line.
std::string value_text(const toml::node& node) {
    const toml::array* a = node.as_array();
    if (a == nullptr || a->size() < 2) return inline_value(node);
    std::string out = "[\n";
    for (const toml::node& e : *a) out += "    " + inline_value(e) + ",\n";
    return out + "]";
}

// `path` is the dotted header text with its keys already quoted where needed, and is empty for the
// root.
void write_sections(const toml::table& table, const std::string& path, bool is_root, bool array_element,
                    std::vector<std::string>& blocks) {
    std::string lines;
    bool has_subtables = false;
    for (const auto& [k, v] : table) {
        // Sub-tables wait for the second loop, because a plain key written after their header
        // would belong to them.
        if (v.is_table() || is_array_of_tables(v)) {
            has_subtables = true;
            continue;
        }
        lines += key_text(k.str()) + " = " + value_text(v) + "\n";
    }
    // Even an empty element needs its header, since each `[[path]]` is what adds one element.
    if (array_element) {
        blocks.push_back("[[" + path + "]]\n" + lines);
    } else if (is_root) {
        if (!lines.empty()) blocks.push_back(lines);
    } else if (!lines.empty() || !has_subtables) {
        // A table holding only sub-tables gets no header, as `[a.b]` implies `a`; an empty table
        // keeps its own or it would be lost.
        blocks.push_back("[" + path + "]\n" + lines);
    }
    for (const auto& [k, v] : table) {
        const std::string sub = is_root ? key_text(k.str()) : path + "." + key_text(k.str());
        if (const toml::table* t = v.as_table()) {
            write_sections(*t, sub, false, false, blocks);
        } else if (is_array_of_tables(v)) {
            // Each element's own sub-tables follow it directly, because `[a.b]` attaches to the
            // latest `[[a]]`.
            for (const toml::node& e : *v.as_array()) write_sections(*e.as_table(), sub, false, true, blocks);
        }
    }
}

}  // namespace

std::string write_pretty_toml(const toml::table& table) {
    std::vector<std::string> blocks;
    write_sections(table, "", true, false, blocks);
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Blocks already end in a newline, so one more makes the blank line.
        if (i > 0) out += "\n";
        out += blocks[i];
    }
    return out;
}

}  // namespace tamsel::scaffold

#include "tamsel/scaffold/names.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tamsel/base/utf8.hpp"

namespace tamsel::scaffold {
namespace {

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The full upper-case mapping of one code point, which may be several ("ß" -> "SS").
std::string upper_of(UChar32 c) {
    icu::UnicodeString one(c);
    return to_utf8(one.toUpper(icu::Locale::getRoot()));
}

// The first character upper-cased, the rest unchanged. A "-" or "_" cannot stand in
// a Rust type name (and "_" trips the camel-case lint), so each is dropped and the
// character after it upper-cased the same way: "my-corvel" and "my_corvel" give
// "MyCorvel", while "myCorvel" keeps every later capital.
std::string type_prefix_of(const icu::UnicodeString& name) {
    std::string out;
    bool at_word_start = true;
    for (int32_t i = 0; i < name.length();) {
        const UChar32 c = name.char32At(i);
        i = name.moveIndex32(i, 1);
        if (c == '-' || c == '_') {
            at_word_start = true;
            continue;
        }
        if (at_word_start) {
            out += upper_of(c);
            at_word_start = false;
        } else {
            icu::UnicodeString(c).toUTF8String(out);
        }
    }
    return out;
}

}  // namespace

ScaffoldNames ScaffoldNames::of(std::string_view name) {
    const std::string valid = base::lossy_utf8(name);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(valid);
    ScaffoldNames names;
    names.corvel_name = std::string(name);
    icu::UnicodeString lower = text;
    names.lower_name = to_utf8(lower.toLower(icu::Locale::getRoot()));
    icu::UnicodeString upper = text;
    names.upper_name = to_utf8(upper.toUpper(icu::Locale::getRoot()));
    names.type_prefix = type_prefix_of(text);
    names.core_crate_name = names.lower_name + "-core";
    names.server_crate_name = names.lower_name + "-server";
    names.core_module = library_name(names.lower_name) + "_core";
    return names;
}

std::expected<void, std::string> check_crate_name(std::string_view name, LetterCase letters) {
    const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto is_letter = [&](char c) { return is_lower(c) || (letters == LetterCase::any && c >= 'A' && c <= 'Z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_separator = [](char c) { return c == '-' || c == '_'; };
    bool ok = !name.empty() && name.size() <= MAX_NAME_LENGTH && is_letter(name.front()) && !is_separator(name.back());
    for (std::size_t i = 0; ok && i < name.size(); ++i) {
        const char c = name[i];
        // "a--b" and "a_" would give crate names like "a__core", which rustc warns are not snake case.
        ok = is_letter(c) || is_digit(c) || (is_separator(c) && !is_separator(name[i - 1]));
    }
    if (ok) return {};
    const bool lower = letters == LetterCase::lower;
    return std::unexpected(fmt::format(
        "a name must start with {} ASCII letter, hold only {}ASCII letters, digits and single '-' or '_' between "
        "them, and be at most {} characters long, so that its crates build, link and pass their lints",
        lower ? "a lower-case" : "an", lower ? "lower-case " : "", MAX_NAME_LENGTH));
}

std::string library_name(std::string_view crate) {
    std::string name(crate);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

namespace {

// Cargo refuses a package named after a Rust keyword, and with it the whole workspace.
constexpr std::array<std::string_view, 51> RUST_KEYWORDS{
    "as",       "async",  "await", "break",  "const",   "continue", "crate",  "dyn",    "else",  "enum",  "extern",
    "false",    "fn",     "for",   "gen",    "if",      "impl",     "in",     "let",    "loop",  "match", "mod",
    "move",     "mut",    "pub",   "ref",    "return",  "self",     "static", "struct", "super", "trait", "true",
    "type",     "unsafe", "use",   "where",  "while",   "abstract", "become", "box",    "do",    "final", "macro",
    "override", "priv",   "try",   "typeof", "unsized", "virtual",  "yield"};

// A crate of that name would shadow these in every crate of the workspace.
constexpr std::array<std::string_view, 5> STANDARD_LIBRARY_CRATES{"std", "core", "alloc", "proc_macro", "test"};

}  // namespace

std::expected<void, std::string> check_library_name(std::string_view crate, const std::vector<std::string>& taken) {
    const std::string library = library_name(crate);
    if (std::ranges::find(RUST_KEYWORDS, library) != RUST_KEYWORDS.end()) {
        return std::unexpected(fmt::format("Invalid crate name {:?}: {} is a Rust keyword", crate, library));
    }
    if (std::ranges::find(STANDARD_LIBRARY_CRATES, library) != STANDARD_LIBRARY_CRATES.end()) {
        return std::unexpected(
            fmt::format("Invalid crate name {:?}: it is the name of a crate of Rust's standard library", crate));
    }
    for (const std::string& other : taken) {
        if (other != crate && library_name(other) == library) {
            return std::unexpected(
                fmt::format("Invalid crate name {:?}: its library name {} is that of crate {:?} in this workspace",
                            crate, library, other));
        }
    }
    return {};
}

std::expected<void, std::string> check_binary_name(std::string_view name) {
    // Cargo keeps these for its own output folders and refuses them as binary names.
    static constexpr std::array<std::string_view, 4> RESERVED = {"build", "deps", "examples", "incremental"};
    const std::string lower = ScaffoldNames::of(name).lower_name;
    for (const std::string_view reserved : RESERVED) {
        if (lower == reserved) {
            return std::unexpected("cargo reserves '" + lower + "' and refuses it as the name of the server binary");
        }
    }
    return {};
}

}  // namespace tamsel::scaffold

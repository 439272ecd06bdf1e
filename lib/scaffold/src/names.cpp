#include "tamsel/scaffold/names.hpp"

#include <array>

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
    std::string module = names.lower_name;
    for (char& c : module) {
        if (c == '-') c = '_';
    }
    names.core_module = module + "_core";
    return names;
}

std::expected<void, std::string> check_crate_name(std::string_view name) {
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    bool ok = !name.empty() && is_letter(name.front());
    for (const char c : name) {
        ok = ok && (is_letter(c) || is_digit(c) || c == '-' || c == '_');
    }
    if (!ok) {
        return std::unexpected(
            "a corvel name must start with an ASCII letter and hold only ASCII letters, digits, '-' and '_', "
            "so that its crates build and link");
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

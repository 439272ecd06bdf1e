// The workspace-members editor of `scaffold new-crate`. Input: a crate name on the first line
// (one that the command would refuse becomes "x"), then the manifest. Whenever the edit
// succeeds, toml++ reads the result back as the old data plus the entry; an edit in place
// keeps every byte of the old text, in order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "tamsel/base/toml.hpp"
#include "tamsel/scaffold/members.hpp"
#include "tamsel/scaffold/names.hpp"

namespace {

// toml++'s own equality, except that NaN equals NaN: a document may hold one.
bool same(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (const auto* x = a.as_floating_point()) {
        const double p = x->get(), q = b.as_floating_point()->get();
        return (std::isnan(p) && std::isnan(q)) || p == q;
    }
    if (const auto* x = a.as_array()) {
        const toml::array& y = *b.as_array();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (!same((*x)[i], y[i])) return false;
        }
        return true;
    }
    if (const auto* x = a.as_table()) {
        const toml::table& y = *b.as_table();
        if (x->size() != y.size()) return false;
        for (const auto& [key, value] : *x) {
            const toml::node* other = y.get(key.str());
            if (other == nullptr || !same(value, *other)) return false;
        }
        return true;
    }
    if (const auto* x = a.as_string()) return *x == *b.as_string();
    if (const auto* x = a.as_integer()) return *x == *b.as_integer();
    if (const auto* x = a.as_boolean()) return *x == *b.as_boolean();
    if (const auto* x = a.as_date()) return *x == *b.as_date();
    if (const auto* x = a.as_time()) return *x == *b.as_time();
    if (const auto* x = a.as_date_time()) return *x == *b.as_date_time();
    return false;
}

// Every byte of `old` is in `now`, in the same order.
bool keeps_every_byte(std::string_view old, std::string_view now) {
    std::size_t at = 0;
    for (const char c : old) {
        at = now.find(c, at);
        if (at == std::string_view::npos) return false;
        ++at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view name = input.substr(0, newline);
    const std::string_view manifest = newline == std::string_view::npos ? "" : input.substr(newline + 1);
    const bool accepted = tamsel::scaffold::check_crate_name(name, tamsel::scaffold::LetterCase::lower).has_value();
    const std::string entry = "crates/" + std::string(accepted ? name : "x");

    const auto edit = tamsel::scaffold::add_workspace_member(manifest, entry);
    if (!edit || edit->outcome == tamsel::scaffold::MemberEdit::Outcome::already_listed) return 0;

    auto expected = tamsel::base::parse_toml(manifest);
    if (!expected) std::abort();
    toml::table& workspace = *expected->get_as<toml::table>("workspace");
    if (workspace.get("members") == nullptr) workspace.insert("members", toml::array{});
    workspace.get_as<toml::array>("members")->push_back(entry);

    const auto read_back = tamsel::base::parse_toml(edit->text);
    if (!read_back || !same(*read_back, *expected)) std::abort();
    if (edit->outcome == tamsel::scaffold::MemberEdit::Outcome::edited && !keeps_every_byte(manifest, edit->text))
        std::abort();
    return 0;
}

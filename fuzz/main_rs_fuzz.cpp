// Where `migrate transport` declares its module in a crate root. Input: the text of a main.rs.
// Whatever the text, every byte of it is kept and only the declaration is added; and in a UTF-8
// text whose insertion point is not its end (so nothing before it is left open), the declaration
// lands where a second scan stops: outside every comment, string and attribute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/migrate/main_rs.hpp"
#include "tamsel/base/utf8.hpp"

namespace {

constexpr std::string_view LINE = "mod transport_config;";

bool is_one_of_the_insertions(std::string_view added) {
    for (const std::string_view eol : {"\n", "\r\n"}) {
        const std::string line(LINE);
        if (added == line + std::string(eol) || added == std::string(eol) + line ||
            added == std::string(eol) + line + std::string(eol)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t at = tamsel::commands::migrate::module_insertion_point(text);
    if (at > text.size()) std::abort();
    const std::string out = tamsel::commands::migrate::insert_module_line(text, LINE);
    if (out.size() < text.size()) std::abort();
    const std::size_t added = out.size() - text.size();
    const std::string_view result(out);
    if (result.substr(0, at) != text.substr(0, at) || result.substr(at + added) != text.substr(at) ||
        !is_one_of_the_insertions(result.substr(at, added))) {
        std::abort();
    }
    if (at < text.size() && tamsel::base::is_valid_utf8(text) &&
        tamsel::commands::migrate::module_insertion_point(result) != result.find(LINE, at)) {
        std::abort();
    }
    return 0;
}

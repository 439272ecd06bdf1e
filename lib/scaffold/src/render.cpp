/*
 * Replaces `@@name@@` placeholders with values from a map in one pass from left to right, failing
 * at the first that is malformed or unknown.
 */
#include "tamsel/scaffold/render.hpp"

#include <fmt/format.h>

namespace tamsel::scaffold {

std::expected<std::string, std::string> render(std::string_view text, const Values& values) {
    static constexpr std::string_view MARK = "@@";
    const auto is_name_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find(MARK, pos);
        if (open == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        std::size_t end = open + MARK.size();
        while (end < text.size() && is_name_char(text[end])) ++end;
        const std::string_view name = text.substr(open + MARK.size(), end - open - MARK.size());
        // Names hold only a-z, 0-9 and "_", so "@@Core@@" fails here with an empty name, just as
        // "@@core" does for lack of a closing mark.
        if (name.empty() || text.substr(end, MARK.size()) != MARK) {
            return std::unexpected(fmt::format("unclosed placeholder at byte {}", open));
        }
        const auto value = values.find(name);
        if (value == values.end()) {
            return std::unexpected(fmt::format("unknown placeholder @@{}@@ at byte {}", name, open));
        }
        out += value->second;
        // The search resumes after the placeholder, so "@@" inside an inserted value is kept as it
        // is.
        pos = end + MARK.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace tamsel::scaffold

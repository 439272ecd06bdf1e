#include "commands/validate/dir_scan.hpp"

namespace tamsel::commands::dirscan {

std::optional<std::string> parent_of(std::string_view path) {
    // What comes before the body: the root "/", or a leading "." component of a relative path.
    std::size_t head = 0;
    if (!path.empty() && path[0] == '/') {
        head = 1;
    } else if (path == "." || path.starts_with("./")) {
        head = 1;
    }
    // Drops trailing separators and "." components down to the head.
    auto trim = [head](std::string_view s) {
        while (s.size() > head) {
            const std::size_t slash = s.rfind('/');
            const std::size_t start = (slash == std::string_view::npos || slash < head) ? head : slash + 1;
            const std::string_view last = s.substr(start);
            if (!last.empty() && last != ".") break;
            s = s.substr(0, start == head ? head : start - 1);
            if (start == head) break;
        }
        return s;
    };
    std::string_view s = trim(path);
    if (s.size() <= head) {
        // Only the root is left (no parent), or only the leading "." (its parent is empty).
        if (head == 1 && path[0] == '.') return std::string();
        return std::nullopt;
    }
    const std::size_t slash = s.rfind('/');
    const std::size_t start = (slash == std::string_view::npos || slash < head) ? head : slash + 1;
    return std::string(trim(s.substr(0, start)));
}

}  // namespace tamsel::commands::dirscan

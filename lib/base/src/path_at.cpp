#include "tamsel/base/path_at.hpp"

#include <limits.h>

#include <string_view>

namespace tamsel::base {

IoResult<PathAt> reach_path(const std::filesystem::path& path) {
    std::string_view rest = path.native();
    PathAt at;
    if (rest.size() < PATH_MAX) {
        at.rest = rest;
        return at;
    }
    const auto open_dir = [&](const char* piece) -> IoResult<void> {
        for (;;) {
            const int fd = ::openat(at.fd(), piece, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                at.dir.reset(fd);
                return {};
            }
            if (errno != EINTR) return std::unexpected(IoError::last());
        }
    };
    if (rest.starts_with('/')) {
        if (auto opened = open_dir("/"); !opened) return std::unexpected(opened.error());
    }
    for (;;) {
        while (rest.starts_with('/')) rest.remove_prefix(1);
        if (rest.size() < PATH_MAX) break;
        // The last slash within reach ends the piece; a single name this long is too long anywhere.
        const std::size_t cut = rest.rfind('/', PATH_MAX - 1);
        if (cut == std::string_view::npos) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
        if (auto opened = open_dir(std::string(rest.substr(0, cut)).c_str()); !opened) {
            return std::unexpected(opened.error());
        }
        rest.remove_prefix(cut + 1);
    }
    // Only slashes after the last piece: the directory itself.
    at.rest = rest.empty() ? "." : std::string(rest);
    return at;
}

}  // namespace tamsel::base

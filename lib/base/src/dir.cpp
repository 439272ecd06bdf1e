#include "tamsel/base/dir.hpp"

#include <dirent.h>
#include <time.h>

#include <memory>
#include <string_view>

namespace tamsel::base {

Stamp Stamp::now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

namespace {

Meta to_meta(const struct stat& st) {
    return {st.st_mode,
            static_cast<std::uint64_t>(st.st_size),
            {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)},
            st.st_dev,
            st.st_ino};
}

}  // namespace

std::expected<Meta, IoError> stat_path(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(IoError::last());
    return to_meta(st);
}

std::expected<Meta, IoError> lstat_path(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(IoError::last());
    return to_meta(st);
}

bool exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool entry_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::expected<std::vector<std::string>, IoError> list_names(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return std::unexpected(IoError::last());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(IoError::last());
            return names;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

}  // namespace tamsel::base

/*
 * Answers file-system questions with direct POSIX calls, so that a failed open or read comes back
 * as an IoError taken from the system's last error, while read_utf8 builds on read_bytes and adds
 * a check of the text.
 */
#include "commands/validate/structure_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/process.hpp"
#include "support/text.hpp"

namespace tamsel::commands::structure_io {

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    // A failed stat counts as absent whatever its cause, so a dangling link or a path behind an
    // unsearchable directory also gives false.
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::vector<std::string>, IoError> list_names(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(IoError::last());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(d);
    return names;
}

std::expected<std::string, IoError> read_bytes(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::last());
    std::string data;
    char buf[65536];
    // A read may return less than the buffer holds, so a short count does not mean the end; 0
    // does, and an interrupted read is tried again.
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            data.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // The error is taken before close, which may itself change errno.
            IoError e = IoError::last();
            ::close(fd);
            return std::unexpected(e);
        }
    }
    ::close(fd);
    return data;
}

std::expected<std::string, IoError> read_utf8(const std::filesystem::path& file) {
    auto data = read_bytes(file);
    if (!data) return data;
    if (!is_valid_utf8(*data)) return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    return data;
}

std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace tamsel::commands::structure_io

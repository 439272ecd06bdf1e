#pragma once
// Small file-system helpers shared by the checks of binary trees (composition,
// depot, layout): raw directory listings, stat results with nanosecond times,
// and the lossy text form of names and paths that people read.
#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::commands::dirscan {

// A point in time as the file system keeps it: seconds since the Unix epoch
// (negative before it) and nanoseconds within that second.
struct Stamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

// The wall clock, now.
Stamp now();

// A path as the user gave it, made readable.
std::string display(const std::filesystem::path& p);

// The entry names of a directory in the order the system lists them, without
// "." and "..". On failure to open it, the errno.
std::expected<std::vector<std::string>, int> list_names(const std::filesystem::path& dir);

struct Meta {
    mode_t mode = 0;
    std::uint64_t size = 0;
    Stamp modified;
    bool is_dir() const { return S_ISDIR(mode); }
    bool is_file() const { return S_ISREG(mode); }
    bool is_link() const { return S_ISLNK(mode); }
};

// stat(2) (links followed) or lstat(2); nullopt when the entry cannot be read.
std::optional<Meta> stat_path(const std::filesystem::path& p);
std::optional<Meta> lstat_path(const std::filesystem::path& p);

// The parent of a path the way users think of it: "corvels" -> "", "a/b/" -> "a",
// "./x" -> ".", "/" -> none, "" -> none. Trailing separators and "." components are ignored.
std::optional<std::string> parent_of(std::string_view path);

// Splits a directory name at every "-" (empty pieces count) and tells whether it
// has at least three pieces of which one is exactly one of `markers`.
bool looks_like_triple(std::string_view name, std::initializer_list<std::string_view> markers);

}  // namespace tamsel::commands::dirscan

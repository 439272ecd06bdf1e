#pragma once
// Directory listings and file metadata with nanosecond times.
#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsel/base/fd.hpp"
#include "tamsel/base/io_error.hpp"

namespace tamsel::base {

// A point in time as the file system keeps it: seconds since the Unix epoch
// (negative before it) and nanoseconds within that second.
struct Stamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    friend auto operator<=>(const Stamp&, const Stamp&) = default;
    // The wall clock.
    static Stamp now();
};

struct Meta {
    mode_t mode = 0;
    std::uint64_t size = 0;
    Stamp modified;
    // Which file this is, so that a walk through links can tell a directory it is already in.
    dev_t device = 0;
    ino_t inode = 0;
    bool is_dir() const { return S_ISDIR(mode); }
    bool is_file() const { return S_ISREG(mode); }
    bool is_link() const { return S_ISLNK(mode); }
};

// stat(2), links followed, and lstat(2).
IoResult<Meta> stat_path(const std::filesystem::path& p);
IoResult<Meta> lstat_path(const std::filesystem::path& p);

// Something the path resolves to, links followed, as far as we may look.
bool exists(const std::filesystem::path& p);
// Any directory entry at all, a dangling link included.
bool entry_exists(const std::filesystem::path& p);

// The extension of an entry name: what follows its last dot, unless that dot is the name's
// first character ("a.sock" has "sock", "a." has "", ".sock" and "a" have none).
std::optional<std::string_view> file_extension(std::string_view name);

// What the link at `p` says, as written in it (readlink(2)).
IoResult<std::filesystem::path> read_link(const std::filesystem::path& p);

// Where `p` leads: an absolute path without "." or "..", every link on it followed, a dangling one
// too, so that it names where a write through `p` would land; a part that does not exist yet is
// kept as written. Fails on a loop of links (ELOOP) or a part that cannot be looked at.
IoResult<std::filesystem::path> resolve_path(const std::filesystem::path& p);

// The entry names of a directory in the order the system lists them, without "." and "..".
IoResult<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// What the listing itself says an entry is (its d_type), so that a walk need not stat every
// entry. A link is only a link here: where it leads takes a stat. Some file systems say nothing
// (`unknown`), and then only a stat tells.
enum class EntryType { directory, regular, link, other, unknown };

struct DirEntry {
    std::string name;
    EntryType type = EntryType::unknown;
};

// A directory opened for listing (a path of any length, links followed).
class Directory {
public:
    static IoResult<Directory> open(const std::filesystem::path& dir);
    // fstat(2) of the open directory: which one it is, whatever path reached it.
    IoResult<Meta> meta() const;
    // The entries in the order the system lists them, without "." and "..", read to the end.
    IoResult<std::vector<DirEntry>> entries() const;

private:
    explicit Directory(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace tamsel::base

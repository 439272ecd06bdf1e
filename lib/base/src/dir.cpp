/*
 * Looks up file metadata, resolves symbolic links and lists directories on top of the *at system
 * calls, reporting failures as IoResult values. Path-based lookups first go through reach_path,
 * which turns a path of any length into a directory descriptor and a remainder the kernel accepts.
 * The stat variants share one helper and differ only in whether a final link is followed;
 * resolve_path builds on the non-following one and on read_link. A Directory is opened once, and
 * its metadata and entries are then read from that descriptor, so a later rename of the path does
 * not redirect them.
 */
#include "tamsel/base/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "tamsel/base/path_at.hpp"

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

// `at` has to outlive the fstatat call: it owns the directory descriptor that `rest` is relative
// to.
IoResult<Meta> stat_at(const std::filesystem::path& p, int flags) {
    const auto at = reach_path(p);
    if (!at) return std::unexpected(at.error());
    struct stat st {};
    if (::fstatat(at->fd(), at->rest.c_str(), &st, flags) != 0) return std::unexpected(IoError::last());
    return to_meta(st);
}

}  // namespace

IoResult<Meta> stat_path(const std::filesystem::path& p) { return stat_at(p, 0); }

// "a.tar.gz" gives "gz", ".profile" gives none because its only dot is at index 0, and "name."
// gives an empty extension rather than none. The view points into `name`'s storage.
std::optional<std::string_view> file_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

IoResult<Meta> lstat_path(const std::filesystem::path& p) { return stat_at(p, AT_SYMLINK_NOFOLLOW); }

// Any failed lookup counts as absent, a refused permission included. A link whose target is
// missing is false here but true in entry_exists.
bool exists(const std::filesystem::path& p) { return stat_path(p).has_value(); }

bool entry_exists(const std::filesystem::path& p) { return lstat_path(p).has_value(); }

IoResult<std::filesystem::path> read_link(const std::filesystem::path& p) {
    const auto at = reach_path(p);
    if (!at) return std::unexpected(at.error());
    // readlinkat cuts a long target without an error, so a 256-byte target fills the first buffer
    // and is read again with 512.
    for (std::string text(256, '\0');; text.resize(text.size() * 2)) {
        const ssize_t n = ::readlinkat(at->fd(), at->rest.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(IoError::last());
        // Filling the buffer may mean it was cut short.
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(std::move(text));
        }
    }
}

// Walks the path part by part. With /a/l linking to /x/y, "/a/l/../b" becomes /x/b: the link
// restarts `done` at /, x and y are appended, ".." drops y, then b follows.
IoResult<std::filesystem::path> resolve_path(const std::filesystem::path& p) {
    // The kernel's own bound on the links one lookup follows.
    constexpr int MAX_LINKS = 40;
    std::filesystem::path start = p;
    if (p.is_relative()) {
        std::error_code ec;
        start = std::filesystem::current_path(ec) / p;
        if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    }
    // The parts still to take, the next last; what is done is absolute and has no link on it.
    std::vector<std::filesystem::path> todo;
    const auto push = [&](const std::filesystem::path& path) {
        const std::filesystem::path rel = path.relative_path();
        // Pushed back to front, so the first part ends up on top of the stack and a link's target
        // is walked before what followed the link.
        for (auto part = rel.end(); part != rel.begin();) todo.push_back(*--part);
    };
    push(start);
    std::filesystem::path done = "/";
    int links = 0;
    while (!todo.empty()) {
        const std::filesystem::path part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        // `done` holds no link, so its parent in the text is its parent on the disk.
        if (part == "..") {
            done = done.parent_path();
            continue;
        }
        std::filesystem::path next = done / part;
        const auto meta = lstat_path(next);
        // A part that does not exist is appended as written, so a path yet to be created resolves
        // too; other errors, such as EACCES, end the walk.
        if (!meta && meta.error().code() != ENOENT && meta.error().code() != ENOTDIR)
            return std::unexpected(meta.error());
        if (meta && meta->is_link()) {
            // Counted over the whole walk, not per part, so links that name each other end in
            // ELOOP at the 41st.
            if (++links > MAX_LINKS) return std::unexpected(IoError::from_errno(ELOOP));
            auto target = read_link(next);
            if (!target) return std::unexpected(target.error());
            // A relative target continues from `done`, which is still the directory holding the
            // link.
            if (target->is_absolute()) done = "/";
            push(*target);
            continue;
        }
        done = std::move(next);
    }
    return done;
}

IoResult<Directory> Directory::open(const std::filesystem::path& dir) {
    const auto at = reach_path(dir);
    if (!at) return std::unexpected(at.error());
    for (;;) {
        const int fd = ::openat(at->fd(), at->rest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return Directory(Fd(fd));
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
}

IoResult<Meta> Directory::meta() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::last());
    return to_meta(st);
}

namespace {

EntryType entry_type(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR: return EntryType::directory;
        case DT_REG: return EntryType::regular;
        case DT_LNK: return EntryType::link;
        case DT_UNKNOWN: return EntryType::unknown;
        default: return EntryType::other;
    }
}

}  // namespace

// Reading starts at the descriptor's current position and nothing here rewinds it, so a second
// call on the same Directory does not list it afresh. Entries come in the kernel's order,
// unsorted.
IoResult<std::vector<DirEntry>> Directory::entries() const {
    // getdents64 itself rather than readdir: fdopendir would fcntl and fstat the descriptor
    // again and allocate a stream for every directory of a walk.
    alignas(dirent64) char buffer[32 * 1024];
    std::vector<DirEntry> entries;
    for (;;) {
        const ssize_t got = ::getdents64(fd_.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (got == 0) return entries;
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            // Records vary in length. Stepping on before the name is checked keeps the `continue`
            // for "." and ".." from looping on the same record.
            at += e->d_reclen;
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            entries.push_back({std::string(name), entry_type(e->d_type)});
        }
    }
}

IoResult<std::vector<std::string>> list_names(const std::filesystem::path& dir) {
    const auto d = Directory::open(dir);
    if (!d) return std::unexpected(d.error());
    auto entries = d->entries();
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
}

}  // namespace tamsel::base

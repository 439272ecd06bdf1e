#include "tamsel/base/file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tamsel/base/hex.hpp"
#include "tamsel/base/path_at.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::base {

namespace fs = std::filesystem;

namespace {

// stat(2) and lstat(2) of a path of any length.
std::optional<struct stat> stat_with(const fs::path& path, int flags) {
    struct stat st {};
    auto at = reach_path(path);
    if (!at || ::fstatat(at->fd(), at->rest.c_str(), &st, flags) != 0) return std::nullopt;
    return st;
}
std::optional<struct stat> stat_at(const fs::path& path) { return stat_with(path, 0); }
std::optional<struct stat> lstat_at(const fs::path& path) { return stat_with(path, AT_SYMLINK_NOFOLLOW); }

}  // namespace

IoResult<Fd> open_file(const fs::path& path, int flags, mode_t mode) {
    auto at = reach_path(path);
    if (!at) return std::unexpected(at.error());
    for (;;) {
        const int fd = ::openat(at->fd(), at->rest.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
}

namespace {

// open_regular, and the size the check saw, so that a whole read needs no second stat.
IoResult<std::pair<Fd, std::size_t>> open_regular_sized(const fs::path& path) {
    auto fd = open_file(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::last());
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other("not a regular file"));
    return std::pair{std::move(*fd), st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : std::size_t{0}};
}

}  // namespace

IoResult<Fd> open_regular(const fs::path& path) {
    auto opened = open_regular_sized(path);
    if (!opened) return std::unexpected(opened.error());
    return std::move(opened->first);
}

IoResult<std::size_t> read_some(int fd, void* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
}

namespace {

// Reads up to `want` bytes onto the end of `data`. A string's new tail is not
// zeroed first, which matters on the hundreds of megabytes of a cradleBin.
template <class Buffer>
IoResult<std::size_t> read_appending(int fd, Buffer& data, std::size_t want) {
    const std::size_t used = data.size();
    IoResult<std::size_t> got = 0;
    if constexpr (std::is_same_v<Buffer, std::string>) {
        data.resize_and_overwrite(used + want, [&](char* p, std::size_t) {
            got = read_some(fd, p + used, want);
            return used + got.value_or(0);
        });
    } else {
        data.resize(used + want);
        got = read_some(fd, data.data() + used, want);
        data.resize(used + got.value_or(0));
    }
    return got;
}

// Reads `fd` to its end into `data`, emptied first, `hint` the size it is expected to have;
// `stop` is looked at between chunks.
template <class Buffer>
IoResult<void> read_all(int fd, std::size_t hint, std::stop_token stop, Buffer& data) {
    // Big chunks keep the system-call count low on large binaries and still let a
    // cancelled reader stop soon.
    constexpr std::size_t chunk = std::size_t{8} << 20;
    data.clear();
    // Room for one byte past the expected size: finding the end then needs no reallocation.
    std::size_t capacity = hint + 1;
    for (;;) {
        if (stop.stop_requested()) return std::unexpected(IoError::other("operation cancelled"));
        if (data.size() == capacity) capacity += std::max(capacity / 2, chunk);
        if (data.capacity() < capacity) data.reserve(capacity);
        const std::size_t want = std::min(chunk, capacity - data.size());
        auto got = read_appending(fd, data, want);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return {};
        // A regular file gives less than asked only at its end; when that end is where its size
        // said, the read that would return nothing is saved. A size that was wrong (0 in /proc,
        // a page in /sys) still reads on to the end.
        if (*got < want && hint > 0 && data.size() == hint) return {};
    }
}

template <class Buffer>
IoResult<void> read_file_to(const fs::path& path, Content content, std::stop_token stop, Buffer& data) {
    auto opened = open_regular_sized(path);
    if (!opened) return std::unexpected(opened.error());
    if (auto read = read_all(opened->first.get(), opened->second, std::move(stop), data); !read) return read;
    if (content == Content::text && !is_valid_utf8(std::string_view(data.data(), data.size())))
        return std::unexpected(IoError::other(NOT_UTF8));
    return {};
}

}  // namespace

template <class Buffer>
IoResult<Buffer> read_file(const fs::path& path, Content content, std::stop_token stop) {
    Buffer data;
    if (auto read = read_file_to(path, content, std::move(stop), data); !read) return std::unexpected(read.error());
    return data;
}

IoResult<void> read_file_into(const fs::path& path, ReadBuffer& data, Content content) {
    return read_file_to(path, content, {}, data);
}

ReadBuffer::~ReadBuffer() {
    if (memory_ != nullptr) ::munmap(memory_, OFFSET + capacity_);
}

void ReadBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    // At least twice the room and never below MINIMUM: files of rising sizes then grow the
    // buffer a few times in a scan, not at each new largest file. mremap keeps the pages already
    // touched, so only the new part is faulted in: on many cores those faults, and every mmap and
    // munmap, queue on the process's one memory-map lock.
    const std::size_t want = std::max({n, 2 * capacity_, MINIMUM});
    const std::size_t bytes = (OFFSET + want + PAGE - 1) / PAGE * PAGE;
    if (bytes < want) throw std::bad_alloc();
    void* memory = memory_ == nullptr
                       ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : ::mremap(memory_, OFFSET + capacity_, bytes, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    memory_ = static_cast<char*>(memory);
    capacity_ = bytes - OFFSET;
}

void ReadBuffer::release_above(std::size_t keep) {
    if (capacity_ <= keep) return;
    ::munmap(std::exchange(memory_, nullptr), OFFSET + capacity_);
    size_ = 0;
    capacity_ = 0;
}

template IoResult<std::string> read_file<std::string>(const fs::path&, Content, std::stop_token);
template IoResult<SecretBuffer> read_file<SecretBuffer>(const fs::path&, Content, std::stop_token);

IoResult<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // A non-blocking descriptor (a pipe some parents leave so) that is full is waited
            // for: the reader is slow, not gone. A reader that is gone wakes the wait too.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return std::unexpected(IoError::last());
                continue;
            }
            return std::unexpected(IoError::last());
        }
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<void> create_directories(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
}

IoResult<void> write_file(const fs::path& path, std::string_view bytes, WriteOptions options) {
    if (options.parents == Parents::create && path.has_parent_path()) {
        if (auto made = base::create_directories(path.parent_path()); !made) return made;
    }
    // Truncating in place would lose the old file to a failed write, and would write through a link.
    if (options.existing == Existing::replace && lstat_at(path)) {
        return write_output(path, bytes, options.mode, Link::replace);
    }
    auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, options.mode);
    if (!fd) return std::unexpected(fd.error());
    auto written = write_all(fd->get(), bytes);
    if (written && fd->close() != 0) written = std::unexpected(IoError::last());
    // A file created exclusively is ours: a half-written one must not stay behind.
    if (!written) {
        if (auto at = reach_path(path)) ::unlinkat(at->fd(), at->rest.c_str(), 0);
    }
    return written;
}

IoResult<OutputFile> OutputFile::open(const fs::path& path, mode_t new_mode, Link link) {
    OutputFile out;
    const auto st = link == Link::follow ? stat_at(path) : lstat_at(path);
    if (st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode)) {
        // Non-blocking only for the open: a pipe without a reader fails at once instead of hanging.
        auto fd = open_file(path, O_WRONLY | O_TRUNC | O_NONBLOCK, new_mode);
        if (!fd) return std::unexpected(fd.error());
        if (const int fl = ::fcntl(fd->get(), F_GETFL);
            fl == -1 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) == -1) {
            return std::unexpected(IoError::last());
        }
        out.direct_ = std::move(*fd);
        return out;
    }
    auto pending = PendingFile::create(path, new_mode, link);
    if (!pending) return std::unexpected(pending.error());
    out.pending_.emplace(std::move(*pending));
    return out;
}

IoResult<void> OutputFile::write(std::string_view bytes) {
    if (auto w = write_all(fd(), bytes); !w) return w;
    written_ += bytes.size();
    if (pending_ && written_ - flushing_from_ >= WRITEBACK_STEP) {
        // Only a request to start: a failure here (a file system without it) shows, if it matters, in
        // the sync of commit.
        (void)::sync_file_range(fd(), static_cast<off_t>(flushing_from_), static_cast<off_t>(written_ - flushing_from_),
                                SYNC_FILE_RANGE_WRITE);
        flushing_from_ = written_;
    }
    return {};
}

IoResult<void> OutputFile::commit(std::optional<mode_t> mode) {
    if (pending_) return pending_->commit(mode);
    if (direct_.close() != 0) return std::unexpected(IoError::last());
    return {};
}

IoResult<void> write_output(const fs::path& path, std::string_view bytes, mode_t new_mode, Link link) {
    auto out = OutputFile::open(path, new_mode, link);
    if (!out) return std::unexpected(out.error());
    if (auto w = out->write(bytes); !w) return w;
    return out->commit();
}

namespace {

// A name for the temporary file beside the target: named after the file so a
// leftover is recognisable, cut so that it stays within the 255 bytes of a
// directory entry, and made unpredictable so nobody can prepare it.
std::string temporary_name(const std::string& target) {
    std::uint8_t random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<std::uint64_t> counter{0};
        const std::uint64_t n = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
        std::memcpy(random, &n, sizeof random);
    }
    std::string name = "." + target.substr(0, 200) + ".tmp-";
    append_hex(random, name);
    return name;
}

}  // namespace

namespace {

// The folder that holds `path` (opened, so that its name may be any length) and the name in it.
IoResult<std::pair<Fd, std::string>> open_parent(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A handle for the *at calls only: a folder we may write but not list still takes the file.
    auto dir = open_file(parent, O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    std::string name = path.filename().native();
    // "dir/", "." and "..": the folder itself, which the caller refuses as a folder.
    if (name.empty()) name = ".";
    return std::pair{std::move(*dir), std::move(name)};
}

}  // namespace

IoResult<PendingFile> PendingFile::create(const fs::path& path, mode_t new_mode, Link link) {
    PendingFile pending;
    fs::path target = path;
    struct stat st {};
    bool existed = false;
    bool followed = false;
    // A link is followed by hand, hop by hop, so that neither it nor what it names needs a
    // path the kernel takes whole.
    for (int hops = 0;; ++hops) {
        auto parent = open_parent(target);
        if (!parent) return std::unexpected(parent.error());
        std::tie(pending.dir_, pending.name_) = std::move(*parent);
        existed = ::fstatat(pending.dir_.get(), pending.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!existed || !S_ISLNK(st.st_mode)) break;
        // The rename takes the link's place: nothing of what it names is read, kept or written.
        if (link == Link::replace) {
            existed = false;
            break;
        }
        if (hops == 40) return std::unexpected(IoError::from_errno(ELOOP));
        std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlinkat(pending.dir_.get(), pending.name_.c_str(), text.data(), text.size());
        if (n < 0) return std::unexpected(IoError::last());
        text.resize(static_cast<std::size_t>(n));
        const fs::path named(text);
        target = named.is_absolute() || !target.has_parent_path() ? named : target.parent_path() / named;
        followed = true;
    }
    // A link that names nothing: there is no file to replace, and making one would write through it.
    if (!existed && followed) return std::unexpected(IoError::from_errno(ENOENT));
    if (existed && S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    // A pipe or a device would silently become a plain file.
    if (existed && !S_ISREG(st.st_mode)) return std::unexpected(IoError::other("not a regular file"));
    if (existed) {
        if (::faccessat(pending.dir_.get(), pending.name_.c_str(), W_OK, AT_EACCESS) != 0) {
            return std::unexpected(IoError::last());
        }
        pending.old_mode_ = st.st_mode & 07777;
        pending.old_uid_ = st.st_uid;
        pending.old_gid_ = st.st_gid;
    }

    // A new file gets `new_mode` less the umask from open itself; an old file's mode is set on commit.
    for (int attempt = 0; !pending.fd_; ++attempt) {
        pending.temp_ = temporary_name(pending.name_);
        const int fd = ::openat(pending.dir_.get(), pending.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                existed ? 0600 : new_mode);
        if (fd >= 0) {
            pending.fd_.reset(fd);
        } else if ((errno != EEXIST && errno != EINTR) || attempt == 16) {
            const IoError error = IoError::last();
            pending.temp_.clear();
            return std::unexpected(error);
        }
    }
    pending.on_signal_.emplace(pending.dir_.get(), pending.temp_);
    return pending;
}

PendingFile::~PendingFile() {
    if (temp_.empty()) return;
    fd_.reset();
    ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

IoResult<void> PendingFile::commit(std::optional<mode_t> mode) {
    auto fail = [&](IoError e) -> IoResult<void> {
        fd_.reset();
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
        temp_.clear();
        return std::unexpected(std::move(e));
    };
    if (old_mode_) {
        mode_t kept = mode.value_or(*old_mode_);
        // The old owner too, where we may; set-id bits never go to a file of another owner.
        if (::fchown(fd_.get(), old_uid_, old_gid_) != 0) kept &= ~mode_t{S_ISUID | S_ISGID};
        if (::fchmod(fd_.get(), kept) != 0) return fail(IoError::last());
    } else if (mode && ::fchmod(fd_.get(), *mode) != 0) {
        return fail(IoError::last());
    }
    if (::fsync(fd_.get()) != 0) return fail(IoError::last());
    if (fd_.close() != 0) return fail(IoError::last());
    if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) return fail(IoError::last());
    temp_.clear();
    // The rename itself is durable once the directory is synced; a failure there loses nothing.
    if (Fd d(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
    return {};
}

IoResult<void> check_writable(const fs::path& path) {
    // A file that is not there (or cannot be, under a non-folder) is for the writer to report.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(IoError::last());
}

IoResult<void> replace_file(const fs::path& path, std::string_view bytes, mode_t new_mode, Link link) {
    auto pending = PendingFile::create(path, new_mode, link);
    if (!pending) return std::unexpected(pending.error());
    if (auto w = write_all(pending->fd(), bytes); !w) return std::unexpected(w.error());
    return pending->commit();
}

}  // namespace tamsel::base

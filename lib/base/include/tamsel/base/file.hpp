#pragma once
// Whole-file reads and writes over plain file descriptors, with the operating
// system's error kept for the messages users see.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tamsel/base/cleanup.hpp"
#include "tamsel/base/fd.hpp"
#include "tamsel/base/io_error.hpp"
#include "tamsel/base/secret.hpp"

namespace tamsel::base {

// open(2) with close-on-exec added and interrupted calls retried.
IoResult<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
// Opens for reading only a regular file (links followed): opening a pipe that has no
// writer would block, and a device may never end. The open does not wait and the type is
// checked on the open descriptor, so nothing can swap the file in between. A directory
// fails "Is a directory (os error 21)", anything else "not a regular file". Every reader
// of a file the user names goes through here, whole (read_file) or a chunk at a time.
IoResult<Fd> open_regular(const std::filesystem::path& path);

// Up to `n` bytes, interrupted calls retried; 0 means end of file.
IoResult<std::size_t> read_some(int fd, void* buf, std::size_t n);

// What read_file requires of the bytes: any, or UTF-8 (else it fails with NOT_UTF8).
enum class Content { bytes, text };

// The whole of a regular file (see open_regular), read to its end whatever its size claims.
// `stop` lets a concurrent reader give up between chunks: the read fails with "operation
// cancelled". Buffer: std::string, or SecretBuffer for key material.
template <class Buffer = std::string>
IoResult<Buffer> read_file(const std::filesystem::path& path, Content content = Content::bytes,
                           std::stop_token stop = {});

// A buffer that whole-file reads reuse, so that a scan of many files allocates once. Its bytes
// start half a page past a page boundary: the kernel copies a file out of page-aligned pages of
// its cache, and a destination a few bytes past a boundary (where a large allocation from malloc
// starts) makes each load of that copy wait on the store just before it (4K aliasing): on the
// processors we measured, the copy then takes half as long again or twice as long.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ReadBuffer(ReadBuffer&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ReadBuffer& operator=(ReadBuffer&&) = delete;
    ~ReadBuffer();

    char* data() { return memory_ == nullptr ? nullptr : memory_ + OFFSET; }
    const char* data() const { return memory_ == nullptr ? nullptr : memory_ + OFFSET; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data(), size_}; }

    void clear() { size_ = 0; }
    // Room for `n` bytes, the bytes held kept; throws std::bad_alloc.
    void reserve(std::size_t n);
    // Within the capacity; new bytes are not set.
    void resize(std::size_t n) { size_ = n; }
    // Gives the memory back when it holds more than `keep` bytes, after a file far larger than most.
    void release_above(std::size_t keep);

private:
    static constexpr std::size_t PAGE = 4096;
    static constexpr std::size_t OFFSET = PAGE / 2;
    static constexpr std::size_t MINIMUM = (std::size_t{256} << 10) - OFFSET;
    char* memory_ = nullptr;  // page-aligned; the bytes start OFFSET into it
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// read_file into a buffer the caller keeps (emptied first); on failure it holds nothing of use.
IoResult<void> read_file_into(const std::filesystem::path& path, ReadBuffer& data, Content content = Content::bytes);

// Every byte written, short and interrupted writes retried, a non-blocking descriptor that is
// full waited for; a write that accepts nothing is an error.
IoResult<void> write_all(int fd, std::string_view bytes);

// What write_file does with a file already at the path. Without one, replace and refuse
// create the file exclusively and remove it again if it could not be filled.
enum class Existing {
    // Replaced whole, as replace_file does with Link::replace: a failed write leaves the old
    // file, and a link gives way with what it names untouched. A device or a pipe holds
    // nothing to keep and is written directly.
    replace,
    refuse,  // the write fails
};
// Whether write_file creates missing parent directories.
enum class Parents { must_exist, create };

struct WriteOptions {
    mode_t mode = 0644;  // for a new file, less the umask
    Existing existing = Existing::replace;
    Parents parents = Parents::create;
};

// Writes the whole file and closes it, reporting a failed close.
IoResult<void> write_file(const std::filesystem::path& path, std::string_view bytes, WriteOptions options = {});

// What replacing a file does with a link at its path.
enum class Link {
    follow,   // the file it names is replaced and the link stays
    replace,  // the link itself gives way to a new file; what it names is left alone
};

// A new version of a file, written to a temporary file beside it and put in its place
// only by commit(): readers and crashes see the old file or the new one, never a mix.
// Dropped without a commit, it removes the temporary file. Same rules as replace_file.
class PendingFile {
public:
    static IoResult<PendingFile> create(const std::filesystem::path& path, mode_t new_mode = 0644,
                                        Link link = Link::follow);
    PendingFile(PendingFile&& other) noexcept
        : fd_(std::move(other.fd_)),
          dir_(std::move(other.dir_)),
          name_(std::move(other.name_)),
          temp_(std::exchange(other.temp_, {})),
          old_mode_(other.old_mode_),
          old_uid_(other.old_uid_),
          old_gid_(other.old_gid_),
          on_signal_(std::move(other.on_signal_)) {}
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    int fd() const { return fd_.get(); }
    // The mode of the file being replaced, if there was one.
    std::optional<mode_t> old_mode() const { return old_mode_; }
    // Syncs and renames. The file gets `mode` if given, else the old file's mode and,
    // where allowed, owner (a new file keeps `new_mode` less the umask).
    IoResult<void> commit(std::optional<mode_t> mode = std::nullopt);

private:
    PendingFile() = default;
    Fd fd_;
    Fd dir_;            // the folder of the file replaced: names below are relative to it
    std::string name_;  // the file's name in it
    std::string temp_;  // the temporary file's name in it, empty once renamed or removed
    std::optional<mode_t> old_mode_;
    uid_t old_uid_ = 0;
    gid_t old_gid_ = 0;
    std::optional<RemoveOnSignal> on_signal_;  // an interrupted run leaves no temporary file
};

// Where a whole output goes, the one policy for files a command writes: a regular file, or a new
// one, is written to a temporary file beside it and renamed in by commit() (see PendingFile); a
// link is followed to its target or replaced itself, as `link` says; a device or a pipe holds
// nothing to keep and is written in place (opened without waiting, so a pipe without a reader
// fails at once instead of hanging).
class OutputFile {
public:
    static IoResult<OutputFile> open(const std::filesystem::path& path, mode_t new_mode, Link link);

    int fd() const { return pending_ ? pending_->fd() : direct_.get(); }
    // write_all to fd(); into a temporary file, every WRITEBACK_STEP bytes also start their writing
    // to disk, so that the sync of commit finds little left to wait for.
    IoResult<void> write(std::string_view bytes);
    // The mode of the regular file being replaced, if there was one.
    std::optional<mode_t> old_mode() const { return pending_ ? pending_->old_mode() : std::nullopt; }
    // Puts the bytes written in place; `mode` as PendingFile::commit takes it.
    IoResult<void> commit(std::optional<mode_t> mode = std::nullopt);

private:
    static constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{2} << 20;
    OutputFile() = default;
    std::optional<PendingFile> pending_;
    Fd direct_;
    std::uint64_t written_ = 0;
    std::uint64_t flushing_from_ = 0;  // bytes before it are being written to disk or are there
};

// The whole of `bytes` through an OutputFile.
IoResult<void> write_output(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode, Link link);

// Replaces the file so that readers and crashes see the old bytes or the new, never a
// mix: a temporary file beside it, synced, renamed over it. The old file's mode and,
// where allowed, owner are kept (a file that did not exist gets `new_mode` less the
// umask); a link is followed and its target replaced, or with Link::replace the link
// itself replaced like a missing file. Only regular files: anything else fails, a
// followed dangling link too. Like any atomic replace, it breaks hard links.
IoResult<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode = 0644,
                            Link link = Link::follow);

// Fails with EACCES when `path` exists and this user may not write it. Replacing by rename needs
// only the folder's permission, so the replacing writers ask this first: a read-only file stays so.
IoResult<void> check_writable(const std::filesystem::path& path);

// mkdir -p: every missing directory of the path, 0777 less the umask.
IoResult<void> create_directories(const std::filesystem::path& path);

extern template IoResult<std::string> read_file<std::string>(const std::filesystem::path&, Content, std::stop_token);
extern template IoResult<SecretBuffer> read_file<SecretBuffer>(const std::filesystem::path&, Content, std::stop_token);

}  // namespace tamsel::base

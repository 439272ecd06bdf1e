#include "tamsel/cradlebin/validator.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>

#include <blake3.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/archive.hpp"

namespace tamsel::cradlebin {

namespace fs = std::filesystem;

namespace {

CradleBinError no_start_marker() { return CradleBinError::validation("Metadata start marker not found"); }
CradleBinError no_end_marker() { return CradleBinError::validation("Metadata end marker not found"); }

// The text between the two metadata markers.
Result<CradleMetadata> metadata_from_block(std::string_view block) {
    if (auto bad = base::check_utf8(block)) {
        return std::unexpected(CradleBinError::validation("Metadata not valid UTF-8: " + bad->describe()));
    }
    return metadata_from_toml(base::trim_white_space(block));
}

}  // namespace

namespace {

constexpr std::string_view SHEBANGS[] = {"#!/bin/bash", "#!/usr/bin/env bash"};
// Enough of the file's start for the longest of them.
constexpr std::size_t SHEBANG_BYTES = 19;
constexpr std::size_t READ_CHUNK = std::size_t{256} << 10;

// Finds a fixed string in a stream read in pieces, across the joins too.
class StreamFind {
public:
    // `before` counts as already read, so that a "\n" lets a line match at the very start.
    explicit StreamFind(std::string pattern, std::string before = {})
        : pattern_(std::move(pattern)), tail_(std::move(before)) {}

    // How many bytes of `piece` the first match ends after; npos while there is none.
    std::size_t feed(std::string_view piece) {
        const std::size_t keep = pattern_.size() - 1;
        // The tail is shorter than the pattern, so a match found here ends inside `piece`.
        std::string joined = tail_;
        joined.append(piece.substr(0, keep));
        if (const auto at = joined.find(pattern_); at != std::string::npos) {
            return at + pattern_.size() - tail_.size();
        }
        if (const auto at = piece.find(pattern_); at != std::string_view::npos) return at + pattern_.size();
        if (piece.size() >= keep) {
            tail_.assign(piece.substr(piece.size() - keep));
        } else {
            tail_.append(piece);
            if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
        }
        return std::string_view::npos;
    }

private:
    std::string pattern_;
    std::string tail_;
};

// Every line of a file that is exactly the payload marker, as the installer's grep finds them, in
// bytes read in pieces of any size: they are counted, and the first one that ends in a line feed
// is the payload boundary.
class MarkerLines {
public:
    // Where the file's first marker line ends in `piece`, just past its line feed; npos when not in this piece.
    std::size_t feed(std::string_view piece) {
        std::size_t first = std::string_view::npos;
        const auto found = [&](std::size_t end) {
            if (count_++ == 0) first = end;
        };
        // Lines that start in the tail end in `piece`: the tail is shorter than a line.
        std::string joined = tail_;
        joined.append(piece.substr(0, KEEP));
        for (const std::size_t at : marker_lines(joined)) {
            if (at - 1 < tail_.size()) found(at + PAYLOAD_MARKER.size() + 1 - tail_.size());
        }
        for (const std::size_t at : marker_lines(piece)) found(at + PAYLOAD_MARKER.size() + 1);
        joined.assign(tail_).append(piece.substr(piece.size() - std::min(piece.size(), KEEP)));
        tail_.assign(joined, joined.size() - std::min(joined.size(), KEEP));
        return first;
    }

    // All of them, once the file has ended: grep also reads a last line without a line feed.
    std::uint64_t finish() const { return count_ + marker_lines(tail_, AtEnd::file).size(); }

private:
    static constexpr std::size_t KEEP = PAYLOAD_MARKER.size() + 1;  // a line feed and the marker
    std::string tail_ = "\n";                                       // the file's first line starts a line too
    std::uint64_t count_ = 0;                                       // of those with a line feed after them
};

// The metadata block, from the head of the file as it is read.
class MetadataReader {
public:
    void feed(std::string_view head) {
        if (state_ == State::start) {
            const std::size_t at = start_.feed(head);
            if (at == std::string_view::npos) return;
            head.remove_prefix(at);
            state_ = State::body;
        }
        if (state_ != State::body) return;
        const std::size_t from = body_.size() >= METADATA_END.size() ? body_.size() - METADATA_END.size() + 1 : 0;
        const std::size_t room = METADATA_LIMIT + METADATA_END.size() - body_.size();
        body_.append(head.substr(0, std::min(head.size(), room)));
        if (const auto end = body_.find(METADATA_END, from); end != std::string::npos) {
            body_.resize(end);
            state_ = State::done;
        } else if (body_.size() == METADATA_LIMIT + METADATA_END.size()) {
            state_ = State::too_large;
            std::string().swap(body_);
        }
    }

    // Nothing more can change the outcome.
    bool settled() const { return state_ == State::done || state_ == State::too_large; }

    Result<CradleMetadata> finish() const {
        switch (state_) {
            case State::start: return std::unexpected(no_start_marker());
            case State::body: return std::unexpected(no_end_marker());
            case State::too_large:
                return std::unexpected(CradleBinError::validation(
                    fmt::format("Metadata end marker not found within {} bytes of the start marker", METADATA_LIMIT)));
            case State::done: break;
        }
        return metadata_from_block(body_);
    }

private:
    enum class State { start, body, done, too_large };
    State state_ = State::start;
    StreamFind start_{std::string(METADATA_START)};
    std::string body_;
};

// The regular file at `path` a chunk at a time, until its end or until `take` says it has enough.
Result<void> read_chunks(const fs::path& path, const std::function<bool(std::string_view)>& take) {
    auto fd = io_result(base::open_regular(path));
    if (!fd) return std::unexpected(fd.error());
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto buffer = std::make_unique<char[]>(READ_CHUNK);
    for (;;) {
        auto got = io_result(base::read_some(fd->get(), buffer.get(), READ_CHUNK));
        if (!got) return std::unexpected(got.error());
        if (*got == 0 || !take(std::string_view(buffer.get(), *got))) return {};
    }
}

}  // namespace

Result<CradleMetadata> extract_metadata(const fs::path& path) {
    MetadataReader metadata;
    auto read = read_chunks(path, [&](std::string_view piece) {
        metadata.feed(piece);
        return !metadata.settled();
    });
    if (!read) return std::unexpected(read.error());
    return metadata.finish();
}

Result<std::string> extract_payload(const fs::path& path) {
    MarkerLines markers;
    std::optional<std::string> payload;
    auto read = read_chunks(path, [&](std::string_view piece) {
        if (!payload) {
            const std::size_t at = markers.feed(piece);
            if (at == std::string_view::npos) return true;
            payload.emplace();
            piece.remove_prefix(at);
        }
        payload->append(piece);
        return true;
    });
    if (!read) return std::unexpected(read.error());
    if (!payload) return std::unexpected(CradleBinError::payload_boundary_not_found());
    return std::move(*payload);
}

Result<CradleMetadata> head_metadata(const fs::path& path, std::uint64_t limit) {
    MarkerLines markers;
    MetadataReader metadata;
    bool boundary = false;
    std::uint64_t read_so_far = 0;
    auto read = read_chunks(path, [&](std::string_view piece) {
        const std::size_t at = markers.feed(piece);
        metadata.feed(piece.substr(0, at));
        boundary = at != std::string_view::npos;
        read_so_far += piece.size();
        return !boundary && read_so_far < limit;
    });
    if (!read) return std::unexpected(read.error());
    if (!boundary) return std::unexpected(CradleBinError::payload_boundary_not_found());
    return metadata.finish();
}

namespace {

// An entry name as extraction places it: GNU tar drops leading "/" and "./".
std::string_view extracted_name(std::string_view name) {
    for (;;) {
        if (name.starts_with("/")) {
            name.remove_prefix(1);
        } else if (name.starts_with("./")) {
            name.remove_prefix(2);
        } else {
            return name;
        }
    }
}

// Whether a path has a ".." step anywhere.
bool has_parent_step(std::string_view name) {
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        if (name.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return false;
}

// Where extraction puts an entry: its name as extracted, without the empty and "." steps that lead to the
// same place ("flintbins//a", "flintbins/./a" and the directory "flintbins/a/" are all flintbins/a). A file
// keeps a last "." step: tar cannot create a file there.
std::string placed_name(std::string_view name, bool directory) {
    std::string out;
    out.reserve(name.size());
    name = extracted_name(name);
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        const std::string_view step = name.substr(0, slash);
        name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
        const bool last = name.find_first_not_of('/') == std::string_view::npos;
        if (step.empty() || (step == "." && (directory || !last))) continue;
        if (!out.empty()) out.push_back('/');
        out.append(step);
    }
    return out;
}

// Why a payload holds no entry of this type, as tar extracts it; nothing for a regular file or a directory.
std::optional<std::string> refused_kind(char type) {
    switch (type) {
        case '0':
        case '\0':
        case '7':
        case '5': return std::nullopt;
        case '1': return "a hard link";
        case '2': return "a symbolic link";
        case '3': return "a character device";
        case '4': return "a block device";
        case '6': return "a FIFO";
        case 'S': return "a sparse file";
        case 'V': return "a volume header";
        case 'M': return "the continuation of a file from another volume";
        case 'D': return "a directory of an incremental dump";
        default: return fmt::format("an entry of type {:?}", type);
    }
}

// A name for a message without the quotes around it.
std::string unquoted(std::string_view name) {
    const std::string quoted = fmt::format("{:?}", base::lossy_utf8(name));
    return quoted.substr(1, quoted.size() - 2);
}

// FlintBins the metadata does not name are told apart by a digest of their name, and only so many: past
// that the payload holds far more flintBins than any cradleBin, and memory stays bounded.
constexpr std::size_t UNNAMED_LIMIT = 65536;

struct NameDigest {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const NameDigest&) const = default;
};

struct NameDigestHash {
    std::size_t operator()(const NameDigest& d) const {
        std::size_t h = 0;
        std::memcpy(&h, d.bytes.data(), sizeof h);
        return h;
    }
};

NameDigest digest_name(std::string_view name) {
    NameDigest d;
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, name.data(), name.size());
    blake3_hasher_finalize(&hasher, d.bytes.data(), d.bytes.size());
    return d;
}

// The payload read as the installer's `tar xzf` would: gzip, then tar, counting the
// flintBins (regular files under flintbins/) and ticking off those the metadata names.
class PayloadReader {
public:
    explicit PayloadReader(const Result<CradleMetadata>& metadata)
        : tar_([this](const TarReader::Entry& e) { return on_entry(e); }),
          gzip_([this](std::string_view bytes) { on_tar_bytes(bytes); }) {
        if (!metadata) return;
        count_ = metadata->cradle.architecture_count;
        for (const auto& [target, path] : metadata->architectures) {
            std::string name = flintbin_entry_name(metadata->cradle.corvel, target);
            std::string placed = placed_name(name, false);
            longest_ = std::max(longest_, placed.size());
            expected_.emplace(std::move(placed), Expected{std::move(name), target});
        }
    }

    // False once the gzip data is found damaged: the rest of the file cannot change the verdict.
    bool feed(std::string_view data) {
        size_ += data.size();
        if (auto r = gzip_.feed(data); !r) {
            fault_ = std::move(r.error());
            return false;
        }
        return true;
    }

    // What is wrong with the payload, if anything. A damaged gzip stream is named before what
    // the tar reader made of its bytes, since it explains them.
    std::optional<std::string> finish() {
        if (fault_) return fault_;
        if (auto r = gzip_.finish(); !r) return r.error();
        if (tar_fault_) return tar_fault_;
        if (auto r = tar_.finish(); !r) return r.error();
        spdlog::debug("Checked payload: {} gzip member(s), {} bytes of tar, {} entries", gzip_.members(),
                      gzip_.uncompressed(), tar_.entries());
        return std::nullopt;
    }

    std::uint64_t size() const { return size_; }
    std::uint64_t flintbins() const { return flintbins_; }
    // Name and target of each flintBin the metadata names and the payload lacks.
    std::map<std::string, std::string> missing() const {
        std::map<std::string, std::string> out;
        for (const auto& [placed, e] : expected_) {
            if (e.seen == 0) out.emplace(e.name, e.target);
        }
        return out;
    }
    // The first flintBin name that came twice, and how many times it came.
    const std::optional<std::pair<std::string, std::uint64_t>>& repeated() const { return repeated_; }
    bool too_many_unnamed() const { return too_many_unnamed_; }

private:
    struct Expected {
        std::string name;  // as the metadata gives it
        std::string target;
        std::uint64_t seen = 0;
    };

    // After a tar fault the rest still goes through gzip, whose verdict comes first.
    void on_tar_bytes(std::string_view bytes) {
        if (tar_fault_) return;
        if (auto r = tar_.feed(bytes); !r) tar_fault_ = std::move(r.error());
    }

    std::expected<void, std::string> on_entry(const TarReader::Entry& e) {
        const std::string_view name = extracted_name(e.name);
        // GNU tar refuses such a member, so the installer's extraction would fail.
        if (has_parent_step(name)) {
            return std::unexpected(fmt::format("tar entry {:?} contains \"..\"", base::lossy_utf8(name)));
        }
        if (auto kind = refused_kind(e.type)) {
            return std::unexpected(
                fmt::format("tar entry {:?} is {}: a payload holds only regular files and directories",
                            base::lossy_utf8(name), *kind));
        }
        const bool directory = e.type == '5';
        const std::string placed = placed_name(name, directory);
        // tar cannot create a file at "", "." or "dir/.": its extraction fails.
        if (!directory && (placed.empty() || placed == "." || placed.ends_with("/."))) {
            return std::unexpected(fmt::format("tar entry {:?} is a file named as a directory: tar cannot extract it",
                                               base::lossy_utf8(name)));
        }
        if (auto r = check_path(name, placed, directory); !r) return r;
        // tar gives what it extracts the entry's mode, and the installer is rarely run by root: it lists
        // the flintBins folder, copies a flintBin out and removes every folder when it is done.
        if (directory && (e.mode & 0700) != 0700) {
            return std::unexpected(
                fmt::format("tar entry {:?} is a directory of mode {:04o}: the installer, unless "
                            "run by root, could not list or remove it",
                            base::lossy_utf8(name), e.mode));
        }
        if (directory || !placed.starts_with(FLINTBINS_DIR)) return {};
        if ((e.mode & 0400) == 0) {
            return std::unexpected(
                fmt::format("tar entry {:?} has mode {:04o}: the installer, unless run by root, "
                            "could not read it",
                            base::lossy_utf8(name), e.mode));
        }
        ++flintbins_;
        if (repeated_ && repeated_->first == placed) {
            ++repeated_->second;
            return {};
        }
        bool again = false;
        if (const auto it = expected_.find(placed); it != expected_.end()) {
            again = ++it->second.seen > 1;
        } else if (flintbins_ <= count_) {
            // Past the metadata's count the verdict is that count, so no more names need remembering.
            const NameDigest digest = digest_name(placed);
            if (unnamed_.contains(digest)) {
                again = true;
            } else if (unnamed_.size() < UNNAMED_LIMIT) {
                unnamed_.insert(digest);
            } else {
                too_many_unnamed_ = true;
            }
        }
        if (again && !repeated_) repeated_.emplace(placed, 2);
        return {};
    }

    // tar puts an entry where the metadata puts a flintBin, or a flintBin's directory: the extraction fails
    // or loses the flintBin. Only the names the metadata gives are looked at, so memory stays bounded.
    std::expected<void, std::string> check_path(std::string_view name, const std::string& placed, bool directory) {
        const auto makes_directory = [&](std::string_view flintbin) {
            return std::unexpected(
                fmt::format("tar entry {:?} makes {:?} a directory, where the metadata puts a flintBin",
                            base::lossy_utf8(name), base::lossy_utf8(flintbin)));
        };
        // A directory before the flintBin of its name is replaced by it; after it, it replaces the flintBin.
        if (directory) {
            if (const auto it = expected_.find(placed); it != expected_.end() && it->second.seen > 0) {
                return makes_directory(placed);
            }
        }
        for (std::size_t at = placed.find('/'); at != std::string::npos && at <= longest_;
             at = placed.find('/', at + 1)) {
            if (expected_.contains(std::string_view(placed).substr(0, at)))
                return makes_directory(placed.substr(0, at));
        }
        if (!directory && placed.size() < longest_) {
            const std::string below = placed + "/";
            if (const auto it = expected_.lower_bound(below); it != expected_.end() && it->first.starts_with(below)) {
                return std::unexpected(
                    fmt::format("tar entry {:?} is a file, where the metadata puts the directory of the flintBin {:?}",
                                base::lossy_utf8(name), base::lossy_utf8(it->first)));
            }
        }
        return {};
    }

    TarReader tar_;
    GunzipReader gzip_;
    std::uint64_t size_ = 0;
    std::uint64_t flintbins_ = 0;
    std::uint64_t count_ = 0;  // the metadata's architecture count
    // By the name the entry of each lands on.
    std::map<std::string, Expected, std::less<>> expected_;
    std::size_t longest_ = 0;
    std::unordered_set<NameDigest, NameDigestHash> unnamed_;
    bool too_many_unnamed_ = false;
    std::optional<std::pair<std::string, std::uint64_t>> repeated_;
    std::optional<std::string> fault_, tar_fault_;
};

// What the tests learn from one read of the file.
struct Scan {
    std::optional<base::IoError> error;  // it could not be opened or read to its end
    std::string start;
    bool boundary = false;
    std::uint64_t marker_lines = 0;  // lines that are exactly the payload marker
    std::optional<Result<CradleMetadata>> metadata;
    bool payload_read = true;  // to its end, not given up at the first gzip fault
    std::uint64_t payload_size = 0;
    std::optional<std::string> payload_fault;
    std::uint64_t flintbins = 0;
    std::map<std::string, std::string> missing;
    std::optional<std::pair<std::string, std::uint64_t>> repeated;
    bool too_many_unnamed = false;
};

// The file read once, front to back, a chunk at a time: the head up to the payload
// marker line gives the shebang and the metadata, the rest streams through the readers.
Scan scan_file(const fs::path& path, const ProgressFn& progress) {
    Scan scan;
    // Only a regular file: a pipe would block and a device may never end.
    auto fd = base::open_regular(path);
    if (!fd) {
        scan.error = fd.error();
        return scan;
    }
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    if (struct stat st{}; progress && ::fstat(fd->get(), &st) == 0) total = static_cast<std::uint64_t>(st.st_size);
    MarkerLines markers;
    MetadataReader metadata;
    std::optional<PayloadReader> payload;
    const auto buffer = std::make_unique<char[]>(READ_CHUNK);
    for (;;) {
        auto got = base::read_some(fd->get(), buffer.get(), READ_CHUNK);
        if (!got) {
            scan.error = got.error();
            return scan;
        }
        if (*got == 0) break;
        if (progress) progress(done += *got, total);
        std::string_view piece(buffer.get(), *got);
        if (scan.start.size() < SHEBANG_BYTES) scan.start.append(piece.substr(0, SHEBANG_BYTES - scan.start.size()));
        // Every line counts, to the end of the file, whatever the payload's fate.
        const std::size_t at = markers.feed(piece);
        if (!payload) {
            metadata.feed(piece.substr(0, at));
            if (at == std::string_view::npos) continue;
            scan.boundary = true;
            scan.metadata = metadata.finish();
            payload.emplace(*scan.metadata);
            piece.remove_prefix(at);
        }
        // Once the gzip data is found damaged, the rest of the payload cannot change its verdict.
        if (scan.payload_read && !piece.empty() && !payload->feed(piece)) scan.payload_read = false;
    }
    scan.marker_lines = markers.finish();
    if (!payload) {
        scan.metadata = metadata.finish();
        return scan;
    }
    scan.payload_size = payload->size();
    if (scan.payload_size == 0) return scan;
    scan.payload_fault = payload->finish();
    scan.flintbins = payload->flintbins();
    scan.missing = payload->missing();
    scan.repeated = payload->repeated();
    scan.too_many_unnamed = payload->too_many_unnamed();
    return scan;
}

TestResult pass(std::string name) { return {std::move(name), true, std::nullopt}; }
TestResult fail(std::string name, std::string reason) { return {std::move(name), false, std::move(reason)}; }

TestResult test_exists(const fs::path& path) {
    if (base::exists(path)) return pass("File exists");
    return fail("File exists", "cradleBin file not found");
}

// The installer is meant to run as "./file": any execute bit will do, as for a shell.
TestResult test_executable(const fs::path& path) {
    const auto meta = base::stat_path(path);
    if (!meta) return fail("File executable", "Cannot read permissions: " + meta.error().message());
    if ((meta->mode & 0111) != 0) return pass("File executable");
    return fail("File executable", fmt::format("No execute permission (mode {:04o})", meta->mode & 07777));
}

TestResult test_shebang(const Scan& scan) {
    if (scan.error) return fail("Shebang present", "Failed to read file: " + scan.error->message());
    for (const std::string_view shebang : SHEBANGS) {
        if (scan.start.starts_with(shebang)) return pass("Shebang present");
    }
    return fail("Shebang present", "Invalid or missing shebang");
}

TestResult test_boundary(const Scan& scan) {
    if (scan.error) return fail("Payload boundary found", "Failed to read: " + scan.error->message());
    if (scan.marker_lines > 1) {
        return fail("Payload boundary found", fmt::format("the marker line occurs {} times; the installer would "
                                                          "find the wrong one",
                                                          scan.marker_lines));
    }
    if (scan.boundary) return pass("Payload boundary found");
    return fail("Payload boundary found", "Marker not found");
}

TestResult test_metadata(const Scan& scan) {
    if (scan.error) return fail("Metadata extraction", CradleBinError::io(*scan.error).message());
    if (*scan.metadata) return pass("Metadata extraction");
    return fail("Metadata extraction", scan.metadata->error().message());
}

TestResult test_payload(const Scan& scan) {
    if (scan.error) return fail("Payload extraction", CradleBinError::io(*scan.error).message());
    if (!scan.boundary) return fail("Payload extraction", CradleBinError::payload_boundary_not_found().message());
    if (scan.payload_size == 0) return fail("Payload extraction", "Payload is empty");
    if (scan.payload_read) spdlog::debug("Extracted payload: {} bytes", scan.payload_size);
    if (scan.payload_fault) return fail("Payload extraction", *scan.payload_fault);
    return pass("Payload extraction");
}

TestResult test_architectures(const Scan& scan) {
    if (scan.error) return fail("Architecture count", CradleBinError::io(*scan.error).message());
    const auto& m = *scan.metadata;
    if (!m) return fail("Architecture count", m.error().message());
    const std::uint64_t count = m->cradle.architecture_count;
    if (count == 0) return fail("Architecture count", "No architectures found");
    // Only a payload that read through has flintBins to hold the count against. Without one the
    // payload test has failed already, and the metadata is all there is to judge.
    const bool payload_proven = scan.boundary && scan.payload_size != 0 && !scan.payload_fault;
    if (!payload_proven) return pass(fmt::format("Architecture count ({})", count));
    // tar leaves one file of a name however often it comes.
    if (scan.repeated) {
        const auto& [name, times] = *scan.repeated;
        return fail("Architecture count", fmt::format("{} appears {} times", unquoted(name), times));
    }
    if (scan.flintbins != count) {
        return fail("Architecture count",
                    fmt::format("flintBins: {} in the payload, {} in the metadata", scan.flintbins, count));
    }
    if (scan.too_many_unnamed) {
        return fail(
            "Architecture count",
            fmt::format("flintBins: more than {} in the payload that the metadata does not name", UNNAMED_LIMIT));
    }
    if (!scan.missing.empty()) {
        const auto& [name, target] = *scan.missing.begin();
        return fail("Architecture count", fmt::format("No flintBin for target {:?} in the payload (expected {:?})",
                                                      base::lossy_utf8(target), base::lossy_utf8(name)));
    }
    return pass(fmt::format("Architecture count ({})", count));
}

}  // namespace

std::vector<TestResult> validate_cradlebin(const fs::path& path, const ProgressFn& progress) {
    spdlog::info("Starting cradleBin validation");
    std::vector<TestResult> results;
    results.reserve(7);
    results.push_back(test_exists(path));
    results.push_back(test_executable(path));
    const Scan scan = scan_file(path, progress);
    results.push_back(test_shebang(scan));
    results.push_back(test_boundary(scan));
    results.push_back(test_metadata(scan));
    results.push_back(test_payload(scan));
    results.push_back(test_architectures(scan));
    std::size_t passed = 0;
    for (const auto& r : results) passed += r.passed ? 1 : 0;
    spdlog::info("Validation complete: {}/{} tests passed", passed, results.size());
    return results;
}

}  // namespace tamsel::cradlebin

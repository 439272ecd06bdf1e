#include "tamsel/cradlebin/builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tamsel/base/cleanup.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/pool.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/archive.hpp"
#include "tamsel/cradlebin/signing.hpp"
#include "tamsel/cradlebin/validator.hpp"

namespace tamsel::cradlebin {

namespace fs = std::filesystem;

namespace {

using base::display;

bool same_file(const base::Meta& a, const base::Meta& b) { return a.device == b.device && a.inode == b.inode; }

// Whether the file reads as a cradleBin: metadata, then the payload marker line. Only the head
// is read, so that a large flintBin costs little.
bool reads_as_cradlebin(const fs::path& path) {
    constexpr std::uint64_t HEAD_LIMIT = std::uint64_t{16} << 20;
    return head_metadata(path, HEAD_LIMIT).has_value();
}

bool is_unicode_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = static_cast<UCharCategory>(u_charType(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_corvel_name(std::string_view name) {
    if (base::check_utf8(name)) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c == '-' || c == '_') continue;
        if (c < 0 || !is_unicode_alphanumeric(c)) return false;
    }
    return true;
}

bool is_valid_version(std::string_view version) {
    for (char c : version) {
        if (c >= '0' && c <= '9') return true;
    }
    return false;
}

CradleBinBuilder::CradleBinBuilder(std::string corvel, std::string version)
    : corvel_(std::move(corvel)), version_(std::move(version)), output_(corvel_ + "-" + version_ + ".cradle") {}

CradleBinBuilder& CradleBinBuilder::flintbins_dir(fs::path dir) {
    flintbins_dir_ = std::move(dir);
    return *this;
}
CradleBinBuilder& CradleBinBuilder::output(fs::path path) {
    output_ = std::move(path);
    return *this;
}
CradleBinBuilder& CradleBinBuilder::wrapper_template(fs::path path) {
    wrapper_template_ = std::move(path);
    return *this;
}
CradleBinBuilder& CradleBinBuilder::pre_read(PreRead mode) {
    pre_read_ = mode;
    return *this;
}
CradleBinBuilder& CradleBinBuilder::workers(unsigned count) {
    workers_ = count;
    return *this;
}
CradleBinBuilder& CradleBinBuilder::on_progress(ProgressFn report) {
    progress_ = std::move(report);
    return *this;
}
CradleBinBuilder& CradleBinBuilder::created_at(std::chrono::sys_seconds when) {
    created_at_ = when;
    return *this;
}

Result<void> CradleBinBuilder::discover_flintbins() {
    spdlog::info("Building cradleBin for {} v{}", corvel_, version_);
    if (!base::exists(flintbins_dir_)) {
        return std::unexpected(CradleBinError::flintbins_dir_not_found(display(flintbins_dir_)));
    }
    auto names = io_result(base::list_names(flintbins_dir_));
    if (!names) return std::unexpected(names.error());
    // A cradleBin written into its own flintBins directory: the build before this one.
    const auto output = base::stat_path(output_);

    TargetMap found;
    for (const std::string& entry : *names) {
        const std::string_view name = entry;
        if (base::check_utf8(name)) continue;
        if (!name.starts_with(corvel_)) continue;
        fs::path path = flintbins_dir_ / fs::path(entry);
        // What `sign` and the release workflow write beside a flintBin is not one.
        if (name.ends_with(".sig") || name.ends_with(".b3")) {
            spdlog::debug("Skipping the sidecar: {}", display(path));
            continue;
        }
        std::string_view rest = name;
        if (rest.ends_with(".flintbin")) rest.remove_suffix(std::strlen(".flintbin"));
        std::string target(rest);
        if (rest.size() > corvel_.size() && rest.starts_with(corvel_) && rest[corvel_.size()] == '-') {
            target = std::string(rest.substr(corvel_.size() + 1));
        }
        if (output) {
            const auto meta = base::stat_path(path);
            if (meta && same_file(*meta, *output) && reads_as_cradlebin(path)) {
                spdlog::debug("Skipping the output: {}", display(path));
                continue;
            }
        }
        // The installer takes the first line of `find`'s output as the flintBin it installs, so a
        // line feed would cut the path short; any other character passes through intact.
        if (name.find('\n') != std::string_view::npos) {
            return std::unexpected(CradleBinError::invalid_flintbin_name(fmt::format("{:?}", path.native())));
        }
        spdlog::debug("Found flintBin: {} -> {}", target, display(path));
        found.insert_or_assign(std::move(target), std::move(path));
    }
    if (found.empty()) {
        return std::unexpected(CradleBinError::no_flintbins_found(corvel_, display(flintbins_dir_)));
    }
    spdlog::info("Found {} flintBins", found.size());
    flintbins_ = std::move(found);
    return {};
}

namespace {

struct Entry {
    fs::path source;
    std::string name;  // name inside the archive
};

// At most this many files are read at once, whatever their number: enough to keep
// the disk busy, and a bounded number of threads on machines with little room. Two at
// least, even on one core: while one reader waits for the disk the other hashes.
std::size_t reader_count(std::size_t files) {
    const std::size_t cores = std::max(2u, base::available_cores());
    return std::min({files, cores, std::size_t{8}});
}

using Checked = signing::StreamDigest;

// Reads a file to its end through BLAKE3, holding one block at a time.
Result<Checked> check_file(const fs::path& path, std::stop_token stop) {
    // Only regular files: a pipe would hang the build and a device may never end.
    auto fd = io_result(base::open_regular(path));
    if (!fd) return std::unexpected(fd.error());
    return io_result(signing::digest_stream(fd->get(), {}, std::move(stop)));
}

// Reads every source on a small pool of workers, started at once, while the build goes on; what
// each held is handed back, in entry order, by `settle`. Failures are taken in the order the reads
// finish: the first one wins and the workers still at work are told to stop.
class PreReading {
public:
    explicit PreReading(const std::vector<Entry>& entries)
        : pool_(std::in_place, reader_count(entries.size()), base::Order::finished), checked_(entries.size()) {
        for (const Entry& entry : entries) {
            pool_->submit([&entry](std::stop_token stop) -> Result<Checked> {
                try {
                    return check_file(entry.source, std::move(stop));
                } catch (const std::exception& e) {
                    return std::unexpected(CradleBinError::task_join(fmt::format("task panicked: {}", e.what())));
                }
            });
        }
    }

    // Waits for every read, once; later calls give the same answer.
    Result<const std::vector<Checked>*> settle() {
        for (; pool_ && !failed_ && taken_ < checked_.size(); ++taken_) {
            auto [index, result] = pool_->take();
            if (!result)
                failed_ = std::move(result.error());
            else
                checked_[index] = *result;
        }
        pool_.reset();
        if (failed_) return std::unexpected(*failed_);
        return &checked_;
    }

private:
    std::optional<base::JobPool<Result<Checked>>> pool_;
    std::vector<Checked> checked_;
    std::size_t taken_ = 0;
    std::optional<CradleBinError> failed_;
};

// A fresh directory in the system's temporary directory, removed with its contents on destruction.
class ScratchDir {
public:
    static Result<ScratchDir> create() {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) return std::unexpected(CradleBinError::io(base::IoError::from_errno(ec.value())));
        std::string templ = (tmp / ".tmpXXXXXX").native();
        if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(CradleBinError::io(base::IoError::last()));
        return ScratchDir(fs::path(templ));
    }
    ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})), on_signal_(std::move(o.on_signal_)) {}
    ScratchDir& operator=(ScratchDir&&) = delete;
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

private:
    explicit ScratchDir(fs::path p) : path_(std::move(p)), on_signal_(path_) {}
    fs::path path_;
    base::RemoveOnSignal on_signal_;
};

CradleBinError changed(const fs::path& path) {
    return CradleBinError::archive_creation(
        base::IoError::other(fmt::format("{} changed while the cradleBin was being built", display(path))));
}

// What the pre-read saw of each entry, waited for the first time it is asked; no pre-read gives null.
using PreReadCheck = std::function<Result<const std::vector<Checked>*>()>;

// One entry of the archive, read from its file a block at a time. With a pre-read check, the
// file must still hold exactly what was checked.
Result<void> stream_entry(GzipStream& gz, const Entry& entry, std::size_t index, const PreReadCheck& pre_read,
                          const std::function<Result<void>(std::uint64_t)>& packed) {
    auto fd = io_result(base::open_regular(entry.source));
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(CradleBinError::io(base::IoError::last()));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (auto w = gz.write(TarWriter::entry_header(entry.name, size)); !w) return w;

    Result<void> written;
    auto read = signing::digest_stream(fd->get(), [&](std::string_view block) {
        written = gz.write(block);
        if (written) written = packed(block.size());
        return written.has_value();
    });
    if (!read) return std::unexpected(CradleBinError::archive_creation(read.error()));
    if (!written) return written;
    auto checked = pre_read();
    if (!checked) return std::unexpected(checked.error());
    const Checked* seen = *checked ? &(**checked)[index] : nullptr;
    // Shorter or longer than its header says, or other bytes or another size than the pre-read saw.
    if (read->size != size || (seen != nullptr && (seen->size != size || read->digest != seen->digest))) {
        return std::unexpected(changed(entry.source));
    }
    return gz.write(std::string(TarWriter::padding(size), '\0'));
}

// A cradleBin is run as a program. A new file already carries 0755 (less the umask); one we
// replace gets execute bits wherever it had read bits.
base::IoResult<void> commit_output(base::OutputFile& out) {
    std::optional<mode_t> mode;
    if (const auto old = out.old_mode()) mode = *old | ((*old & 0444) >> 2);
    return out.commit(mode);
}

}  // namespace

Result<fs::path> CradleBinBuilder::build() const {
    spdlog::info("Creating cradleBin: {}", display(output_));
    if (!is_valid_corvel_name(corvel_)) return std::unexpected(CradleBinError::invalid_corvel_name(corvel_));
    if (!is_valid_version(version_)) return std::unexpected(CradleBinError::invalid_version(version_));
    // By device and inode, so that neither a link nor ".." hides an input behind other text.
    if (const auto output = base::stat_path(output_)) {
        for (const auto& [target, source] : flintbins_) {
            if (const auto meta = base::stat_path(source); meta && same_file(*meta, *output)) {
                return std::unexpected(CradleBinError::output_is_flintbin(display(output_), display(source)));
            }
        }
    }

    std::string created = created_at_ ? format_created(*created_at_) : format_created(std::chrono::system_clock::now());
    CradleMetadata metadata{CradleInfo{corvel_, version_, std::move(created), flintbins_.size()}, flintbins_};

    std::vector<Entry> entries;
    entries.reserve(flintbins_.size());
    for (const auto& [target, source] : flintbins_) entries.push_back({source, flintbin_entry_name(corvel_, target)});

    spdlog::info("Creating payload archive");
    // Nothing is kept on disk while building: the archive is streamed into the output.
    // The scratch directory is still made, so a system without a usable temporary
    // directory fails here as it would with a scratch file.
    auto scratch = ScratchDir::create();
    if (!scratch) return std::unexpected(scratch.error());
    // The pre-read runs beside the building of the archive, which waits for it once the workers are
    // fed or at the end of the first entry; until then, every failure first waits for it too, and a
    // failed read wins, so a build fails as if the pre-read had been done first. (Reading ahead of
    // compression saves its whole time on many cores: on 15, 30 of 400 ms.)
    std::optional<PreReading> pre_reading;
    if (pre_read_ == PreRead::on) {
        spdlog::info("Pre-reading {} flintBins concurrently", entries.size());
        pre_reading.emplace(entries);
    }
    // Said once the pre-read is known to have passed: a build whose pre-read fails logs, as it
    // always did, nothing past the pre-read's line, and shows no progress.
    bool announced = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    const auto announce = [&] {
        if (std::exchange(announced, true)) return;
        spdlog::info("Creating self-extracting wrapper");
        if (progress_ && done > 0) progress_(done, total);
    };
    const PreReadCheck pre_read = [&]() -> Result<const std::vector<Checked>*> {
        if (!pre_reading) return nullptr;
        auto checked = pre_reading->settle();
        if (checked) announce();
        return checked;
    };
    const auto failed = [&](CradleBinError error) -> std::unexpected<CradleBinError> {
        if (auto checked = pre_read(); !checked) return std::unexpected(std::move(checked.error()));
        return std::unexpected(std::move(error));
    };

    if (!pre_reading) announce();
    std::string script;
    if (wrapper_template_) {
        auto text = io_result(base::read_file(*wrapper_template_, base::Content::text));
        if (!text) return failed(text.error());
        script = std::move(*text);
    } else {
        script = INSTALLER_SCRIPT;
    }

    auto toml = metadata_to_toml(metadata);
    if (!toml) return failed(toml.error());
    // The line feeds around the text count too: `test` holds everything between the markers.
    if (toml->size() + 2 > METADATA_LIMIT) {
        return failed(CradleBinError::metadata_serialize(
            fmt::format("the metadata takes {} bytes, more than the {} that `cradlebin test` reads; pack fewer "
                        "flintBins or name their folder by a shorter path",
                        toml->size() + 2, METADATA_LIMIT)));
    }

    std::string head = std::move(script);
    head.reserve(head.size() + toml->size() + 64);
    head += '\n';
    head += METADATA_START;
    head += '\n';
    head += *toml;
    head += '\n';
    head += METADATA_END;
    head += '\n';
    head += PAYLOAD_MARKER;
    head += '\n';

    // The path was named by the user: a link there is followed to the file it names.
    auto out = io_result(base::OutputFile::open(output_, 0755, base::Link::follow));
    if (!out) return failed(out.error());
    const auto sink = [file = &*out](std::string_view bytes) { return io_result(file->write(bytes)); };
    if (auto w = sink(head); !w) return failed(w.error());
    GzipStream gz(sink, workers_);
    // The total is only worth a stat of every flintBin when someone listens.
    for (std::size_t i = 0; progress_ && i < entries.size(); ++i) {
        if (auto meta = base::stat_path(entries[i].source)) total += meta->size;
    }
    // Past the input the stream holds, its next write would wait for a worker anyway: the pre-read is
    // waited for there, and the progress shown from there on.
    const std::uint64_t settle_at = gz.input_held();
    const auto packed = [&](std::uint64_t bytes) -> Result<void> {
        done += bytes;
        if (!announced && done >= settle_at) {
            if (auto checked = pre_read(); !checked) return std::unexpected(checked.error());
        }
        if (progress_ && announced) progress_(done, total);
        return {};
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto w = stream_entry(gz, entries[i], i, pre_read, packed); !w) return failed(w.error());
    }
    if (auto w = gz.write(std::string(TarWriter::trailer_size, '\0')); !w) return failed(w.error());
    if (auto w = gz.finish(); !w) return failed(w.error());
    // With no entry nothing has waited for it yet.
    if (auto checked = pre_read(); !checked) return std::unexpected(checked.error());
    if (auto c = io_result(commit_output(*out)); !c) return std::unexpected(c.error());

    spdlog::info("cradleBin created successfully");
    return output_;
}

}  // namespace tamsel::cradlebin

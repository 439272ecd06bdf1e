#include "tamsel/cradlebin/builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/archive.hpp"

namespace tamsel::cradlebin {

namespace fs = std::filesystem;

namespace {

using base::display;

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
CradleBinBuilder& CradleBinBuilder::pre_read(bool on) {
    pre_read_ = on;
    return *this;
}

Result<void> CradleBinBuilder::discover_flintbins() {
    spdlog::info("Building cradleBin for {} v{}", corvel_, version_);
    if (!base::exists(flintbins_dir_)) {
        return std::unexpected(CradleBinError::flintbins_dir_not_found(display(flintbins_dir_)));
    }
    auto names = io_result(base::list_names(flintbins_dir_));
    if (!names) return std::unexpected(names.error());

    TargetMap found;
    for (const std::string& entry : *names) {
        const std::string_view name = entry;
        if (base::check_utf8(name)) continue;
        if (!name.starts_with(corvel_)) continue;
        std::string_view rest = name;
        if (rest.ends_with(".flintbin")) rest.remove_suffix(std::strlen(".flintbin"));
        std::string target(rest);
        if (rest.size() > corvel_.size() && rest.starts_with(corvel_) && rest[corvel_.size()] == '-') {
            target = std::string(rest.substr(corvel_.size() + 1));
        }
        fs::path path = flintbins_dir_ / fs::path(entry);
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
// the disk busy, and a bounded number of threads on machines with little room.
std::size_t reader_count(std::size_t files) {
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    return std::min({files, cores, std::size_t{8}});
}

// Reads every source on a small pool of workers and hands the contents back in
// entry order. Failures are taken in the order the reads finish: the first one
// wins and the workers still at work are told to stop.
Result<std::vector<std::string>> read_concurrently(const std::vector<Entry>& entries) {
    struct Outcome {
        std::size_t index;
        Result<std::string> result;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Outcome> finished;
    std::vector<std::string> contents(entries.size());
    std::atomic<std::size_t> next{0};

    const auto work = [&](std::stop_token stop) {
        for (std::size_t i = next++; i < entries.size() && !stop.stop_requested(); i = next++) {
            Outcome outcome{i, std::string()};
            try {
                outcome.result = io_result(base::read_file(entries[i].source, stop));
            } catch (const std::exception& e) {
                outcome.result = std::unexpected(CradleBinError::task_join(fmt::format("task panicked: {}", e.what())));
            }
            {
                std::lock_guard lock(mutex);
                finished.push_back(std::move(outcome));
            }
            ready.notify_one();
        }
    };

    // Declared after what the threads use, so they are stopped and joined first.
    std::vector<std::jthread> workers;
    const std::size_t count = reader_count(entries.size());
    workers.reserve(count);
    const auto stop_all = [&] {
        for (auto& t : workers) t.request_stop();
    };
    for (std::size_t k = 0; k < count; ++k) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error& e) {
            stop_all();
            return std::unexpected(CradleBinError::task_join(fmt::format("task could not be started: {}", e.what())));
        }
    }
    for (std::size_t done = 0; done < entries.size(); ++done) {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !finished.empty(); });
        Outcome outcome = std::move(finished.front());
        finished.pop_front();
        lock.unlock();
        if (!outcome.result) {
            stop_all();
            return std::unexpected(std::move(outcome.result.error()));
        }
        contents[outcome.index] = std::move(*outcome.result);
    }
    return contents;
}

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
    ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    ScratchDir& operator=(ScratchDir&&) = delete;
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

private:
    explicit ScratchDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// Reads one source for the archive when it was not read ahead.
Result<std::string> read_source(const fs::path& path) {
    auto fd = io_result(base::open_read(path));
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(CradleBinError::io(base::IoError::last()));
    auto data = base::read_all(fd->get());
    if (!data) return std::unexpected(CradleBinError::archive_creation(data.error()));
    return std::move(*data);
}

Result<std::string> make_payload(const std::string& corvel, const TargetMap& targets, bool pre_read) {
    spdlog::info("Creating payload archive");
    // The scratch directory has nothing to hold: the archive stays in memory and
    // nothing reads a copy on disk. It is still made, so a system without a
    // usable temporary directory fails here as it would with a scratch file.
    auto scratch = ScratchDir::create();
    if (!scratch) return std::unexpected(scratch.error());

    std::vector<Entry> entries;
    entries.reserve(targets.size());
    for (const auto& [target, source] : targets) entries.push_back({source, "flintbins/" + corvel + "-" + target});

    TarWriter tar;
    if (pre_read) {
        spdlog::info("Pre-reading {} flintBins concurrently", entries.size());
        // What the readers return goes into the archive as is: each flintBin is read once.
        auto contents = read_concurrently(entries);
        if (!contents) return std::unexpected(contents.error());
        std::size_t total = TarWriter::trailer_size;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            total += TarWriter::entry_size(entries[i].name, (*contents)[i].size());
        }
        tar.reserve(total);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            tar.append_file(entries[i].name, (*contents)[i]);
            std::string().swap((*contents)[i]);
        }
    } else {
        for (const Entry& e : entries) {
            auto data = read_source(e.source);
            if (!data) return std::unexpected(data.error());
            tar.append_file(e.name, *data);
        }
    }
    tar.finish();
    std::string archive = tar.take();
    return gzip_best(archive);
}

}  // namespace

Result<fs::path> CradleBinBuilder::build() const {
    spdlog::info("Creating cradleBin: {}", display(output_));
    if (!is_valid_corvel_name(corvel_)) return std::unexpected(CradleBinError::invalid_corvel_name(corvel_));
    if (!is_valid_version(version_)) return std::unexpected(CradleBinError::invalid_version(version_));

    CradleMetadata metadata{
        CradleInfo{corvel_, version_, format_created(std::chrono::system_clock::now()), flintbins_.size()}, flintbins_};

    auto payload = make_payload(corvel_, flintbins_, pre_read_);
    if (!payload) return std::unexpected(payload.error());

    spdlog::info("Creating self-extracting wrapper");
    std::string script;
    if (wrapper_template_) {
        auto text = io_result(base::read_text_file(*wrapper_template_));
        if (!text) return std::unexpected(text.error());
        script = std::move(*text);
    } else {
        script = INSTALLER_SCRIPT;
    }

    auto toml = metadata_to_toml(metadata);
    if (!toml) return std::unexpected(toml.error());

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

    auto opened = io_result(base::open_file(output_, O_WRONLY | O_CREAT | O_TRUNC, 0755));
    if (!opened) return std::unexpected(opened.error());
    base::Fd& out = *opened;
    if (auto w = io_result(base::write_all(out.get(), head)); !w) return std::unexpected(w.error());
    if (auto w = io_result(base::write_all(out.get(), *payload)); !w) return std::unexpected(w.error());

    // A cradleBin is run as a program. A file we created already carries 0755 (less
    // the umask); one we replaced gets execute bits wherever it has read bits. Only
    // regular files: "-o /dev/null" must not change the device. If the change is
    // refused the cradleBin is still complete, and `cradlebin test` reports the bits.
    struct stat st {};
    if (::fstat(out.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        const mode_t mode = st.st_mode & 07777;
        const mode_t wanted = mode | ((mode & 0444) >> 2);
        if (wanted != mode) (void)::fchmod(out.get(), wanted);
    }
    if (out.close() != 0) return std::unexpected(CradleBinError::io(base::IoError::last()));

    spdlog::info("cradleBin created successfully");
    return output_;
}

}  // namespace tamsel::cradlebin

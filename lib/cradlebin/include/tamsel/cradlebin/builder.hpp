#pragma once
// CradleBinBuilder: finds a corvel's flintBins in a directory and writes them,
// with the installer script and the metadata document, into one cradleBin.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tamsel/cradlebin/error.hpp"
#include "tamsel/cradlebin/format.hpp"

namespace tamsel::cradlebin {

// Whether every flintBin is read once, concurrently, before the archive is written: a file
// that cannot be read then fails the build before any output, and the disk reads overlap.
enum class PreRead { on, off };

class CradleBinBuilder {
public:
    // Defaults: flintBins in "flintbins", output "{corvel}-{version}.cradle", the built-in installer, pre-read on.
    CradleBinBuilder(std::string corvel, std::string version);

    CradleBinBuilder& flintbins_dir(std::filesystem::path dir);
    CradleBinBuilder& output(std::filesystem::path path);
    CradleBinBuilder& wrapper_template(std::filesystem::path path);
    CradleBinBuilder& pre_read(PreRead mode);
    // Compression workers; 0 (the default) for one per available core. The output is
    // the same bytes whatever the number.
    CradleBinBuilder& workers(unsigned count);
    // Hears of the flintBin bytes packed of all there are, as build() goes.
    CradleBinBuilder& on_progress(ProgressFn report);
    // The creation time the metadata records; by default the time of build().
    CradleBinBuilder& created_at(std::chrono::sys_seconds when);

    // Fills the target map from the flintBins directory, replacing what it held. The
    // output, set before, is left out when it is a cradleBin (an earlier build); a name
    // holding a line feed is refused.
    Result<void> discover_flintbins();
    // Writes the cradleBin and returns the output path. Does not change the builder.
    // An output that is one of the flintBins is refused before anything is written.
    Result<std::filesystem::path> build() const;

    const std::string& corvel() const { return corvel_; }
    const std::string& version() const { return version_; }
    const std::filesystem::path& output_path() const { return output_; }
    // Target name -> source path, in the order every listing of targets uses.
    const TargetMap& flintbins() const { return flintbins_; }

private:
    std::string corvel_;
    std::string version_;
    std::filesystem::path flintbins_dir_ = "flintbins";
    std::filesystem::path output_;
    std::optional<std::filesystem::path> wrapper_template_;
    PreRead pre_read_ = PreRead::on;
    unsigned workers_ = 0;
    std::optional<std::chrono::sys_seconds> created_at_;
    TargetMap flintbins_;
    ProgressFn progress_;
};

// The cradleBin format's corvel-name rule, for a name that only goes into file names and the
// metadata: letters and digits of any script (Unicode alphabetic and numeric), "-" and "_"; the
// empty name passes. The scaffolders apply the stricter crate-name rule; see ARCHITECTURE.md.
bool is_valid_corvel_name(std::string_view name);
// At least one ASCII digit.
bool is_valid_version(std::string_view version);

}  // namespace tamsel::cradlebin

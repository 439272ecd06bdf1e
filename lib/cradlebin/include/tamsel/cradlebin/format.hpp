#pragma once
// The byte layout of a cradleBin file: installer script, metadata between two
// marker lines, then the payload marker line and the gzip payload.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/cradlebin/error.hpp"

namespace tamsel::cradlebin {

// Told how far long work is, in bytes of a known total, on the thread that does the work. The
// library prints nothing; the command line draws it.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The default installer: a bash script that unpacks the payload and installs the
// flintBin that fits the host. Kept as a real file (templates/installer.sh).
extern const std::string_view INSTALLER_SCRIPT;

inline constexpr std::string_view METADATA_START = "__METADATA_START__";
inline constexpr std::string_view METADATA_END = "__METADATA_END__";
inline constexpr std::string_view PAYLOAD_MARKER = "__EMBEDDED_PAYLOAD__";
// The most bytes between the two metadata markers that a reader holds: metadata runs to a
// few hundred bytes per target, and holding more would make memory grow with the file.
// The builder refuses metadata that would not fit.
inline constexpr std::size_t METADATA_LIMIT = std::size_t{1} << 20;

// Where each line of `bytes` that is exactly the payload marker starts, as the installer's
// `grep -n "^__EMBEDDED_PAYLOAD__$"` finds them: the marker with a line feed in `bytes` before it,
// and one after it or, when the bytes end the file (AtEnd::file), the end of `bytes` (grep reads
// a last line without its line feed too). A line at the very start of `bytes` is not seen: callers
// that need it put the line feed in front.
enum class AtEnd { more, file };
std::vector<std::size_t> marker_lines(std::string_view bytes, AtEnd at_end = AtEnd::more);

// The folder of the payload archive that the installer takes flintBins from, and the
// name a target's flintBin has in it.
inline constexpr std::string_view FLINTBINS_DIR = "flintbins/";
std::string flintbin_entry_name(std::string_view corvel, std::string_view target);

// The "cradle" table of the metadata document.
struct CradleInfo {
    std::string corvel;
    std::string version;
    std::string created;  // RFC 3339 text, kept as written
    std::uint64_t architecture_count = 0;
    friend bool operator==(const CradleInfo&, const CradleInfo&) = default;
};

using TargetMap = std::map<std::string, std::filesystem::path>;

struct CradleMetadata {
    CradleInfo cradle;
    TargetMap architectures;  // target name -> path the flintBin was read from
    friend bool operator==(const CradleMetadata&, const CradleMetadata&) = default;
};

// UTC RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that hold the time exactly.
std::string format_created(std::chrono::system_clock::time_point when);
// Whole seconds, without fraction digits: any year up to 9999 (SOURCE_DATE_EPOCH).
std::string format_created(std::chrono::sys_seconds when);

// The TOML text: [cradle] with its four keys in order, then [architectures]; ends with a line feed.
// Fails with MetadataSerialize when a path is not UTF-8 or the count does not fit a TOML integer.
Result<std::string> metadata_to_toml(const CradleMetadata& metadata);

// Reads a metadata document; unknown keys and tables are ignored. Fails with MetadataParse.
Result<CradleMetadata> metadata_from_toml(std::string_view text);

}  // namespace tamsel::cradlebin

#pragma once
// `validate depot`: which built binaries in a depot are older than their reference time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamsel/base/dir.hpp"

namespace tamsel::commands::depot {

struct DepotBinary {
    std::string name;
    std::string triple;  // the triple directory's name, or "flat"
    base::Stamp modified;
    std::uint64_t size = 0;
    bool stale = false;
};

// The modification time of the newest file in a source tree (three directory levels deep,
// skipping hidden directories, target, node_modules and links); nullopt when there is none.
std::optional<base::Stamp> newest_source_time(const std::filesystem::path& source);

// `now` minus the threshold, or `now` when that point cannot be represented.
base::Stamp threshold_reference(base::Stamp now, std::uint64_t hours);

// The binaries of a depot, sorted by name then triple; the stale flags are not set.
// Fails when the depot directory cannot be listed.
base::IoResult<std::vector<DepotBinary>> scan_depot(const std::filesystem::path& depot);

// Whole seconds from `modified` to `now`, 0 when `modified` lies in the future.
std::uint64_t age_seconds(base::Stamp modified, base::Stamp now);
std::string age_text(base::Stamp modified, base::Stamp now);
std::string size_text(std::uint64_t size);

}  // namespace tamsel::commands::depot

#pragma once
// `validate depot`: which built binaries in a depot are older than their reference time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/validate/dir_scan.hpp"
#include "support/error.hpp"

namespace tamsel::commands::depot {

struct DepotBinary {
    std::string name;
    std::string triple;  // the triple directory's name, or "flat"
    dirscan::Stamp modified;
    std::uint64_t size = 0;
    bool stale = false;
};

// The modification time of the newest file in a source tree (three directory levels deep,
// skipping hidden directories, target, node_modules and links); nullopt when there is none.
std::optional<dirscan::Stamp> newest_source_time(const std::filesystem::path& source);

// `now` minus the threshold, or `now` when that point cannot be represented.
dirscan::Stamp threshold_reference(dirscan::Stamp now, std::uint64_t hours);

// The binaries of a depot, sorted by name then triple; the stale flags are not set.
// On failure, the errno of listing the depot directory.
std::expected<std::vector<DepotBinary>, int> scan_depot(const std::filesystem::path& depot);

// Whole seconds from `modified` to `now`, 0 when `modified` lies in the future.
std::uint64_t age_seconds(dirscan::Stamp modified, dirscan::Stamp now);
std::string age_text(dirscan::Stamp modified, dirscan::Stamp now);
std::string size_text(std::uint64_t size);

Result<> depot_audit(const cli::ValidateCommand::Depot& args);

}  // namespace tamsel::commands::depot

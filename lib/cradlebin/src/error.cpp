/*
 * Builds the library's error values: each factory pairs a kind, which code can branch on, with a
 * finished English message. Factories that wrap a failure from a lower layer, such as an I/O error
 * or a TOML parser's text, also pass that text on its own as a third value, so the cause is given
 * without the prefix. Callers hand the result back inside std::unexpected, as the metadata and
 * gzip code do.
 */
#include "tamsel/cradlebin/error.hpp"

#include <fmt/format.h>

namespace tamsel::cradlebin {

using K = CradleBinError::Kind;

CradleBinError CradleBinError::invalid_corvel_name(const std::string& name) {
    return {K::InvalidCorvelName,
            fmt::format("Invalid corvel name '{}': must contain only alphanumeric characters and hyphens", name)};
}
CradleBinError CradleBinError::invalid_version(const std::string& version) {
    return {K::InvalidVersion, fmt::format("Invalid version '{}': must be valid semver (e.g., 1.0.0)", version)};
}
// No quotes are added around the name here, unlike the corvel name's message, so the caller passes
// it already quoted.
CradleBinError CradleBinError::invalid_flintbin_name(const std::string& quoted) {
    return {K::InvalidFlintBinName, fmt::format("Invalid flintBin name {}: must not contain a line feed", quoted)};
}
CradleBinError CradleBinError::flintbins_dir_not_found(const std::string& dir) {
    return {K::FlintBinsDirNotFound, fmt::format("flintBins directory not found: {}", dir)};
}
CradleBinError CradleBinError::no_flintbins_found(const std::string& corvel, const std::string& dir) {
    return {K::NoFlintBinsFound, fmt::format("No flintBins found for corvel '{}' in {}", corvel, dir)};
}
CradleBinError CradleBinError::output_is_flintbin(const std::string& output, const std::string& flintbin) {
    return {
        K::OutputIsFlintBin,
        fmt::format("Output {} is the flintBin {}: a cradleBin never replaces one of its inputs", output, flintbin)};
}
// A cause of "disk full" gives the message "Failed to create archive: disk full" and the third
// value "disk full". The gzip stream also reports exhausted memory this way, from ENOMEM.
CradleBinError CradleBinError::archive_creation(const base::IoError& e) {
    return {K::ArchiveCreation, "Failed to create archive: " + e.message(), e.message()};
}
CradleBinError CradleBinError::metadata_parse(const std::string& toml_error) {
    return {K::MetadataParse, "Failed to parse metadata: " + toml_error, toml_error};
}
CradleBinError CradleBinError::metadata_serialize(const std::string& toml_error) {
    return {K::MetadataSerialize, "Failed to serialize metadata: " + toml_error, toml_error};
}
CradleBinError CradleBinError::payload_boundary_not_found() {
    return {K::PayloadBoundaryNotFound, "Payload boundary marker not found in cradleBin file"};
}
CradleBinError CradleBinError::io(const base::IoError& e) { return {K::Io, "I/O error: " + e.message(), e.message()}; }
CradleBinError CradleBinError::task_join(const std::string& task_error) {
    return {K::TaskJoin, "Task execution failed: " + task_error, task_error};
}
CradleBinError CradleBinError::validation(const std::string& text) {
    return {K::Validation, "Validation failed: " + text};
}

}  // namespace tamsel::cradlebin

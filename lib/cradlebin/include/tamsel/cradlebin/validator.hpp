#pragma once
// Reading cradleBins: the metadata and payload readers, and the seven-test check
// behind `cradlebin test`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/cradlebin/error.hpp"
#include "tamsel/cradlebin/format.hpp"

namespace tamsel::cradlebin {

// The metadata document between the two metadata markers.
Result<CradleMetadata> extract_metadata(const std::filesystem::path& path);
// A copy of everything after the payload marker line (possibly empty).
Result<std::string> extract_payload(const std::filesystem::path& path);

// The same, on bytes already in memory.
Result<CradleMetadata> metadata_from_bytes(std::string_view file);
// Offset of the first byte after the first line that is exactly the payload marker.
std::optional<std::size_t> payload_offset(std::string_view file);

struct TestResult {
    std::string name;
    bool passed = false;
    std::optional<std::string> error;  // the reason, present exactly when failed
};

// Always seven results, in a fixed order; never fails itself. The file is read once, a
// chunk at a time, and its payload is checked through gzip and tar as it goes by.
// `progress` hears of the bytes read of the file's size.
std::vector<TestResult> validate_cradlebin(const std::filesystem::path& path, const ProgressFn& progress = {});

}  // namespace tamsel::cradlebin

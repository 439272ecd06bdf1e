#pragma once
// Reading cradleBins: the metadata and payload readers, and the seven-test check
// behind `cradlebin test`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/cradlebin/error.hpp"
#include "tamsel/cradlebin/format.hpp"

namespace tamsel::cradlebin {

// The readers of a cradleBin share one streaming reader with `validate_cradlebin`: the file is
// read a chunk at a time, and the metadata between its markers is held only up to METADATA_LIMIT.

// The metadata document between the first start marker and the first end marker after it.
Result<CradleMetadata> extract_metadata(const std::filesystem::path& path);
// A copy of everything after the first line that is exactly the payload marker (possibly empty).
Result<std::string> extract_payload(const std::filesystem::path& path);
// The metadata of the file's head, up to its payload marker line, as `test` reads it; a file with
// no marker line within `limit` bytes fails with PayloadBoundaryNotFound.
Result<CradleMetadata> head_metadata(const std::filesystem::path& path, std::uint64_t limit);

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

#pragma once
// Where a corvel's Rust sources are: the source root, the walk that collects `.rs` files
// through links without looping, paths relative to the corvel, and the test-path rule.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/base/io_error.hpp"

namespace tamsel::scan {

// Where a corvel's sources are: two rules.
//
// The root of the transport checks (`validate transport`, `validate transport-report`): `crates`
// itself (the whole tree) when one of its entries has a `src`; otherwise `src` when it exists.
// None when neither holds, and none when `crates` exists but cannot be listed: then `src` is not
// tried either.
std::optional<std::filesystem::path> find_source_root(const std::filesystem::path& corvel);

// `crates` whenever it exists (links followed), else `src` when it exists, else none: the root of
// `migrate transport`, and of `validate glyphcipher`, which then scans the corvel directory itself.
std::optional<std::filesystem::path> crates_or_src(const std::filesystem::path& corvel);

// The extension as base::file_extension finds it, compared case-sensitively, so "main.RS" and
// ".rs" are not sources.
bool has_rs_extension(std::string_view name);

// What a walk does with a directory it cannot list.
enum class ListFailure {
    skip,  // leave its files out and go on
    stop,  // end the walk with that directory and the error
};

struct WalkFailure {
    std::filesystem::path dir;
    base::IoError error;
};

struct WalkRules {
    ListFailure on_list_failure = ListFailure::skip;
    // Entries with such names are passed over, with everything below them.
    bool (*skip)(std::string_view name) = nullptr;
};

// Depth first, each directory in the order the system lists it: an entry that is a directory
// (links followed) is walked where it is met, any other entry with the `rs` extension is
// appended. A directory already entered (the same device and inode) is not entered again by
// another path, so a link back up the tree ends there instead of looping, and links that reach
// one directory by many paths cost one walk of it: its files come once, under the first path.
std::expected<void, WalkFailure> walk_rs_files(const std::filesystem::path& root, const WalkRules& rules,
                                               std::vector<std::filesystem::path>& out);

// The validators' walk: nothing skipped by name, directories that cannot be listed left out.
void collect_rs_files(const std::filesystem::path& root, std::vector<std::filesystem::path>& out);

// `file` relative to `base`, compared component by component, written with "/" between
// components and lossy where a name is not UTF-8; the whole path when `file` is not under `base`.
std::string relative_path(const std::filesystem::path& file, const std::filesystem::path& base);

// The final component as text (lossy), or none when the path ends in "..", is a root, or has
// no components, as "" and "." have not.
std::optional<std::string> final_name(const std::filesystem::path& path);

// Which sources are tests: two rules, each with the marker TEST_MODULE_MARKER in the text.
//
// The transport checks and `migrate transport`: a path relative to the corvel under a tests
// directory, or named *_test.rs. The transport checks also take a text that holds the marker
// anywhere (`TransportFile::is_test_file`); the migration does not.
bool is_test_path(std::string_view relative);

// `validate glyphcipher`: the whole path, not only the part under the corvel, so that a corvel
// kept under a tests directory is all tests: a `tests` or `test` directory on it, or a name
// ending in "_test.rs" or "_tests.rs"; or a text that begins with the marker.
bool is_test_source_by_whole_path(std::string_view path, std::string_view text);

}  // namespace tamsel::scan

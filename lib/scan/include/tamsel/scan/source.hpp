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

// The root of a corvel's sources: `crates` itself (the whole tree) when one of its entries has
// a `src`; otherwise `src` when it exists. None when neither holds, and none when `crates`
// exists but cannot be listed: then `src` is not tried either.
std::optional<std::filesystem::path> find_source_root(const std::filesystem::path& corvel);

// The extension is what follows the name's last dot, unless that dot is the first character;
// compared case-sensitively, so "main.RS" and ".rs" are not sources.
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
// appended. A directory that the walk is already inside is not entered again, so a link back
// up the tree ends there instead of looping; every other link is followed.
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

// Sources under a tests directory, or named *_test.rs.
bool is_test_path(std::string_view relative);

}  // namespace tamsel::scan

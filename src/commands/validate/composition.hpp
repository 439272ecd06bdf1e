#pragma once
// `validate composition`: is there a built binary for every member of a composition?
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tamsel::commands::composition {

// The compositions manifest: composition name -> member corvel names, in order.
struct Manifest {
    std::map<std::string, std::vector<std::string>> compositions;
};

// The manifest built into the tool, used when no compositions.toml is found.
std::string_view builtin_manifest_text();

// Reads a manifest document; on failure the reason, for the cause line of the error.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The manifest at `manifest` if given; else compositions.toml in the corvels directory,
// else in its parent; else the built-in one.
Result<Manifest> load_manifest(const std::optional<std::filesystem::path>& manifest,
                               const std::filesystem::path& corvels_dir);

// A composition name (lower-cased) or a comma-separated list of corvel names.
std::vector<std::string> resolve_members(const Manifest& manifest, std::string_view argument);

}  // namespace tamsel::commands::composition

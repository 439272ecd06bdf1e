#pragma once
// Validators of a corvel's shape and of its deliverable: `validate corvel`,
// `validate monobin` and `validate flintbin`.
#include <filesystem>

#include "support/error.hpp"

namespace tamsel::commands {

// The workspace shape: manifest, specs/, crates/ with a *-core crate, README.md,
// and which corvel traits the core crates mention.
Result<> validate_corvel(const std::filesystem::path& path);

// The shape check, then the one-binary rule on the workspace manifest.
Result<> validate_monobin(const std::filesystem::path& path);

// A compiled binary (an existing non-directory path): size, linking, stripping.
// Anything else is a project: the MonoBin check, then cargo tree, deny.toml,
// cargo fmt and cargo clippy run in it.
Result<> validate_flintbin(const std::filesystem::path& path);

}  // namespace tamsel::commands

#pragma once
// What a scaffolder writes, as data: directories and files with their text, in the
// order they are made. Writers build a plan; one function carries it out.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsel/base/embedded.hpp"
#include "tamsel/base/io_error.hpp"
#include "tamsel/scaffold/render.hpp"

namespace tamsel::scaffold {

struct PlanEntry {
    enum class Kind { directory, file };
    Kind kind;
    std::filesystem::path path;
    std::string text;  // files only
};

using Plan = std::vector<PlanEntry>;

// A step of a layout: a directory to create, or a file made from the template at
// `path` + ".tmpl". The path is relative to the output root and may hold placeholders.
struct LayoutEntry {
    PlanEntry::Kind kind;
    std::string_view path;
};

// Every template, embedded from templates/scaffold/ (paths relative to that folder).
std::span<const base::EmbeddedFile> templates();

// The layout under `root` with paths and templates rendered from `values`; the
// templates are looked up under `folder` ("new-corvel"). A template that is missing
// or does not render is an error naming it.
std::expected<Plan, std::string> make_plan(const std::filesystem::path& root, std::string_view folder,
                                           std::span<const LayoutEntry> layout, const Values& values);

// Creates each directory with its missing parents and writes each file whole
// (created, or an existing one replaced by rename, a link itself and not what it
// names), in order. Stops at the first failure, which is the system's error as it
// stands; what was written before it stays.
base::IoResult<void> write_plan(const Plan& plan);

// The first path the plan writes, or a folder on the way to one below `root`, that is a
// symbolic link: writing there could land outside the tree the user named. `root` itself
// may be a link.
std::optional<std::filesystem::path> first_link(const Plan& plan, const std::filesystem::path& root);

}  // namespace tamsel::scaffold

#pragma once
// The tree of a new corvel workspace: the workspace manifest, the core and server
// crates, and the documents and automation, in the order they are created.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tamsel/scaffold/names.hpp"
#include "tamsel/scaffold/plan.hpp"

namespace tamsel::scaffold {

// The workspace layout below the target directory, grouped by the writer that owns
// each step: workspace manifest, core crate, server crate, supply-chain policy,
// workflows, capability registry, specification stub, README, conventions.
std::span<const LayoutEntry> new_corvel_layout();

// Every placeholder value of a corvel's templates. `date` is the specification
// stub's date ("March 07, 2026").
Values corvel_values(const ScaffoldNames& names, std::string_view description, std::string_view date);

// The plan for the workspace at `target` (the target directory itself excluded).
std::expected<Plan, std::string> plan_new_corvel(const std::filesystem::path& target, const ScaffoldNames& names,
                                                 std::string_view description, std::string_view date);

}  // namespace tamsel::scaffold

#pragma once
// What the scaffolders write into or beside an existing corvel: a new library crate,
// a systemd unit, the transport kit module.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tamsel/scaffold/plan.hpp"

namespace tamsel::scaffold {

// crates/{crate}/src, its Cargo.toml (depending on the corvel's core crate) and lib.rs, under `workspace`.
// lib.rs allows clippy's doc_markdown only when its docs name the crate or the corvel by a word
// the lint takes for code (see reads_as_code_in_docs).
std::expected<Plan, std::string> plan_new_crate(const std::filesystem::path& workspace, std::string_view corvel,
                                                std::string_view crate_name);

// Whether clippy's doc_markdown lint takes a word of a doc comment for code that should be in
// backticks: one with "_" (unless it also holds "-"), or an upper camel-case word ("MyCorvel",
// a plural "s" aside) that is not one of the names the lint knows ("GitHub").
bool reads_as_code_in_docs(std::string_view word);

// The file name of a corvel's unit in a role: "{lower name}-{role}.service".
std::string unit_file_name(std::string_view corvel, std::string_view role);

// {output}/{unit_file_name}: the hardened service unit.
std::expected<Plan, std::string> plan_systemd_unit(const std::filesystem::path& output, std::string_view corvel,
                                                   std::string_view role);

// {output}/transport.rs.
std::expected<Plan, std::string> plan_transport_kit(const std::filesystem::path& output, std::string_view corvel);

// A role names a unit and directories in it: ASCII letters, digits, ".", "-" and "_",
// not "." or "..". Otherwise the reason, for the user.
std::expected<void, std::string> check_role(std::string_view role);

}  // namespace tamsel::scaffold

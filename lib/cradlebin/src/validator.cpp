#include "tamsel/cradlebin/validator.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::cradlebin {

namespace fs = std::filesystem;

namespace {

Result<std::string> read_whole(const fs::path& path) { return io_result(base::read_file(path)); }

}  // namespace

Result<CradleMetadata> metadata_from_bytes(std::string_view file) {
    const std::size_t start = file.find(METADATA_START);
    if (start == std::string_view::npos) {
        return std::unexpected(CradleBinError::validation("Metadata start marker not found"));
    }
    const std::size_t body = start + METADATA_START.size();
    const std::size_t end = file.find(METADATA_END, body);
    if (end == std::string_view::npos) {
        return std::unexpected(CradleBinError::validation("Metadata end marker not found"));
    }
    const std::string_view block = file.substr(body, end - body);
    if (auto bad = base::check_utf8(block)) {
        return std::unexpected(CradleBinError::validation("Metadata not valid UTF-8: " + bad->describe()));
    }
    return metadata_from_toml(base::trim_white_space(block));
}

std::optional<std::size_t> payload_offset(std::string_view file) {
    std::size_t at = 0;
    for (;;) {
        at = file.find(PAYLOAD_MARKER, at);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t after = at + PAYLOAD_MARKER.size();
        const bool line_start = at == 0 || file[at - 1] == '\n';
        if (line_start && after < file.size() && file[after] == '\n') return after + 1;
        at += 1;
    }
}

Result<CradleMetadata> extract_metadata(const fs::path& path) {
    auto data = read_whole(path);
    if (!data) return std::unexpected(data.error());
    return metadata_from_bytes(*data);
}

Result<std::string> extract_payload(const fs::path& path) {
    auto data = read_whole(path);
    if (!data) return std::unexpected(data.error());
    const auto offset = payload_offset(*data);
    if (!offset) return std::unexpected(CradleBinError::payload_boundary_not_found());
    // Drop the head in place rather than copy the payload out of the file's bytes.
    data->erase(0, *offset);
    return std::move(*data);
}

namespace {

TestResult pass(std::string name) { return {std::move(name), true, std::nullopt}; }
TestResult fail(std::string name, std::string reason) { return {std::move(name), false, std::move(reason)}; }

TestResult test_exists(const fs::path& path) {
    if (base::exists(path)) return pass("File exists");
    return fail("File exists", "cradleBin file not found");
}

// The installer is meant to run as "./file": any execute bit will do, as for a shell.
TestResult test_executable(const fs::path& path) {
    const auto meta = base::stat_path(path);
    if (!meta) return fail("File executable", "Cannot read permissions: " + meta.error().message());
    if ((meta->mode & 0111) != 0) return pass("File executable");
    return fail("File executable", fmt::format("No execute permission (mode {:04o})", meta->mode & 07777));
}

TestResult test_shebang(const fs::path& path) {
    auto data = base::read_file(path);
    if (!data) return fail("Shebang present", "Failed to read file: " + data.error().message());
    if (data->starts_with("#!/bin/bash") || data->starts_with("#!/usr/bin/env bash")) return pass("Shebang present");
    return fail("Shebang present", "Invalid or missing shebang");
}

TestResult test_boundary(const fs::path& path) {
    auto data = base::read_file(path);
    if (!data) return fail("Payload boundary found", "Failed to read: " + data.error().message());
    if (payload_offset(*data)) return pass("Payload boundary found");
    return fail("Payload boundary found", "Marker not found");
}

TestResult test_metadata(const fs::path& path) {
    auto m = extract_metadata(path);
    if (m) return pass("Metadata extraction");
    return fail("Metadata extraction", m.error().message());
}

TestResult test_payload(const fs::path& path) {
    auto p = extract_payload(path);
    if (!p) return fail("Payload extraction", p.error().message());
    if (p->empty()) return fail("Payload extraction", "Payload is empty");
    spdlog::debug("Extracted payload: {} bytes", p->size());
    return pass("Payload extraction");
}

TestResult test_architectures(const fs::path& path) {
    auto m = extract_metadata(path);
    if (!m) return fail("Architecture count", m.error().message());
    if (m->cradle.architecture_count == 0) return fail("Architecture count", "No architectures found");
    return pass(fmt::format("Architecture count ({})", m->cradle.architecture_count));
}

}  // namespace

std::vector<TestResult> validate_cradlebin(const fs::path& path) {
    spdlog::info("Starting cradleBin validation");
    std::vector<TestResult> results;
    results.reserve(7);
    results.push_back(test_exists(path));
    results.push_back(test_executable(path));
    results.push_back(test_shebang(path));
    results.push_back(test_boundary(path));
    results.push_back(test_metadata(path));
    results.push_back(test_payload(path));
    results.push_back(test_architectures(path));
    std::size_t passed = 0;
    for (const auto& r : results) passed += r.passed ? 1 : 0;
    spdlog::info("Validation complete: {}/{} tests passed", passed, results.size());
    return results;
}

}  // namespace tamsel::cradlebin

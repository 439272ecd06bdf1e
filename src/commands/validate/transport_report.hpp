#pragma once
// `validate transport-report`: the transport audit of every corvel in a parent directory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsel/scan/transport.hpp"

namespace tamsel::commands::transport_report {

enum class AuditStatus {
    compliant,      // no self-binding, some injection
    warnings,       // no self-binding, no injection (also a corvel without sources)
    non_compliant,  // some self-binding
    skipped,        // exempt by name, or no source root
};

std::string_view json_text(AuditStatus status);
std::string_view glyph(AuditStatus status);

struct CorvelAudit {
    std::string name;
    std::uint64_t self_bind_count = 0;
    std::uint64_t injection_count = 0;
    std::uint64_t platform_issues = 0;
    bool has_dep = false;  // depends on the tamsel-core crate
    AuditStatus status = AuditStatus::skipped;
};

// Whole names, ASCII letters compared without case; other bytes exactly.
bool is_exempt(std::string_view name, const std::vector<std::string>& exempt);

// The audit of one entry of the parent directory; none when it is not a directory (links
// followed) holding a Cargo.toml, which the report leaves out altogether.
std::optional<CorvelAudit> audit_corvel(const std::filesystem::path& dir, std::string name,
                                        const std::vector<std::string>& exempt, const scan::TransportScanner& scanner);

// The Markdown report of audits sorted by name, stamped with `now` in UTC.
std::string render_markdown_report(const std::vector<CorvelAudit>& audits, std::chrono::system_clock::time_point now);

nlohmann::ordered_json report_json(const std::vector<CorvelAudit>& audits);

}  // namespace tamsel::commands::transport_report

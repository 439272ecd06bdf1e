#pragma once
// `validate glyphcipher`: whether a corvel's accept loop reads the glyphCipher signal byte, its
// clients send one, and any legacy first-byte dispatch logs a deprecation warning.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "tamsel/scan/patterns.hpp"

namespace tamsel::commands::glyphcipher {

// Server side: the signal bytes, their constants and the detection helpers.
inline constexpr std::array<scan::Pattern, 10> SIGNAL_DETECTION_PATTERNS{{
    {"0xEC", "clear signal byte constant"},
    {"0xED", "mito signal byte constant"},
    {"0xEE", "nuclear signal byte constant"},
    {"SIGNAL_CLEAR", "glyphCipher clear constant import"},
    {"SIGNAL_MITO", "glyphCipher mito constant import"},
    {"SIGNAL_NUCLEAR", "glyphCipher nuclear constant import"},
    {"detect_signal", "glyphCipher signal detection call"},
    {"glyphcipher", "glyphCipher module reference"},
    {"glyphCipher", "glyphCipher reference (camelCase)"},
    {"is_signal_byte", "signal byte classification"},
}};

// Client side: a signal byte put in front of what the client sends.
inline constexpr std::array<scan::Pattern, 5> CLIENT_SIGNAL_PATTERNS{{
    {"send_clear_signal", "glyphCipher client signal helper"},
    {"[0xEC, 0x01]", "clear JSON-RPC signal literal"},
    {"[0xEC, 0x02]", "clear BTSP binary signal literal"},
    {"SIGNAL_CLEAR", "signal constant for client prepend"},
    {"write_all(&[0xEC", "manual signal write"},
}};

// Any one marks an accept loop that looks at the first byte.
inline constexpr std::array<std::string_view, 6> ACCEPT_LOOP_PATTERNS{
    "peek_protocol", "detect_signal", "read(&mut byte", "read_exact(&mut first", "first_byte", "AsyncReadExt",
};

// The older dispatch on the first byte of an unsignalled connection.
inline constexpr std::array<std::string_view, 4> LEGACY_DISPATCH_PATTERNS{
    "b'{' =>",
    "0x7B =>",
    "Protocol::Binary",
    "Protocol::JsonRpc",
};

// A deprecation log near legacy dispatch.
inline constexpr std::array<std::string_view, 9> DEPRECATION_MARKERS{
    "DEPRECATED", "unsignalled",    "legacy",    "warn!",      "tracing::warn",
    "error!",     "tracing::error", "log::warn", "log::error",
};

enum class ComplianceLevel { none, partial, full };

// "NONE", "PARTIAL", "FULL".
std::string_view level_word(ComplianceLevel level);

struct GlyphCipherAudit {
    std::string corvel;
    ComplianceLevel compliance = ComplianceLevel::none;
    std::vector<std::string> signal_detection;  // "{relative path}: {description}"
    std::vector<std::string> client_signals;
    bool accept_loop_found = false;
    bool legacy_warns = false;  // some file with legacy dispatch logs a deprecation
    std::vector<std::string> issues;
    std::vector<std::string> notes;
};

// FULL takes all three signals and no issue left; without server-side detection it is NONE,
// or PARTIAL when at least the clients signal.
ComplianceLevel grade(const GlyphCipherAudit& audit);

// Walks and scans the corvel and grades it. Fails when a directory of the walk cannot be
// listed ("reading directory …") or a source cannot be read as UTF-8 ("reading …").
Result<GlyphCipherAudit> audit_corvel(const std::filesystem::path& corvel);

nlohmann::ordered_json audit_json(const GlyphCipherAudit& audit);

}  // namespace tamsel::commands::glyphcipher

#pragma once
// The transport standard's pattern tables, in one place for the validators and the migration.
// Every pattern is a plain, case-sensitive substring; rows are reported in table order.
#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

namespace tamsel::scan {

struct Pattern {
    std::string_view text;
    std::string_view description;
};

struct MigrationPattern {
    std::string_view text;
    std::string_view description;
    std::string_view suggestion;
};

// A corvel that binds its own listener decides for itself where it listens; searched in the
// whole text of every file that is not a test.
inline constexpr std::array<Pattern, 6> SELF_BINDING_PATTERNS{{
    {"TcpListener::bind", "hardcoded TCP self-binding"},
    {"UnixListener::bind", "hardcoded UDS self-binding"},
    {".bind(\"0.0.0.0", "hardcoded bind-all address"},
    {".bind(\"127.0.0.1", "hardcoded localhost bind"},
    {"--port", "CLI port flag (transport should be injected)"},
    {"--socket", "CLI socket flag (transport should be injected)"},
}};

// What the migration rewrites, line by line. Not the table above: the two listener rows end in
// an opening parenthesis, there are no flag rows, and row 4 reads "binding".
inline constexpr std::array<MigrationPattern, 4> MIGRATION_PATTERNS{{
    {"TcpListener::bind(", "hardcoded TCP listener binding", "Accept TransportEndpoint and bind via transport layer"},
    {"UnixListener::bind(", "hardcoded UDS listener binding", "Accept TransportEndpoint and bind via transport layer"},
    {".bind(\"0.0.0.0", "hardcoded bind-all address", "Inject address via TRANSPORT_ENDPOINT env var"},
    {".bind(\"127.0.0.1", "hardcoded localhost binding", "Inject address via TRANSPORT_ENDPOINT env var"},
}};

// Signs that the corvel takes its endpoint from its launcher; searched in every file, tests too.
inline constexpr std::array<Pattern, 6> INJECTION_PATTERNS{{
    {"TransportEndpoint", "uses TransportEndpoint enum"},
    {"connect_transport", "uses connect_transport()"},
    {"TRANSPORT_ENDPOINT", "accepts injected endpoint env var"},
    {"CORVEL_BIND_MODE", "respects bind mode (Android/SELinux)"},
    {"ipc.resolve", "resolves endpoints via Larkmesh"},
    {"ipc.register", "registers capabilities with Larkmesh"},
}};

// A file that holds any of these uses Unix-only socket APIs.
inline constexpr std::array<std::string_view, 3> UNIX_API_PATTERNS{
    "tokio::net::UnixStream",
    "tokio::net::UnixListener",
    "std::os::unix",
};

// Any of these in a file gates its Unix-only APIs (the second is a prefix: any target_os attribute).
inline constexpr std::array<std::string_view, 3> PLATFORM_GUARD_PATTERNS{
    "#[cfg(unix)]",
    "#[cfg(target_os",
    "cfg!(unix)",
};

// The compliance report also takes a bind-mode switch as a guard: such a corvel picks its
// socket kind at run time.
inline constexpr std::array<std::string_view, 2> BIND_MODE_GUARD_PATTERNS{
    "CORVEL_BIND_MODE",
    "bind_mode",
};

// Anywhere in a file, this makes the whole file a test file.
inline constexpr std::string_view TEST_MODULE_MARKER = "#[cfg(test)]";

constexpr std::string_view pattern_text(std::string_view pattern) { return pattern; }
constexpr std::string_view pattern_text(const Pattern& pattern) { return pattern.text; }

// Several tables as the one list a PatternSet searches in a single pass, table after table:
// a table's row i is pattern (rows of the tables before it) + i.
template <class... Tables>
constexpr auto join_patterns(const Tables&... tables) {
    std::array<std::string_view, (std::tuple_size_v<Tables> + ...)> all{};
    std::size_t k = 0;
    const auto append = [&](const auto& table) {
        for (const auto& row : table) all[k++] = pattern_text(row);
    };
    (append(tables), ...);
    return all;
}

}  // namespace tamsel::scan

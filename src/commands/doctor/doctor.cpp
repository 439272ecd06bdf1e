// `doctor`: what this machine has for corvel work, one line per finding.
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "support/process.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/platform.hpp"
#include "tamsel/version.hpp"

namespace tamsel::commands {

using console::StatusMark;

namespace {

// A tool that hangs must not hang the doctor: past this it is ended and counts as failed.
constexpr std::chrono::seconds CHILD_TIME_LIMIT{10};
// The suite's way to shorten that wait: milliseconds, a whole number from 1 to a day.
constexpr const char* TIME_LIMIT_FOR_TESTS = "TAMSEL_DOCTOR_TIME_LIMIT_MS";

std::chrono::milliseconds child_time_limit() {
    const char* value = ::getenv(TIME_LIMIT_FOR_TESTS);
    if (value == nullptr || *value == '\0') return CHILD_TIME_LIMIT;
    std::uint64_t ms = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || ms > 86'400'000) return CHILD_TIME_LIMIT;
        ms = ms * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    if (ms == 0 || ms > 86'400'000) return CHILD_TIME_LIMIT;
    return std::chrono::milliseconds(ms);
}
// A version line is short; a tool that floods its output must not fill our memory.
constexpr std::size_t CHILD_OUTPUT_LIMIT = std::size_t{1} << 20;

struct Tool {
    std::string_view name;
    std::string_view description;
};

constexpr std::array COMMON_TOOLS = {Tool{"git", "Version control"}, Tool{"cargo-llvm-cov", "Code coverage"}};

// What this build uses for each cradleBin capability; nothing here is claimed that it lacks.
constexpr std::array<std::string_view, 4> CAPABILITIES = {
    "Archive operations (GNU tar writer of our own, gzip through libdeflate)",
    "Checksum (BLAKE3, the official C implementation)", "Metadata (TOML through toml++)",
    "Signing (Ed25519 through libsodium)"};

auto run_tool(std::string program, std::vector<std::string> args) {
    return process::run({.program = std::move(program),
                         .args = std::move(args),
                         .cwd = std::nullopt,
                         .limits = {.time = child_time_limit(), .output = CHILD_OUTPUT_LIMIT}});
}

std::string shown_output(const process::Output& output) {
    return std::string(base::trim_white_space(base::lossy_utf8(output.out)));
}

// An environment variable counts only when it is set and valid UTF-8.
std::optional<std::string> text_variable(const char* name) {
    const char* value = ::getenv(name);
    if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The socket directory of the generated server (`socket_dir` in its server.rs): an empty value
// counts as set there too, so it does here.
std::string socket_directory() {
    if (auto dir = text_variable("HEARTHOS_SOCKET_DIR")) return *dir;
    return text_variable("XDG_RUNTIME_DIR").value_or("/tmp") + "/hearthos";
}

// "a.sock" is a socket file; ".sock" (no extension) and "a.SOCK" are not.
bool is_socket_name(std::string_view name) { return base::file_extension(name) == "sock"; }

void check_targets() {
    auto listed = run_tool("rustup", {"target", "list", "--installed"});
    if (!listed || !listed->success()) return;
    const std::string installed = base::lossy_utf8(listed->out);
    for (const std::string_view target : cradlebin::TIER1_TRIPLES) {
        console::out(installed.find(target) != std::string::npos
                         ? fmt::format("  \u2713 {}\n", target)
                         : fmt::format("  \u26a0 {} - not installed\n", target));
    }
}

void check_socket_directory() {
    console::print_status(StatusMark::Info, "Checking hearthOS socket directory...");
    const std::string dir = socket_directory();
    if (!base::stat_path(dir)) {
        console::out(fmt::format("  \u26a0 {} does not exist (no corvels running locally)\n", dir));
        return;
    }
    std::vector<std::string> sockets;
    if (auto names = base::list_names(dir)) {
        for (const std::string& name : *names) {
            if (is_socket_name(name)) sockets.push_back(name);
        }
    }
    if (sockets.empty()) {
        console::out(fmt::format("  \u26a0 {} exists but no .sock files found\n", dir));
        return;
    }
    console::out(fmt::format("  \u2713 {} ({} socket(s) found)\n", dir, sockets.size()));
    for (const std::string& name : sockets) console::out(fmt::format("    \u2022 {}\n", base::lossy_utf8(name)));
}

void comprehensive_checks() {
    console::out("\n");
    console::print_status(StatusMark::Info, "Running comprehensive checks...");
    console::print_status(StatusMark::Info, "Checking cross-compilation targets...");
    check_targets();

    console::print_status(StatusMark::Info, "Checking cradleBin tools (built in, no external tools needed)...");
    const cradlebin::Platform platform = cradlebin::current_platform();
    console::out(fmt::format("  Platform: {}\n  Target triple: {}\n", cradlebin::to_string(platform),
                             cradlebin::target_triple(platform)));
    console::print_status(StatusMark::Ok, "Platform detection OK");
    for (const std::string_view capability : CAPABILITIES) console::out(fmt::format("  \u2713 {}\n", capability));
    check_socket_directory();
    console::print_status(StatusMark::Ok, "cradleBin tooling OK");
}

}  // namespace

Result<> run(const cli::Command::Doctor& command) {
    console::print_status(StatusMark::Info, "Tamsel Health Check");
    console::out("\n");
    console::print_status(StatusMark::Info, "Checking Tamsel binary...");
    console::out(fmt::format("  Version: {}\n", VERSION));
    console::print_status(StatusMark::Ok, "Binary OK");

    console::print_status(StatusMark::Info, "Checking Rust toolchain...");
    auto rustc = run_tool("rustc", {"--version"});
    if (!rustc) return fail(rustc.error());
    if (!rustc->success()) {
        console::print_status(StatusMark::Fail, "rustc not found");
        return fail("Rust compiler not found");
    }
    console::out(fmt::format("  rustc: {}\n", shown_output(*rustc)));
    console::print_status(StatusMark::Ok, "Rust toolchain OK");

    auto cargo = run_tool("cargo", {"--version"});
    if (!cargo) return fail(cargo.error());
    if (cargo->success()) console::out(fmt::format("  cargo: {}\n", shown_output(*cargo)));

    console::print_status(StatusMark::Info, "Checking common tools...");
    for (const Tool& tool : COMMON_TOOLS) {
        auto ran = run_tool(std::string(tool.name), {"--version"});
        console::out(ran && ran->success()
                         ? fmt::format("  \u2713 {} ({})\n", tool.name, tool.description)
                         : fmt::format("  \u26a0 {} ({}) - not found\n", tool.name, tool.description));
    }

    if (command.comprehensive) comprehensive_checks();

    console::out("\n");
    console::print_status(StatusMark::Ok, "All checks passed!");
    return {};
}

}  // namespace tamsel::commands

#include "console/console.hpp"

#include <fmt/format.h>

namespace tamsel::console {

namespace {

std::FILE* g_out = nullptr;
std::FILE* g_err = nullptr;

std::FILE* out_stream() { return g_out ? g_out : stdout; }
std::FILE* err_stream() { return g_err ? g_err : stderr; }

void write(std::FILE* f, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

}  // namespace

void set_streams(std::FILE* o, std::FILE* e) {
    g_out = o;
    g_err = e;
}

std::string_view mark_text(StatusMark mark) {
    switch (mark) {
        case StatusMark::Info: return "\x1b[1m\x1b[34m\u2139\x1b[39m\x1b[0m";
        case StatusMark::Ok: return "\x1b[1m\x1b[32m\u2713\x1b[39m\x1b[0m";
        case StatusMark::Warn: return "\x1b[1m\x1b[33m\u26a0\x1b[39m\x1b[0m";
        case StatusMark::Fail: return "\x1b[1m\x1b[31m\u2717\x1b[39m\x1b[0m";
    }
    return {};
}

void print_status(StatusMark mark, std::string_view message) {
    std::string text = fmt::format("{} {}\n", mark_text(mark), message);
    write(mark == StatusMark::Fail ? err_stream() : out_stream(), text);
}

void out(std::string_view text) { write(out_stream(), text); }
void err(std::string_view text) { write(err_stream(), text); }
void line(std::string_view text) { write(out_stream(), fmt::format("{}\n", text)); }

Result<> print_report(const std::vector<std::string>& errors, const std::vector<std::string>& warnings) {
    if (!errors.empty()) {
        line();
        print_status(StatusMark::Fail, "Validation errors:");
        for (const auto& e : errors) line(fmt::format("  \u2717 {}", e));
    }
    if (!warnings.empty()) {
        line();
        print_status(StatusMark::Warn, "Warnings:");
        for (const auto& w : warnings) line(fmt::format("  \u26a0 {}", w));
    }
    if (!errors.empty()) return fail(fmt::format("Validation failed with {} error(s)", errors.size()));
    line();
    print_status(StatusMark::Ok, warnings.empty() ? "All checks passed!" : "Validation passed (with warnings)");
    return {};
}

}  // namespace tamsel::console

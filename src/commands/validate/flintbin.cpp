// `validate flintbin`: a compiled binary (an existing non-directory path): size,
// linking, stripping. Anything else is a project: the MonoBin check, then cargo
// tree, deny.toml, cargo fmt and cargo clippy run in it.
#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/validate/flintbin_checks.hpp"
#include "console/console.hpp"
#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"

namespace tamsel::commands {

namespace {

using console::print_status;
using console::StatusMark;
namespace fb = flintbin;

// The path as an argument for `file` and `ldd`: a relative path that begins
// with "-" would be taken for an option, so it gets a leading "./".
std::string tool_argument(const std::filesystem::path& path) {
    const std::string& s = path.native();
    if (!s.empty() && s.front() == '-') return "./" + s;
    return s;
}

// The first bytes of a regular file, where an ELF header would be; nothing for anything else.
std::optional<std::string> read_head(const std::filesystem::path& path) {
    auto file = base::open_regular(path);
    if (!file) return std::nullopt;
    std::string head(64, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = base::read_some(file->get(), head.data() + got, head.size() - got);
        if (!n || *n == 0) break;
        got += *n;
    }
    head.resize(got);
    return head;
}

Result<> validate_binary(const std::filesystem::path& path) {
    print_status(StatusMark::Info, fmt::format("Validating flintBin binary: {}", base::display(path)));
    console::line();
    console::ValidationReport report;

    auto meta = with_context(base::stat_path(path), "Cannot read file metadata");
    if (!meta) return fail(meta.error());
    const std::uint64_t size = meta->size;
    print_status(StatusMark::Info, fmt::format("Size: {} KB", size / 1024));
    fb::apply(fb::check_size(size), report);

    const std::string arg = tool_argument(path);
    // Brief mode: the verdict must come from the description, never from words in the path.
    // A link is described by what it points to, as its size already is.
    fb::apply(fb::check_file(process::run({"file", {"-b", "-L", arg}, std::nullopt, std::nullopt})), report);
    if (auto head = read_head(path)) fb::apply(fb::check_elf_extent(*head, size), report);
    fb::apply(fb::check_ldd(process::run({"ldd", {arg}, std::nullopt, std::nullopt})), report);

    console::line();
    return console::print_report(report);
}

Result<> validate_project(const std::filesystem::path& dir) {
    print_status(StatusMark::Info, fmt::format("Validating flintBin project: {}", base::display(dir)));
    console::line();
    if (auto monobin = run(cli::ValidateCommand::MonoBin{dir}); !monobin) return monobin;

    console::line();
    print_status(StatusMark::Info, "Checking flintBin compliance (Pure Rust)...");
    print_status(StatusMark::Info, "Checking dependency tree for C dependencies...");
    console::ValidationReport report;

    auto tree = with_context(process::run({"cargo", {"tree"}, dir, std::nullopt}), "Failed to run cargo tree");
    if (!tree) return fail(tree.error());
    fb::apply(fb::check_cargo_tree(*tree), report);

    print_status(StatusMark::Info, "Checking cargo-deny configuration...");
    std::optional<std::string> deny;
    if (const auto deny_path = dir / "deny.toml"; base::exists(deny_path)) {
        // A policy that cannot be read bans nothing.
        auto text = base::read_file(deny_path, base::Content::text);
        deny = text ? std::move(*text) : std::string();
    }
    fb::apply(fb::check_deny(deny), report);

    print_status(StatusMark::Info, "Checking cross-compilation readiness...");
    console::line("  (Full check requires building for all targets)");
    console::line();

    print_status(StatusMark::Info, "Checking code formatting...");
    fb::apply(fb::check_fmt(process::run({"cargo", {"fmt", "--", "--check"}, dir, std::nullopt})), report);
    console::line();

    print_status(StatusMark::Info, "Checking clippy lints...");
    fb::apply(fb::check_clippy(process::run({"cargo", {"clippy", "--", "-D", "warnings"}, dir, std::nullopt})), report);

    console::line();
    return console::print_report(report.errors, {});
}

}  // namespace

Result<> run(const cli::ValidateCommand::FlintBin& command) {
    const auto meta = base::stat_path(command.path);
    if (meta && !meta->is_dir()) return validate_binary(command.path);
    return validate_project(command.path);
}

}  // namespace tamsel::commands

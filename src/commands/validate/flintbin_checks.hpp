#pragma once
// What `validate flintbin` concludes from a size and from the output of the
// tools it runs. Kept apart from running them, so each verdict is testable on
// fixed tool output.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.hpp"
#include "support/process.hpp"

namespace tamsel::commands::flintbin {

inline constexpr std::uint64_t SIZE_BUDGET_BYTES = 50ULL * 1024 * 1024;
inline constexpr std::uint64_t SIZE_BUDGET_MB = 50;
// Clippy issues and ldd dependencies beyond this many are counted, not shown.
inline constexpr std::size_t MAX_DETAIL_LINES = 5;
// Crates that pull C code into a build, searched for in `cargo tree` output.
inline constexpr std::array<std::string_view, 3> C_DEPENDENCIES{"ring", "openssl", "libsqlite"};

struct Finding {
    enum class Kind {
        ok,       // an Ok status line
        error,    // recorded in the errors list
        warning,  // recorded in the warnings list
        detail,   // a plain line printed as is
    };
    Kind kind;
    std::string text;
    bool operator==(const Finding&) const = default;
};
using Findings = std::vector<Finding>;

Findings check_size(std::uint64_t bytes);
// Each tool run is its output, or why it could not be started.
Findings check_file(const base::IoResult<process::Output>& file);
Findings check_ldd(const base::IoResult<process::Output>& ldd);
// From the first bytes of an ELF file (up to 64) and its size: whether its program and section
// headers lie within it. `file` still calls a file cut short an executable; the kernel cannot
// load it. Nothing for a file that is not ELF: `check_file` says so.
Findings check_elf_extent(std::string_view head, std::uint64_t size);
// Only for a `cargo tree` that ran; one that failed yields nothing.
Findings check_cargo_tree(const process::Output& tree);
// The text of deny.toml, or nullopt when there is none.
Findings check_deny(const std::optional<std::string>& deny_toml);
Findings check_fmt(const base::IoResult<process::Output>& fmt);
Findings check_clippy(const base::IoResult<process::Output>& clippy);

// Prints the Ok and detail lines and records errors and warnings, in order.
void apply(const Findings& findings, console::ValidationReport& report);

}  // namespace tamsel::commands::flintbin

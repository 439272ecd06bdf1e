#pragma once
// Checks the scaffold commands share: names become paths, crate names and Rust
// identifiers, so they are refused before anything is written.
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "support/error.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scaffold/names.hpp"
#include "tamsel/scaffold/plan.hpp"

namespace tamsel::commands::scaffolding {

// The crate-name rule (scaffold::check_crate_name), not the cradleBin's looser corvel-name rule:
// every scaffolded name becomes Rust crates, so "café" is refused here; see ARCHITECTURE.md.
inline Result<> check_name_for_crates(std::string_view what, std::string_view name,
                                      scaffold::LetterCase letters = scaffold::LetterCase::any) {
    if (auto ok = scaffold::check_crate_name(name, letters); !ok) {
        return fail(fmt::format("Invalid {} name {:?}: {}", what, name, ok.error()));
    }
    return {};
}

// What a link where a plan writes means: in a tree, a checkout one does not trust could steer the
// writes elsewhere, so it is refused; a single file written into a folder replaces a link at its name.
enum class Links { refuse, replace };

// Writes the plan after the link check. A failed step is returned as the bare file-system
// error, the text that scripts driving the scaffolders read.
inline Result<> carry_out(const scaffold::Plan& plan, const std::filesystem::path& root, Links links) {
    if (auto link = links == Links::refuse ? scaffold::first_link(plan, root) : std::nullopt) {
        return fail(fmt::format("{} is a symbolic link: refusing to write through it", base::display(*link)));
    }
    if (auto written = scaffold::write_plan(plan); !written) return fail(written.error());
    return {};
}

}  // namespace tamsel::commands::scaffolding

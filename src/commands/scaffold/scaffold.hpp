#pragma once
// Checks the scaffold commands share: names become paths, crate names and Rust
// identifiers, so they are refused before anything is written.
#include <string_view>

#include <fmt/format.h>

#include "support/error.hpp"
#include "tamsel/scaffold/names.hpp"

namespace tamsel::commands::scaffolding {

inline Result<> check_name(std::string_view what, std::string_view name,
                           scaffold::LetterCase letters = scaffold::LetterCase::any) {
    if (auto ok = scaffold::check_crate_name(name, letters); !ok) {
        return fail(fmt::format("Invalid {} name {:?}: {}", what, name, ok.error()));
    }
    return {};
}

}  // namespace tamsel::commands::scaffolding

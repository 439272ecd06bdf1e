#pragma once
// The manual pages, written as roff from the declared command line.
#include <string>
#include <vector>

#include "cli/grammar.hpp"

namespace tamsel::docgen {

struct ManPage {
    std::string name;  // "tamsel-validate"; the file is name + ".1"
    std::string text;
};

// tamsel(1), and one page for each command word under it (help aside, which tamsel(1) covers). `date` is
// the release date the pages carry, "YYYY-MM-DD". Fails (throws) when an example no longer parses.
std::vector<ManPage> man_pages(const cli::CommandInfo& root, const std::string& date);

// Text made safe for a roff text line: backslashes, hyphens as minus signs, quotes, non-ASCII characters.
std::string roff(std::string_view text);

}  // namespace tamsel::docgen

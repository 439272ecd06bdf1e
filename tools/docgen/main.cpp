// tamsel-docgen: writes the manual pages and the shell completion scripts of tamsel at build time, from the
// same grammar the tool parses with.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "cli/grammar.hpp"
#include "commands/completions/scripts.hpp"
#include "docgen/man.hpp"
#include "tamsel/base/file.hpp"

namespace {

namespace fs = std::filesystem;

// Replaced whole, parents created: a rebuild never leaves half a page.
void write(const fs::path& path, const std::string& text) {
    if (auto written = tamsel::base::write_file(path, text); !written)
        throw std::runtime_error(fmt::format("writing {}: {}", path.string(), written.error().message()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string_view(argv[1]) != "--date") {
        std::fprintf(stderr, "usage: tamsel-docgen --date YYYY-MM-DD MAN_DIR COMPLETIONS_DIR\n");
        return 2;
    }
    try {
        const tamsel::cli::CommandInfo root = tamsel::cli::describe_command_line();
        for (const auto& page : tamsel::docgen::man_pages(root, argv[2]))
            write(fs::path(argv[3]) / (page.name + ".1"), page.text);
        using tamsel::cli::Shell;
        using tamsel::commands::completions::completion_script;
        const fs::path completions = argv[4];
        write(completions / "tamsel.bash", completion_script(Shell::bash, root));
        write(completions / "_tamsel", completion_script(Shell::zsh, root));
        write(completions / "tamsel.fish", completion_script(Shell::fish, root));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tamsel-docgen: %s\n", e.what());
        return 1;
    }
    return 0;
}

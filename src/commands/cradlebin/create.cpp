// `cradlebin create`: packs a corvel's flintBins into one self-extracting cradleBin.
#include <stdlib.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/cradlebin/cradlebin.hpp"
#include "console/console.hpp"
#include "console/progress.hpp"
#include "support/text.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/builder.hpp"

namespace tamsel::commands {

using console::StatusMark;

Result<> run(const cli::CradleBinCommand::Create& command) {
    console::print_status(StatusMark::Info, fmt::format("Creating cradleBin for {} v{} {}", command.corvel,
                                                        command.version, CRADLEBIN_TOOLING_NOTE));
    cradlebin::CradleBinBuilder builder(command.corvel, command.version);
    builder.flintbins_dir(command.flintbins).output(command.output);
    // Reproducible builds: the same flintBins and SOURCE_DATE_EPOCH give the same bytes.
    if (const char* epoch = ::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        const auto seconds = parse_whole_number(epoch);
        if (!seconds || *seconds > 253'402'300'799) {  // up to the end of year 9999
            return fail(fmt::format("SOURCE_DATE_EPOCH is not a whole number of seconds: {:?}", epoch));
        }
        // In seconds: a system_clock time point counts nanoseconds and ends in 2262.
        builder.created_at(std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(*seconds))));
    }
    if (auto found = builder.discover_flintbins(); !found) return fail(found.error());
    // Made at the first report, when the total is known; gone (and erased) before the closing lines.
    std::optional<console::Progress> progress;
    builder.on_progress([&progress](std::uint64_t done, std::uint64_t total) {
        if (!progress) progress.emplace("Packing", console::ProgressUnit::bytes, total);
        progress->set(done);
    });
    auto written = builder.build();
    progress.reset();
    if (!written) return fail(written.error());

    console::print_status(StatusMark::Ok, fmt::format("cradleBin created: {}", base::display(*written)));
    std::string targets;
    for (const auto& [target, path] : builder.flintbins()) {
        if (!targets.empty()) targets += ", ";
        targets += target;
    }
    console::print_status(StatusMark::Info, fmt::format("Targets: {}", targets));
    return {};
}

}  // namespace tamsel::commands

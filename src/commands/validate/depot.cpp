/*
 * Lists the binaries of a depot and marks those modified before a reference time. The run handler
 * takes that time from the newest file of a source tree if one is given and yields a time,
 * otherwise from the current time minus a number of hours. scan_depot gathers the entries with
 * their stale flags unset, and the handler must set them before either output is written. The
 * result goes out as JSON or as a table with a summary. Stale binaries are reported but do not
 * make the command fail.
 */
#include "commands/validate/depot.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "console/console.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/cradlebin/platform.hpp"

namespace tamsel::commands::depot {

namespace fs = std::filesystem;
using base::Stamp;
using console::print_status;
using console::StatusMark;

namespace {

// The source directory itself is depth 0 and directories down to depth 3 are listed, so
// source/a/b/c/file is seen but source/a/b/c/d/file is not.
constexpr int SOURCE_MAX_DEPTH = 3;

bool skipped_source_dir(std::string_view name) {
    // Applied to directories met during the walk, not to files or to the starting directory: a
    // hidden file still counts, and a source path named "target" is still searched.
    return name.starts_with('.') || name == "target" || name == "node_modules";
}

// Pads with blanks to at least `width` characters (code points); never cuts.
std::string pad(std::string_view s, std::size_t width, bool right_align) {
    std::size_t chars = 0;
    // Counts each byte except UTF-8 continuation bytes, which have the form 10xxxxxx. The two
    // bytes of "é" therefore count as one character and the columns stay aligned.
    for (char c : s) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    if (chars >= width) return std::string(s);
    std::string fill(width - chars, ' ');
    return right_align ? fill + std::string(s) : std::string(s) + fill;
}

}  // namespace

std::optional<Stamp> newest_source_time(const fs::path& source) {
    const Stamp epoch{};
    Stamp newest = epoch;
    std::vector<std::pair<fs::path, int>> stack{{source, 0}};
    while (!stack.empty()) {
        // The entry is moved into locals before it is popped, because pop_back destroys it and a
        // later emplace_back may reallocate the stack.
        auto [dir, depth] = std::move(stack.back());
        stack.pop_back();
        auto names = base::list_names(dir);
        // A directory that cannot be listed is skipped. A source path that does not exist thus
        // ends as nullopt, and the caller falls back to the hour threshold.
        if (!names) continue;
        for (const auto& name : *names) {
            const fs::path p = dir / name;
            const auto meta = base::lstat_path(p);
            // Links are left out, files and directories alike, so the walk cannot loop or leave
            // the tree through one.
            if (!meta || meta->is_link()) continue;
            if (meta->is_dir()) {
                if (depth < SOURCE_MAX_DEPTH && !skipped_source_dir(name)) stack.emplace_back(p, depth + 1);
                continue;
            }
            newest = std::max(newest, meta->modified);
        }
    }
    // The epoch doubles as the mark for "nothing found", so a tree whose files are all dated at or
    // before it is treated as having none.
    if (newest == epoch) return std::nullopt;
    return newest;
}

Stamp threshold_reference(Stamp now, std::uint64_t hours) {
    // Hours beyond what seconds can count saturate; such a span is never representable anyway.
    const std::uint64_t secs = hours > UINT64_MAX / 3600 ? UINT64_MAX : hours * 3600;
    // now.sec - secs must not go below INT64_MIN: the room below now is now.sec + 2^63.
    // A threshold reaching further back than the clock counts leaves the reference at
    // the earliest time there is, so nothing is stale, as with any other huge threshold.
    const std::uint64_t room = static_cast<std::uint64_t>(now.sec) + (std::uint64_t{1} << 63);
    if (secs > room) return {INT64_MIN, 0};
    // Subtracting as unsigned avoids signed overflow, and the check above ensures that the result
    // fits. With now.sec 10000 and 2 hours, 10000 - 7200 gives 2800.
    return {static_cast<std::int64_t>(static_cast<std::uint64_t>(now.sec) - secs), now.nsec};
}

base::IoResult<std::vector<DepotBinary>> scan_depot(const fs::path& depot) {
    auto names = base::list_names(depot);
    if (!names) return std::unexpected(names.error());
    std::vector<DepotBinary> found;
    // A dot anywhere rules a name out, so "foo.sig" is ignored, and so is "foo-1.2".
    auto is_binary_name = [](std::string_view name) { return name.find('.') == std::string_view::npos; };
    for (const auto& raw : *names) {
        const fs::path p = depot / raw;
        const auto meta = base::lstat_path(p);
        if (!meta || meta->is_link()) continue;
        const std::string name = base::lossy_utf8(raw);
        if (meta->is_dir()) {
            if (!cradlebin::looks_like_triple(name, {"unknown", "linux"})) continue;
            auto inner = base::list_names(p);
            // An unreadable triple directory is skipped and the scan goes on; only a failure to
            // list the depot itself is returned as an error.
            if (!inner) continue;
            for (const auto& raw_file : *inner) {
                const auto file = base::lstat_path(p / raw_file);
                if (!file || !file->is_file() || !is_binary_name(raw_file)) continue;
                found.push_back({base::lossy_utf8(raw_file), name, file->modified, file->size, false});
            }
        } else if (meta->is_file() && is_binary_name(raw)) {
            found.push_back({name, "flat", meta->modified, meta->size, false});
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const DepotBinary& a, const DepotBinary& b) {
        // Names compare byte by byte, and "flat" sorts among the triples: after "aarch64-..." and
        // before "x86_64-...".
        return std::tie(a.name, a.triple) < std::tie(b.name, b.triple);
    });
    return found;
}

std::uint64_t age_seconds(Stamp modified, Stamp now) {
    if (modified > now) return 0;
    // now >= modified, so the difference fits in 64 unsigned bits even across the whole range.
    std::uint64_t secs = static_cast<std::uint64_t>(now.sec) - static_cast<std::uint64_t>(modified.sec);
    // Borrows a second when the nanoseconds fall short: from 10.9 s to 12.1 s is 2 - 1 = 1 whole
    // second. The difference cannot be 0 here, since equal seconds with fewer nanoseconds would
    // have returned above.
    if (now.nsec < modified.nsec) --secs;
    return secs;
}

std::string age_text(Stamp modified, Stamp now) {
    const std::uint64_t age = age_seconds(modified, now);
    // Divisions round down: 59 seconds give "0m", 7199 seconds "1h" and 86400 seconds "1d".
    if (age < 3600) return fmt::format("{}m", age / 60);
    if (age < 86400) return fmt::format("{}h", age / 3600);
    return fmt::format("{}d", age / 86400);
}

std::string size_text(std::uint64_t size) {
    if (size < 1024) return fmt::format("{}B", size);
    // Units are powers of 1024, so 1536 bytes give "1.5K". Rounding comes after the unit is
    // chosen, so 1048575 bytes show as "1024.0K".
    if (size < 1048576) return fmt::format("{:.1f}K", static_cast<double>(size) / 1024.0);
    return fmt::format("{:.1f}M", static_cast<double>(size) / 1048576.0);
}

}  // namespace tamsel::commands::depot

namespace tamsel::commands {

Result<> run(const cli::ValidateCommand::Depot& command) {
    using namespace depot;
    const std::string shown = base::display(command.depot_dir);
    if (!base::stat_path(command.depot_dir)) return fail(fmt::format("Depot directory not found: {}", shown));

    std::optional<Stamp> source_time;
    if (command.source) source_time = newest_source_time(*command.source);
    Stamp reference;
    std::string label;
    if (source_time) {
        reference = *source_time;
        label = "source mtime";
    } else {
        reference = threshold_reference(Stamp::now(), command.stale_hours);
        label = fmt::format("{}h threshold", command.stale_hours);
    }

    auto scanned = with_context(scan_depot(command.depot_dir), "Cannot read depot: " + shown);
    if (!scanned) return fail(scanned.error());
    auto& binaries = *scanned;
    std::size_t stale = 0;
    for (auto& b : binaries) {
        // The comparison is strict: a binary with exactly the reference time is fresh.
        b.stale = b.modified < reference;
        if (b.stale) ++stale;
    }

    // JSON mode returns before the first status line, so the output from here is the array alone.
    if (command.json) {
        auto doc = nlohmann::ordered_json::array();
        for (const auto& b : binaries) {
            doc.push_back({{"age_secs", age_seconds(b.modified, Stamp::now())},
                           {"corvel", b.name},
                           {"size_bytes", b.size},
                           {"stale", b.stale},
                           {"triple", b.triple}});
        }
        console::out(doc.dump(2) + "\n");
        return {};
    }

    print_status(StatusMark::Info, fmt::format("Depot audit ({} binaries, reference: {})", binaries.size(), label));
    console::line();
    console::line(
        fmt::format("  {} {} {}  Status", pad("Corvel", 20, false), pad("Triple", 35, false), pad("Size", 10, true)));
    console::line("  " + std::string(80, '-'));
    for (const auto& b : binaries) {
        const std::string status =
            fmt::format("{} ({} ago)", b.stale ? "STALE" : "fresh", age_text(b.modified, Stamp::now()));
        console::line(fmt::format("  {} {} {}  {}", pad(b.name, 20, false), pad(b.triple, 35, false),
                                  pad(size_text(b.size), 10, true), status));
    }
    console::line();
    // An empty depot also lands here and reports "All 0 depot binaries are fresh".
    if (stale == 0) {
        print_status(StatusMark::Ok, fmt::format("All {} depot binaries are fresh", binaries.size()));
    } else {
        print_status(StatusMark::Warn, fmt::format("{}/{} depot binaries are stale", stale, binaries.size()));
    }
    return {};
}

}  // namespace tamsel::commands

/*
 * Turns a layout into files and directories on disk in two stages. make_plan renders every path
 * and text in memory, so a missing template or failed rendering is reported before anything is
 * written. write_plan then carries the steps out in order, and first_link lets a caller look for
 * symbolic links on the planned paths beforehand.
 */
#include "tamsel/scaffold/plan.hpp"

#include <fmt/format.h>

#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/embedded/scaffold_templates.hpp"

namespace tamsel::scaffold {

std::span<const base::EmbeddedFile> templates() { return embedded::scaffold_templates; }

std::expected<Plan, std::string> make_plan(const std::filesystem::path& root, std::string_view folder,
                                           std::span<const LayoutEntry> layout, const Values& values) {
    Plan plan;
    plan.reserve(layout.size());
    for (const LayoutEntry& entry : layout) {
        auto path = render(entry.path, values);
        if (!path) return std::unexpected(fmt::format("path {}: {}", entry.path, path.error()));
        PlanEntry step{entry.kind, root / *path, {}};
        if (entry.kind == PlanEntry::Kind::file) {
            // Built from the layout path before rendering, so one template serves whatever values
            // are filled in.
            const std::string name = fmt::format("{}/{}.tmpl", folder, entry.path);
            const base::EmbeddedFile* file = base::find_embedded(templates(), name);
            if (file == nullptr) return std::unexpected(fmt::format("template {} is missing", name));
            auto text = render(file->text, values);
            if (!text) return std::unexpected(fmt::format("template {}: {}", name, text.error()));
            step.text = std::move(*text);
        }
        plan.push_back(std::move(step));
    }
    return plan;
}

// A file's parent must already exist, so its directory has to come earlier in the plan. The first
// failure ends the run and leaves earlier entries in place.
base::IoResult<void> write_plan(const Plan& plan) {
    for (const PlanEntry& entry : plan) {
        auto done = entry.kind == PlanEntry::Kind::directory
                        ? base::create_directories(entry.path)
                        : base::write_file(entry.path, entry.text,
                                           {.existing = base::Existing::replace, .parents = base::Parents::must_exist});
        if (!done) return done;
    }
    return {};
}

std::optional<std::filesystem::path> first_link(const Plan& plan, const std::filesystem::path& root) {
    for (const PlanEntry& entry : plan) {
        std::filesystem::path step = root;
        // Tries each prefix below the root, since lstat follows links in all but the last
        // component: for a/b it looks at a, then a/b.
        for (const auto& part : entry.path.lexically_relative(root)) {
            step /= part;
            auto meta = base::lstat_path(step);
            if (!meta) break;  // nothing there yet, so nothing below it either
            if (meta->is_link()) return step;
        }
    }
    return std::nullopt;
}

}  // namespace tamsel::scaffold

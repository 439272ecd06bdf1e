#include "tamsel/scan/source.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "tamsel/base/dir.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scan/patterns.hpp"

namespace tamsel::scan {

namespace fs = std::filesystem;

// `crates` wins only if at least one entry in it has a `src`; otherwise the top-level `src` is
// tried. A `crates` that exists but can't be listed gives no root at all, even when `src` is
// there.
std::optional<fs::path> find_source_root(const fs::path& corvel) {
    const fs::path crates = corvel / "crates";
    if (base::exists(crates)) {
        auto names = base::list_names(crates);
        if (!names) return std::nullopt;
        const bool any_src =
            std::ranges::any_of(*names, [&](const std::string& n) { return base::exists(crates / n / "src"); });
        if (any_src) return crates;
    }
    fs::path src = corvel / "src";
    if (base::exists(src)) return src;
    return std::nullopt;
}

// Unlike find_source_root(), an existing `crates` is enough here, whatever it contains.
std::optional<fs::path> crates_or_src(const fs::path& corvel) {
    for (const char* dir : {"crates", "src"}) {
        if (base::exists(corvel / dir)) return corvel / dir;
    }
    return std::nullopt;
}

bool has_rs_extension(std::string_view name) { return base::file_extension(name) == "rs"; }

std::expected<void, WalkFailure> walk_rs_files(const fs::path& root, const WalkRules& rules,
                                               std::vector<fs::path>& out) {
    using Identity = std::pair<dev_t, ino_t>;
    struct Frame {
        fs::path dir;
        std::vector<base::DirEntry> entries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    // Every directory entered, by the file it is and not the path it was reached by: a tree of links
    // can reach one directory by twice as many paths at every level, a loop by endless ones.
    std::set<Identity> entered;
    // `known`: the identity a stat of a link already gave; otherwise the open directory's own,
    // which also holds for a mount point, where the listing's inode number is the one underneath.
    const auto enter = [&](fs::path dir, std::optional<Identity> known) -> std::expected<void, WalkFailure> {
        auto listed = [&]() -> base::IoResult<std::vector<base::DirEntry>> {
            auto d = base::Directory::open(dir);
            if (!d) return std::unexpected(d.error());
            if (!known) {
                const auto meta = d->meta();
                if (!meta) return std::unexpected(meta.error());
                if (!entered.emplace(meta->device, meta->inode).second) return std::vector<base::DirEntry>{};
            }
            return d->entries();
        }();
        if (!listed) {
            if (rules.on_list_failure == ListFailure::stop)
                return std::unexpected(WalkFailure{std::move(dir), listed.error()});
            return {};
        }
        if (!listed->empty()) stack.push_back({std::move(dir), std::move(*listed), 0});
        return {};
    };

    // The root is listed whatever its metadata says, so that its failure is the listing's.
    if (auto root_entered = enter(root, std::nullopt); !root_entered) return root_entered;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const base::DirEntry& entry = top.entries[top.next++];
        if (rules.skip != nullptr && rules.skip(entry.name)) continue;
        fs::path path = top.dir / entry.name;
        const bool rs = has_rs_extension(entry.name);
        // `top` and `entry` may move when a directory is entered; nothing of them is used after this point.
        switch (entry.type) {
            case base::EntryType::directory:
                if (auto walked = enter(std::move(path), std::nullopt); !walked) return walked;
                break;
            case base::EntryType::link:
            case base::EntryType::unknown:
                // Only a stat says where a link leads, or what an entry is on a file system whose
                // listing does not say.
                if (const auto meta = base::stat_path(path); meta && meta->is_dir()) {
                    if (!entered.emplace(meta->device, meta->inode).second) break;
                    if (auto walked = enter(std::move(path), Identity{meta->device, meta->inode}); !walked)
                        return walked;
                } else if (rs) {
                    out.push_back(std::move(path));
                }
                break;
            case base::EntryType::regular:
            case base::EntryType::other:
                if (rs) out.push_back(std::move(path));
                break;
        }
    }
    return {};
}

void collect_rs_files(const fs::path& root, std::vector<fs::path>& out) {
    // With ListFailure::skip the walk cannot fail.
    (void)walk_rs_files(root, WalkRules{}, out);
}

namespace {

// A path's components as the tool compares them: no empty ones (from "//" or a trailing "/"),
// no "." except a leading one, "/" for the root.
std::vector<std::string_view> components(std::string_view p) {
    // The views point into `p`, whose text must outlive them. "/a//b/./c/" gives "/", "a", "b",
    // "c", while "./a" keeps its "." because nothing precedes it.
    std::vector<std::string_view> parts;
    if (p.starts_with('/')) parts.emplace_back("/");
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) slash = p.size();
        const std::string_view part = p.substr(start, slash - start);
        if (!part.empty() && (part != "." || (start == 0 && parts.empty()))) parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

}  // namespace

// "/w/x/src/a.rs" against "/w/x/" gives "src/a.rs". "/w/xy/a.rs" comes back whole, since
// components are compared entire and "xy" is not "x".
std::string relative_path(const fs::path& file, const fs::path& base) {
    const auto whole = components(file.native());
    const auto head = components(base.native());
    if (head.size() > whole.size() || !std::equal(head.begin(), head.end(), whole.begin()))
        return base::lossy_utf8(file.native());
    std::string rel;
    for (std::size_t i = head.size(); i < whole.size(); ++i) {
        if (!rel.empty()) rel += '/';
        rel += whole[i];
    }
    return base::lossy_utf8(rel);
}

// "a/b/" gives "b"; an empty path, the root, or one ending in "." or ".." has no name to give.
std::optional<std::string> final_name(const fs::path& path) {
    const auto parts = components(path.native());
    if (parts.empty() || parts.back() == "." || parts.back() == ".." || parts.back() == "/") return std::nullopt;
    return base::lossy_utf8(parts.back());
}

// The extra prefix test is for a top-level "tests/a.rs", which has no slash before "tests".
bool is_test_path(std::string_view relative) {
    return relative.find("/tests/") != std::string_view::npos || relative.starts_with("tests/") ||
           relative.ends_with("_test.rs");
}

bool is_test_source_by_whole_path(std::string_view path, std::string_view text) {
    return path.find("/tests/") != std::string_view::npos || path.find("/test/") != std::string_view::npos ||
           path.ends_with("_test.rs") || path.ends_with("_tests.rs") || text.starts_with(TEST_MODULE_MARKER);
}

}  // namespace tamsel::scan

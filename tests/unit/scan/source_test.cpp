// The source rules: the root, the walk through links, relative paths, names and test paths.
#include "tamsel/scan/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsel/base/dir.hpp"
#include "testing/temp_dir.hpp"

namespace tamsel::scan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void touch(const fs::path& p, std::string_view text = "") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The collected files relative to `base`, in walk order.
std::vector<std::string> relative(const std::vector<fs::path>& files, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(relative_path(f, base));
    return out;
}

TEST(FindSourceRoot, CratesWithASourceDirectoryElseSrc) {
    TempDir dir;
    const fs::path d = dir.path();
    EXPECT_EQ(find_source_root(d / "none"), std::nullopt);
    EXPECT_EQ(find_source_root(d), std::nullopt);

    fs::create_directories(d / "src");
    EXPECT_EQ(find_source_root(d), d / "src");
    // Crates without a src of their own leave the top-level src as the root.
    fs::create_directories(d / "crates/docs/book");
    EXPECT_EQ(find_source_root(d), d / "src");
    // One crate with src makes the whole crates tree the root.
    fs::create_directories(d / "crates/demo/src");
    EXPECT_EQ(find_source_root(d), d / "crates");
}

TEST(FindSourceRoot, CratesThatCannotBeListedMeanNoRootAtAll) {
    TempDir dir;
    fs::create_directories(dir.path() / "src");
    touch(dir.path() / "crates");  // exists, but listing a file fails
    EXPECT_EQ(find_source_root(dir.path()), std::nullopt);
}

TEST(CratesOrSrc, CratesWheneverItExistsElseSrc) {
    TempDir dir;
    const fs::path d = dir.path();
    EXPECT_EQ(crates_or_src(d), std::nullopt);
    fs::create_directories(d / "src");
    fs::create_symlink("gone", d / "crates");  // a link to nothing is no crates
    EXPECT_EQ(crates_or_src(d), d / "src");
    fs::remove(d / "crates");
    // Unlike find_source_root, crates without any src of their own still win.
    fs::create_directories(d / "crates/docs");
    EXPECT_EQ(crates_or_src(d), d / "crates");
    EXPECT_EQ(find_source_root(d), d / "src");
}

TEST(RsExtension, ExactlyRsAfterTheLastDotThatIsNotFirst) {
    // clang-format off
    const struct { const char* name; bool rs; } cases[] = {
        {"main.rs", true}, {"a.b.rs", true}, {"..rs", true}, {"x.rs", true},
        {".rs", false}, {"main.RS", false}, {"main.rs.bak", false}, {"rs", false}, {"main.rsx", false},
        {"main.", false}, {"", false},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(has_rs_extension(c.name), c.rs) << c.name;
}

TEST(CollectRsFiles, DepthFirstWhereEachDirectoryIsMet) {
    TempDir dir;
    const fs::path root = dir.path() / "src";
    touch(root / "a/x.rs");
    touch(root / "a/b/y.rs");
    touch(root / "a/b/z.txt");
    touch(root / "top.rs");
    touch(root / ".hidden/h.rs");
    touch(root / "target/t.rs");
    touch(root / "tests/it.rs");
    touch(root / "UPPER.RS");
    fs::create_directories(root / "module.rs/inner");  // a directory with the extension is walked, not collected
    touch(root / "module.rs/inner/deep.rs");

    std::vector<fs::path> files;
    collect_rs_files(root, files);
    const auto got = relative(files, dir.path());
    auto sorted = got;
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted,
              (std::vector<std::string>{"src/.hidden/h.rs", "src/a/b/y.rs", "src/a/x.rs", "src/module.rs/inner/deep.rs",
                                        "src/target/t.rs", "src/tests/it.rs", "src/top.rs"}));
    // a/x.rs and a/b/y.rs sit together, whatever order the system lists a/ in.
    const auto x = std::ranges::find(got, "src/a/x.rs") - got.begin();
    const auto y = std::ranges::find(got, "src/a/b/y.rs") - got.begin();
    EXPECT_EQ(std::abs(x - y), 1);

    std::vector<fs::path> none;
    collect_rs_files(dir.path() / "missing", none);
    collect_rs_files(root / "top.rs", none);
    EXPECT_TRUE(none.empty());
}

TEST(CollectRsFiles, FollowsLinksButNeverLoops) {
    TempDir dir;
    const fs::path root = dir.path() / "src";
    touch(root / "lib.rs");
    touch(root / "net/mod.rs");
    touch(dir.path() / "shared/util.rs");
    fs::create_directory_symlink("..", root / "net/up");         // back to src: a cycle
    fs::create_directory_symlink(".", root / "net/here");        // to itself
    fs::create_directory_symlink("../shared", root / "shared");  // outside the root: followed
    fs::create_symlink("lib.rs", root / "alias.rs");             // a link to a file is a file
    fs::create_symlink("missing.rs", root / "dangling.rs");      // listed; reading it fails later

    std::vector<fs::path> files;
    collect_rs_files(root, files);
    auto got = relative(files, dir.path());
    std::ranges::sort(got);
    EXPECT_EQ(got, (std::vector<std::string>{"src/alias.rs", "src/dangling.rs", "src/lib.rs", "src/net/mod.rs",
                                             "src/shared/util.rs"}));
}

TEST(CollectRsFiles, EntersEachDirectoryOnceUnderTheFirstPathListed) {
    TempDir dir;
    const fs::path root = dir.path() / "src";
    touch(root / "own.rs");
    // Level i holds f.rs and two links to level i + 1, and the root two links to level 0: 2^4 paths
    // to the bottom, four directories.
    const auto level = [&](int i) { return dir.path() / "levels" / std::to_string(i); };
    for (int i = 0; i <= 3; ++i) {
        touch(level(i) / "f.rs");
        if (i == 3) continue;
        for (const char* link : {"a", "b"})
            fs::create_directory_symlink("../" + std::to_string(i + 1), level(i) / link);
    }
    fs::create_directory_symlink("../levels/0", root / "one");
    fs::create_directory_symlink("../levels/0", root / "two");

    std::vector<fs::path> files;
    collect_rs_files(root, files);
    // The same tree with the link listed second of each pair taken out: a chain, each directory on
    // one path.
    const auto remove_second = [](const fs::path& d, std::string_view x, std::string_view y) {
        const auto names = base::list_names(d);
        for (int seen = 0; const std::string& name : *names) {
            if ((name == x || name == y) && seen++ == 1) fs::remove(d / name);
        }
    };
    for (int i = 0; i < 3; ++i) remove_second(level(i), "a", "b");
    remove_second(root, "one", "two");
    std::vector<fs::path> chain;
    collect_rs_files(root, chain);
    EXPECT_EQ(chain.size(), 5u);
    EXPECT_EQ(files, chain);
}

TEST(WalkRsFiles, SkippedNamesAndAStoppingListingFailure) {
    TempDir dir;
    const fs::path root = dir.path();
    touch(root / "keep/a.rs");
    touch(root / "target/b.rs");
    touch(root / ".git/c.rs");
    const WalkRules rules{ListFailure::stop, [](std::string_view n) { return n.starts_with('.') || n == "target"; }};
    std::vector<fs::path> files;
    ASSERT_TRUE(walk_rs_files(root, rules, files));
    EXPECT_EQ(relative(files, root), (std::vector<std::string>{"keep/a.rs"}));

    const auto failed = walk_rs_files(root / "keep/a.rs", rules, files);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().dir, root / "keep/a.rs");
    EXPECT_EQ(failed.error().error.message(), "Not a directory (os error 20)");
}

TEST(RelativePath, ComponentsUnderTheCorvelJoinedWithSlashes) {
    // clang-format off
    const struct { const char* file; const char* base; const char* rel; } cases[] = {
        {"demo/crates/x/src/main.rs", "demo", "crates/x/src/main.rs"},
        {"demo/src/main.rs", "demo/", "src/main.rs"},
        {"demo//src/./main.rs", "demo/.", "src/main.rs"},
        {"./src/main.rs", ".", "src/main.rs"},
        {"../c/src/lib.rs", "../c", "src/lib.rs"},
        {"/abs/c/src/lib.rs", "/abs/c", "src/lib.rs"},
        {"src/lib.rs", "", "src/lib.rs"},
        {"other/src/lib.rs", "demo", "other/src/lib.rs"},    // not under it: the whole path
        {"demo2/src/lib.rs", "demo", "demo2/src/lib.rs"},    // a prefix of the text is not a parent
        {"demo/src/caf\xe9.rs", "demo", "src/caf\xef\xbf\xbd.rs"},  // lossy
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(relative_path(c.file, c.base), c.rel) << c.file << " in " << c.base;
}

TEST(FinalName, LastNormalComponent) {
    // clang-format off
    const struct { const char* path; std::optional<std::string> name; } cases[] = {
        {"demo", "demo"}, {"a/demo/", "demo"}, {"a/demo/.", "demo"}, {"/srv/demo", "demo"},
        {".", std::nullopt}, {"..", std::nullopt}, {"a/..", std::nullopt}, {"/", std::nullopt}, {"", std::nullopt},
        {"x\xff", "x\xef\xbf\xbd"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(final_name(c.path), c.name) << c.path;
}

TEST(IsTestPath, TestsDirectoriesAndTestSuffix) {
    // clang-format off
    const struct { const char* rel; bool test; } cases[] = {
        {"crates/demo/tests/it.rs", true}, {"tests/it.rs", true}, {"src/net_test.rs", true},
        {"src/tests.rs", false}, {"src/contests/a.rs", false}, {"src/test/a.rs", false}, {"src/net_tests.rs", false},
        {"crates/latests/a.rs", false},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(is_test_path(c.rel), c.test) << c.rel;
}

TEST(IsTestSourceByWholePath, TestDirectoriesAnywhereTestSuffixesAndALeadingMarker) {
    // clang-format off
    const struct { const char* path; const char* text; bool test; } cases[] = {
        {"/work/tests/corvel/src/a.rs", "", true}, {"c/src/test/a.rs", "", true}, {"c/src/net_test.rs", "", true},
        {"c/src/net_tests.rs", "", true}, {"c/src/a.rs", "#[cfg(test)]\nmod t {}", true},
        {"c/src/a.rs", "fn f() {}\n#[cfg(test)]\nmod t {}", false}, {"tests/a.rs", "", false},
        {"c/src/contests/a.rs", "", false}, {"c/src/tests.rs", "", false},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(is_test_source_by_whole_path(c.path, c.text), c.test) << c.path;
}

}  // namespace
}  // namespace tamsel::scan

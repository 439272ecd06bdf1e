// Directory listings and metadata: what is listed, links followed or not, the OS errors.
#include "tamsel/base/dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tamsel::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ListNames, EveryEntryButTheDotsAndTheOsErrors) {
    TempDir dir;
    dir.write("a", "");
    dir.write(".hidden", "");
    fs::create_directory(dir.path() / "sub");
    // The link leads nowhere, so its name can only be listed if the listing does not depend on the
    // target.
    fs::create_symlink("nowhere", dir.path() / "dangling");
    auto names = list_names(dir.path());
    ASSERT_TRUE(names);
    // A directory yields its entries in no fixed order, so they are sorted before the exact
    // comparison, which would also fail if "." or ".." were among them.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "dangling", "sub"}));
    // An empty directory is a success with no names, not an error.
    EXPECT_TRUE(list_names(dir.path() / "sub")->empty());

    EXPECT_EQ(list_names(dir.path() / "none").error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(list_names(dir.path() / "a").error().message(), "Not a directory (os error 20)");
}

TEST(Directory, EntriesSayWhatTheyAreAndTheDirectoryWhichItIs) {
    TempDir dir;
    dir.write("file", "");
    fs::create_directory(dir.path() / "sub");
    fs::create_directory_symlink("sub", dir.path() / "to-sub");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    // Enough entries that the listing takes more than one read of the system's.
    fs::create_directory(dir.path() / "many");
    // The names are 101 to 104 bytes long, over 200,000 bytes in all, and the number at the end
    // keeps them distinct.
    for (int i = 0; i < 2000; ++i) dir.write("many/" + std::string(100, 'n') + std::to_string(i), "");

    const auto d = Directory::open(dir.path());
    ASSERT_TRUE(d);
    auto entries = d->entries();
    ASSERT_TRUE(entries);
    std::vector<std::pair<std::string, EntryType>> got;
    for (const auto& e : *entries) got.emplace_back(e.name, e.type);
    // Names are unique within a directory, so sorting the pairs orders them by name alone and the
    // type never decides.
    std::ranges::sort(got);
    // A file system may not say (unknown); the ones the suite runs on do.
    const std::vector<std::pair<std::string, EntryType>> want{{"file", EntryType::regular},
                                                              {"many", EntryType::directory},
                                                              {"pipe", EntryType::other},
                                                              {"sub", EntryType::directory},
                                                              {"to-sub", EntryType::link}};
    EXPECT_EQ(got, want);
    // Equal inodes tie the metadata of the open handle to the directory found by its path.
    EXPECT_EQ(d->meta()->inode, stat_path(dir.path())->inode);
    // The same link that is listed as a link above is followed when opened: the handle has the
    // inode of "sub".
    EXPECT_EQ(Directory::open(dir.path() / "to-sub")->meta()->inode, stat_path(dir.path() / "sub")->inode);
    // Both ways of listing must go on past the first read; a listing that stopped there would come
    // up short of 2000.
    EXPECT_EQ(Directory::open(dir.path() / "many")->entries()->size(), 2000u);
    EXPECT_EQ(list_names(dir.path() / "many")->size(), 2000u);

    EXPECT_EQ(Directory::open(dir.path() / "file").error().message(), "Not a directory (os error 20)");
    EXPECT_EQ(Directory::open(dir.path() / "none").error().message(), "No such file or directory (os error 2)");
}

TEST(StatPath, LinksFollowedOrNot) {
    TempDir dir;
    dir.write("file", "12345");
    fs::create_symlink("file", dir.path() / "link");
    fs::create_symlink("nowhere", dir.path() / "dangling");

    const auto followed = stat_path(dir.path() / "link");
    ASSERT_TRUE(followed);
    EXPECT_TRUE(followed->is_file());
    // Five bytes is the size of the target's content; the link itself would report 4, the length
    // of "file".
    EXPECT_EQ(followed->size, 5u);
    EXPECT_TRUE(lstat_path(dir.path() / "link")->is_link());
    EXPECT_TRUE(stat_path(dir.path())->is_dir());

    EXPECT_EQ(stat_path(dir.path() / "dangling").error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(lstat_path(dir.path() / "dangling")->is_link());
    // The two checks differ just here: exists follows the link and finds no target, while
    // entry_exists is satisfied by the link's own name.
    EXPECT_FALSE(base::exists(dir.path() / "dangling"));
    EXPECT_TRUE(entry_exists(dir.path() / "dangling"));
    EXPECT_FALSE(entry_exists(dir.path() / "none"));
}

TEST(ResolvePath, EveryLinkFollowedADanglingOneTooAndTheRestAsWritten) {
    TempDir dir;
    // The temporary directory may itself lie behind a link, so the expected paths are built on its
    // canonical form. The first case starts from the unresolved path to cover that difference.
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "d/sub");
    fs::create_directories(base / "other/inner");
    // This link makes the walk depend on order: in "d/sub/up/sub/./up" the first "up" leads to d,
    // "sub" goes back down, "." changes nothing and the last "up" ends at d again.
    fs::create_directory_symlink("..", base / "d/sub/up");
    fs::create_directory_symlink(base / "other/inner", base / "d/abs");
    // Two links in a row: "chain" leads to "abs", which holds an absolute path to other/inner.
    fs::create_symlink("abs", base / "d/chain");
    // Taken from d/sub, the two ".." climb to the base, so the result is elsewhere/x although
    // nothing exists there.
    fs::create_symlink("../../elsewhere/x", base / "d/sub/gone");
    fs::create_symlink("loop", base / "d/loop");
    // clang-format off
    const struct { fs::path path; fs::path leads_to; } cases[] = {
        {dir.path() / "d/sub", base / "d/sub"},
        {base / "d/sub/up/sub/./up", base / "d"},
        {base / "d/chain/", base / "other/inner"},
        {base / "d/chain/..", base / "other"},  // the parent of where the link leads
        {base / "d/sub/gone", base / "elsewhere/x"},
        {base / "d/sub/new/deeper/../file", base / "d/sub/new/file"},
        {"/..", "/"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(resolve_path(c.path).value_or("(failed)"), c.leads_to) << c.path;
    // A relative path is resolved from the current working directory and comes back absolute.
    EXPECT_EQ(resolve_path("."), fs::canonical(fs::current_path()));
    // A link to itself never reaches an end, so this is an error, unlike a missing target, which
    // still resolves.
    EXPECT_EQ(resolve_path(base / "d/loop/x").error().message(), "Too many levels of symbolic links (os error 40)");

    // read_link gives the stored text as it stands, with its ".." pieces and without regard to
    // whether the target exists.
    EXPECT_EQ(read_link(base / "d/sub/gone"), "../../elsewhere/x");
    EXPECT_EQ(read_link(base / "d").error().message(), "Invalid argument (os error 22)");
    // The target is only stored, never opened, so it need not be a usable name; its length checks
    // that a long one comes back whole.
    const std::string long_target(3000, 'x');
    fs::create_symlink(long_target, base / "long");
    EXPECT_EQ(read_link(base / "long"), long_target);
}

TEST(StatPath, ModificationTimeKeepsNanoseconds) {
    TempDir dir;
    const fs::path f = dir.write("f", "");
    // The first entry is the access time and the second the modification time. They differ only in
    // nanoseconds, so taking the wrong one or dropping the fraction would fail the comparison.
    const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    EXPECT_EQ(stat_path(f)->modified, (Stamp{1'700'000'000, 987'654'321}));
    EXPECT_LT((Stamp{1'700'000'000, 987'654'321}), Stamp::now());
}

}  // namespace
}  // namespace tamsel::base

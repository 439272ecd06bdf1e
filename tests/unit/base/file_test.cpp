// Whole-file reads and writes: regular files only, text and secrets, exclusive
// creation, and the atomic replace.
#include "tamsel/base/file.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tamsel::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ReadFile, RegularFilesOnlySoNothingBlocksOrNeverEnds) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    // clang-format off
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {fifo,                   "not a regular file"},  // no writer: a blocking open would wait for ever
        {dir.path() / "zero",    "not a regular file"},  // a link is followed; the device would never end
        {dir.path(),             "Is a directory (os error 21)"},
        {dir.path() / "none",    "No such file or directory (os error 2)"},
    };
    // clang-format on
    for (const auto& [path, message] : refused) {
        EXPECT_EQ(read_file(path).error().message(), message) << path;
        EXPECT_EQ(read_file<SecretBuffer>(path, Content::text).error().message(), message) << path;
    }
}

TEST(ReadFile, TextMustBeUtf8AndAStoppedReadFails) {
    TempDir dir;
    const fs::path text = dir.write("t", "caf\xc3\xa9");
    const fs::path bad = dir.write("b", "caf\xc3");
    EXPECT_EQ(*read_file(text, Content::text), "caf\xc3\xa9");
    const auto secret = read_file<SecretBuffer>(text, Content::text);
    EXPECT_EQ(std::string(secret->data(), secret->size()), "caf\xc3\xa9");
    EXPECT_EQ(*read_file(bad), "caf\xc3");
    EXPECT_EQ(read_file(bad, Content::text).error().message(), "stream did not contain valid UTF-8");

    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(read_file(text, Content::bytes, stop.get_token()).error().message(), "operation cancelled");
}

TEST(ReadFile, ReadsToTheEndWhateverTheSizeSays) {
    // A file under /proc is regular, says it holds nothing and reads as text.
    IoResult<std::string> comm;
    std::jthread([&] {
        ::pthread_setname_np(::pthread_self(), "tamsel-reader");
        comm = read_file("/proc/thread-self/comm");
    }).join();
    EXPECT_EQ(comm.value(), "tamsel-reader\n");
    // One under /sys says it holds a page and holds less.
    const fs::path page = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (const std::string whole = testing::read_bytes(page); !whole.empty()) {
        ASSERT_LT(whole.size(), 4096u);
        EXPECT_EQ(read_file(page).value(), whole);
    }
}

TEST(ReadFileInto, TheBufferHoldsTheNewFileOnlyHalfAPageOffABoundary) {
    TempDir dir;
    const fs::path big = dir.write("big", std::string(100000, 'b'));
    const fs::path small = dir.write("small", "s");
    const fs::path bad = dir.write("bad", "caf\xc3");
    ReadBuffer buffer;
    ASSERT_TRUE(read_file_into(big, buffer));
    EXPECT_EQ(buffer.view(), std::string(100000, 'b'));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096, 2048u);
    ASSERT_TRUE(read_file_into(small, buffer));
    EXPECT_EQ(buffer.view(), "s");
    ASSERT_TRUE(read_file_into(dir.write("empty", ""), buffer));
    EXPECT_EQ(buffer.view(), "");
    EXPECT_EQ(read_file_into(bad, buffer, Content::text).error().message(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file_into(dir.path(), buffer).error().message(), "Is a directory (os error 21)");

    buffer.release_above(1u << 20);
    EXPECT_GE(buffer.capacity(), 100000u);
    buffer.release_above(1000);
    EXPECT_EQ(buffer.capacity(), 0u);
    ASSERT_TRUE(read_file_into(small, buffer));
    EXPECT_EQ(buffer.view(), "s");
}

std::string mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// The names in a directory, to see that nothing was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WriteFile, OptionsDecideParentsExistingFilesAndMode) {
    TempDir dir;
    const fs::path nested = dir.path() / "a" / "b" / "file";
    ASSERT_TRUE(write_file(nested, "one"));
    EXPECT_EQ(testing::read_bytes(nested), "one");
    ASSERT_TRUE(write_file(nested, "2"));
    EXPECT_EQ(testing::read_bytes(nested), "2");

    auto no_parent = write_file(dir.path() / "x" / "file", "", {.parents = Parents::must_exist});
    EXPECT_EQ(no_parent.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir.path() / "x"));

    const WriteOptions fresh{.mode = 0600, .existing = Existing::refuse, .parents = Parents::must_exist};
    const fs::path secret = dir.path() / "secret";
    ASSERT_TRUE(write_file(secret, "s", fresh));
    EXPECT_EQ(mode_of(secret), "0600");
    EXPECT_EQ(write_file(secret, "t", fresh).error().message(), "File exists (os error 17)");
    EXPECT_EQ(testing::read_bytes(secret), "s");
    // A dangling link is refused too: nothing is written through it.
    fs::create_symlink(dir.path() / "target", dir.path() / "link");
    EXPECT_FALSE(write_file(dir.path() / "link", "t", fresh));
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

TEST(WriteFile, AFailedWriteRemovesOnlyItsOwnNewFileAndKeepsAnOldOne) {
    TempDir dir;
    const fs::path old_file = dir.write("report", "the old report");
    // A file-size limit of one byte makes the second byte fail with EFBIG (its signal ignored).
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto refused = write_file(dir.path() / "key", "ab", {.existing = Existing::refuse});
    auto created = write_file(dir.path() / "pub", "ab");
    auto replaced = write_file(old_file, "ab");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    for (const auto* r : {&refused, &created, &replaced})
        EXPECT_EQ(r->error().message(), "File too large (os error 27)");
    EXPECT_EQ(testing::read_bytes(old_file), "the old report");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report"});

    // /dev/full takes the open and fails every write; it was not ours to remove.
    EXPECT_EQ(write_file("/dev/full", "x").error().message(), "No space left on device (os error 28)");
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(WriteFile, ALinkAtThePathIsReplacedNeverWrittenThrough) {
    TempDir dir;
    const fs::path precious = dir.write("precious", "keep me");
    fs::create_symlink("precious", dir.path() / "to-file");
    fs::create_symlink("gone/target", dir.path() / "dangling");
    for (const char* name : {"to-file", "dangling"}) {
        const fs::path link = dir.path() / name;
        ASSERT_TRUE(write_file(link, name));
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_EQ(testing::read_bytes(link), name);
    }
    EXPECT_EQ(testing::read_bytes(precious), "keep me");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "precious", "to-file"}));
}

TEST(ReplaceFile, KeepsModeFollowsLinksAndLeavesNothingBehind) {
    TempDir dir;
    const fs::path script = dir.write("run.sh", "old");
    fs::permissions(script, fs::perms(0750));
    ASSERT_TRUE(replace_file(script, "new"));
    EXPECT_EQ(testing::read_bytes(script), "new");
    EXPECT_EQ(mode_of(script), "0750");

    const mode_t mask = ::umask(027);
    const fs::path created = dir.path() / "created";
    ASSERT_TRUE(replace_file(created, "c", 0666));
    ::umask(mask);
    EXPECT_EQ(mode_of(created), "0640");

    // The link stays a link; the file it names gets the new bytes.
    fs::create_directory(dir.path() / "real");
    const fs::path target = dir.write("real/Cargo.toml", "[workspace]\n");
    fs::create_symlink("real/Cargo.toml", dir.path() / "Cargo.toml");
    ASSERT_TRUE(replace_file(dir.path() / "Cargo.toml", "[workspace]\nmembers = []\n"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "Cargo.toml"));
    EXPECT_EQ(testing::read_bytes(target), "[workspace]\nmembers = []\n");

    // A chain of relative links, each taken from its own folder, ends at the file replaced.
    fs::create_directory(dir.path() / "hop");
    fs::create_symlink("../real/Cargo.toml", dir.path() / "hop" / "second");
    fs::create_symlink("hop/second", dir.path() / "first");
    ASSERT_TRUE(replace_file(dir.path() / "first", "chained\n"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "first") && fs::is_symlink(dir.path() / "hop" / "second"));
    EXPECT_EQ(testing::read_bytes(target), "chained\n");
    fs::create_symlink("loop", dir.path() / "loop");
    EXPECT_EQ(replace_file(dir.path() / "loop", "x").error().message(),
              "Too many levels of symbolic links (os error 40)");

    // A name near the limit of a directory entry still leaves room for the temporary's.
    const std::string longest(255, 'n');
    ASSERT_TRUE(replace_file(dir.path() / longest, "l"));
    EXPECT_EQ(testing::read_bytes(dir.path() / longest), "l");

    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"Cargo.toml", "created", "first", "hop", "loop", longest, "real", "run.sh"}));
    EXPECT_EQ(names_in(dir.path() / "hop"), std::vector<std::string>{"second"});
    EXPECT_EQ(names_in(dir.path() / "real"), (std::vector<std::string>{"Cargo.toml"}));
}

TEST(ReplaceFile, FailureKeepsTheOldFileAndRemovesTheTemporary) {
    TempDir dir;
    // A directory cannot be replaced by a file: the rename fails after the temporary was written.
    fs::create_directory(dir.path() / "occupied");
    dir.write("occupied/keep", "k");
    auto r = replace_file(dir.path() / "occupied", "x");
    EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(testing::read_bytes(dir.path() / "occupied" / "keep"), "k");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"occupied"}));

    EXPECT_EQ(replace_file(dir.path() / "none" / "f", "x").error().message(), "No such file or directory (os error 2)");

    // A pipe stays a pipe; a link that leads nowhere is not followed into a new file.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(replace_file(dir.path() / "pipe", "x").error().message(), "not a regular file");
    EXPECT_TRUE(fs::is_fifo(dir.path() / "pipe"));
    fs::create_symlink("nowhere", dir.path() / "dangling");
    EXPECT_EQ(replace_file(dir.path() / "dangling", "x").error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dangling", "occupied", "pipe"}));
}

TEST(ReplaceFile, KeepsTheOwnerWhereAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    TempDir dir;
    const fs::path tool = dir.write("tool", "old");
    ASSERT_EQ(::chown(tool.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(tool.c_str(), 04755), 0);
    ASSERT_TRUE(replace_file(tool, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(tool.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(mode_of(tool), "4755");
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(WriteOutput, OnePolicyForRegularFilesLinksDevicesAndPipes) {
    TempDir dir;
    // A regular file is replaced by rename: a new inode with the new bytes.
    const fs::path report = dir.write("report", "old");
    const ino_t before = inode_of(report);
    ASSERT_TRUE(write_output(report, "new", 0644, Link::follow));
    EXPECT_EQ(testing::read_bytes(report), "new");
    EXPECT_NE(inode_of(report), before);

    // A link the user named leads to the file replaced; one the tool names itself gives way.
    const fs::path target = dir.write("target", "t");
    fs::create_symlink("target", dir.path() / "named");
    fs::create_symlink("target", dir.path() / "own");
    ASSERT_TRUE(write_output(dir.path() / "named", "through", 0644, Link::follow));
    ASSERT_TRUE(write_output(dir.path() / "own", "instead", 0644, Link::replace));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "named"));
    EXPECT_FALSE(fs::is_symlink(dir.path() / "own"));
    EXPECT_EQ(testing::read_bytes(target), "through");
    EXPECT_EQ(testing::read_bytes(dir.path() / "own"), "instead");

    // A device is written in place, through a link too.
    fs::create_symlink("/dev/null", dir.path() / "null");
    EXPECT_TRUE(write_output("/dev/null", "gone", 0644, Link::follow));
    EXPECT_TRUE(write_output(dir.path() / "null", "gone", 0644, Link::follow));
    EXPECT_EQ(write_output("/dev/full", "x", 0644, Link::follow).error().message(),
              "No space left on device (os error 28)");

    // A pipe gets the bytes when it has a reader, and fails at once without one.
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(write_output(fifo, "x", 0644, Link::follow).error().message(), "No such device or address (os error 6)");
    std::string got;
    std::thread reader([&] { got = testing::read_bytes(fifo); });
    // The reader's open may come after ours: try until it is there.
    IoResult<void> piped = std::unexpected(IoError::from_errno(ENXIO));
    for (int i = 0; i < 1000 && !piped; ++i) {
        piped = write_output(fifo, "through the pipe", 0644, Link::follow);
        if (!piped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader.join();
    EXPECT_TRUE(piped);
    EXPECT_EQ(got, "through the pipe");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"named", "null", "own", "pipe", "report", "target"}));
}

}  // namespace
}  // namespace tamsel::base

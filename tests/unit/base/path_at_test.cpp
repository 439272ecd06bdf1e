// Paths longer than PATH_MAX: reached piece by piece by every open, stat and listing of the base layer.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tamsel/base/dir.hpp"
#include "tamsel/base/file.hpp"
#include "testing/temp_dir.hpp"

namespace tamsel::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 48 directories with 200-byte names in a chain below `top`: 9,648 bytes of path, more than twice
// what the kernel takes whole. Built and taken down one level at a time through directory handles,
// as no single path reaches the bottom; the bottom holds what `fill` puts there.
class DeepChain {
public:
    static constexpr int DEPTH = 48;
    static inline const std::string NAME = std::string(200, 'd');

    template <class Fill>
    DeepChain(const fs::path& top, Fill fill) : top_(top) {
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < DEPTH && fd >= 0; ++i) {
            ::mkdirat(fd, NAME.c_str(), 0755);
            const int next = ::openat(fd, NAME.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        EXPECT_GE(fd, 0) << "cannot build the deep chain";
        if (fd >= 0) fill(fd);
        ::close(fd);
    }
    ~DeepChain() {
        int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < DEPTH && fd >= 0; ++i) {
            const int next = ::openat(fd, NAME.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        for (const char* leaf : {"f.rs", "back"}) ::unlinkat(fd, leaf, 0);
        for (int i = 0; i < DEPTH && fd >= 0; ++i) {
            const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = parent;
            ::unlinkat(fd, NAME.c_str(), AT_REMOVEDIR);
        }
        ::close(fd);
    }
    DeepChain(const DeepChain&) = delete;
    DeepChain& operator=(const DeepChain&) = delete;

    fs::path bottom() const {
        std::string p = top_.native();
        for (int i = 0; i < DEPTH; ++i) p += "/" + NAME;
        return p;
    }

private:
    fs::path top_;
};

void fill_bottom(int fd) {
    const int file = ::openat(fd, "f.rs", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(file, "deep\n", 5), 5);
    ::close(file);
    EXPECT_EQ(::symlinkat("..", fd, "back"), 0);
}

TEST(LongPaths, ReadStattedAndListedAtAnyDepthWithTheKernelsErrors) {
    TempDir dir;
    const DeepChain chain(dir.path(), fill_bottom);
    const fs::path bottom = chain.bottom();
    ASSERT_GE(bottom.native().size(), std::size_t{PATH_MAX});

    EXPECT_EQ(read_file(bottom / "f.rs").value(), "deep\n");
    // A link is followed where it stands, as the kernel follows it in a whole path.
    EXPECT_EQ(read_file(bottom / "back" / DeepChain::NAME / "f.rs").value(), "deep\n");
    EXPECT_EQ(stat_path(bottom / "f.rs").value().size, 5u);
    EXPECT_TRUE(stat_path(bottom / "back").value().is_dir());
    EXPECT_TRUE(lstat_path(bottom / "back").value().is_link());
    EXPECT_TRUE(base::exists(bottom / "f.rs"));
    EXPECT_TRUE(entry_exists(bottom / "back"));
    auto names = list_names(bottom);
    ASSERT_TRUE(names);
    std::ranges::sort(*names);
    EXPECT_EQ(*names, (std::vector<std::string>{"back", "f.rs"}));

    // clang-format off
    const std::vector<std::pair<fs::path, std::string>> failures = {
        {bottom / "none.rs",                      "No such file or directory (os error 2)"},
        {bottom / "f.rs/x",                       "Not a directory (os error 20)"},
        {dir.path() / std::string(PATH_MAX, 'n'), "File name too long (os error 36)"},
    };
    // clang-format on
    for (const auto& [path, message] : failures) {
        EXPECT_EQ(read_file(path).error().message(), message);
        EXPECT_EQ(stat_path(path).error().message(), message);
        EXPECT_EQ(list_names(path).error().message(), message);
        EXPECT_FALSE(base::exists(path));
    }
    EXPECT_EQ(read_file(bottom).error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(list_names(bottom / "f.rs").error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tamsel::base

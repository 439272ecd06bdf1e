// Whole-file reads and writes: reads of unknown length, secrets, exclusive
// creation, and the atomic replace.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tamsel/base/file.hpp"
#include "testing/temp_dir.hpp"

namespace tamsel::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(ReadFile, ReadsTextOfUnknownLengthFromAPipe) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = "\n" + std::string(20000, 'a') + "\n";
    std::jthread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
    auto read = read_text_file<SecretBuffer>(fifo);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->data(), read->size()), text);
}

}  // namespace
}  // namespace tamsel::base

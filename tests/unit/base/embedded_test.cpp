// A folder embedded at build time: every file, byte for byte, under its relative path, in path order.
#include "tamsel/base/embedded.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "tamsel/embedded/embed_fixture.hpp"

namespace tamsel::base {
namespace {

TEST(EmbeddedFolder, HoldsEveryFileByteForByteInPathOrder) {
    const struct {
        std::string_view path, text;
    } expected[] = {
        {"a.txt", "first line\nsecond \"quoted\" \\ line\n"},
        {"empty.tmpl", ""},
        {"nested/c.md", "no final line feed"},
        {"nested/deeper/b.rs.tmpl", "${{ braces }} @@name@@\xc3\xa9\n"},
    };
    ASSERT_EQ(std::size(embedded::embed_fixture), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(embedded::embed_fixture[i].path, expected[i].path);
        EXPECT_EQ(embedded::embed_fixture[i].text, expected[i].text) << expected[i].path;
    }
    EXPECT_EQ(find_embedded(embedded::embed_fixture, "nested/c.md"), &embedded::embed_fixture[2]);
    EXPECT_EQ(find_embedded(embedded::embed_fixture, "c.md"), nullptr);
}

}  // namespace
}  // namespace tamsel::base

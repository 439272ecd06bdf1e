#pragma once
// A fresh directory for one test, removed afterwards unless the test failed, so
// that a failure leaves its files to look at.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tamsel::testing {

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "tamsel-unit-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary directory";
        path_ = t;
    }
    ~TempDir() {
        if (::testing::Test::HasFailure()) {
            std::fprintf(stderr, "kept the failed test's files in %s\n", path_.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `data` to `name` inside the directory and returns its path.
    std::filesystem::path write(const std::string& name, std::string_view data) const {
        std::filesystem::path p = path_ / name;
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }

private:
    std::filesystem::path path_;
};

// The whole file, or nothing when it cannot be opened.
inline std::string read_bytes(const std::filesystem::path& p) {
    std::string data;
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
        std::fclose(f);
    }
    return data;
}

}  // namespace tamsel::testing

/*
 * Console output collects in temporary files, which a test reads back as strings while the object
 * lives.
 */
#pragma once
// Points the console at two temporary files for the life of the object.
#include <cstdio>
#include <string>

#include "console/console.hpp"

namespace tamsel::testing {

class CapturedConsole {
public:
    CapturedConsole() : out_(std::tmpfile()), err_(std::tmpfile()) { console::set_streams(out_, err_); }
    ~CapturedConsole() {
        // Done before the closes, so the console is not left with closed streams.
        console::set_streams(nullptr, nullptr);
        std::fclose(out_);
        std::fclose(err_);
    }
    // A copy would close the same files twice.
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;

    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }

private:
    static std::string read(std::FILE* f) {
        std::fflush(f);
        // Reading from the start to end-of-file leaves the position at the end, so later output
        // appends and the next call returns earlier text too.
        std::rewind(f);
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        return text;
    }
    std::FILE* out_;
    std::FILE* err_;
};

}  // namespace tamsel::testing

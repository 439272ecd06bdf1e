#pragma once
// The coloured status marks as the console writes them, spelled out once for the unit tests
// (tests/cli/conftest.py's MARKS holds the same bytes for the end-to-end cases).
#include <string>

namespace tamsel::testing::marks {

inline const std::string INFO = "\x1b[1m\x1b[34m\u2139\x1b[39m\x1b[0m";
inline const std::string OK = "\x1b[1m\x1b[32m\u2713\x1b[39m\x1b[0m";
inline const std::string WARN = "\x1b[1m\x1b[33m\u26a0\x1b[39m\x1b[0m";
inline const std::string FAIL = "\x1b[1m\x1b[31m\u2717\x1b[39m\x1b[0m";

}  // namespace tamsel::testing::marks

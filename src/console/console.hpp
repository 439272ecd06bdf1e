#pragma once
// All console output of the tool goes through here: status lines with their
// coloured marks, plain lines, and the closing summary of a validation.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tamsel::console {

enum class StatusMark { Info, Ok, Warn, Fail };

// The mark as written: bold, coloured, the glyph, colour and bold reset.
std::string_view mark_text(StatusMark mark);

// Mark, one blank, message, line feed. Fail lines go to standard error, the rest to standard output.
void print_status(StatusMark mark, std::string_view message);

// Plain text on standard output / standard error, written as given and flushed.
void out(std::string_view text);
void err(std::string_view text);
// Plain text plus a line feed on standard output.
void line(std::string_view text = {});

struct ValidationReport {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// Prints the closing summary; fails with "Validation failed with {} error(s)" when there are errors.
Result<> print_report(const std::vector<std::string>& errors, const std::vector<std::string>& warnings);
inline Result<> print_report(const ValidationReport& report) { return print_report(report.errors, report.warnings); }

// Tests point the console at other streams; nullptr restores the standard ones.
void set_streams(std::FILE* out, std::FILE* err);

}  // namespace tamsel::console

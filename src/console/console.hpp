#pragma once
// All console output of the tool goes through here: status lines with their
// coloured marks, plain lines, the closing summary of a validation, and log lines.
// Every write is checked: output that cannot be written ends the run.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "tamsel/base/io_error.hpp"

namespace tamsel::console {

// Thrown by a write to standard output that failed: the command ends there and cli::run
// reports "writing standard output: {cause}". Not a std::exception, so that nothing meant
// for library faults takes it on the way.
struct OutputLost {
    base::IoError cause;
};

enum class StatusMark { Info, Ok, Warn, Fail };

// The mark as written: bold, coloured, the glyph, colour and bold reset.
std::string_view mark_text(StatusMark mark);

// Mark, one blank, message, line feed. Fail lines go to standard error, the rest to standard output.
void print_status(StatusMark mark, std::string_view message);

// Plain text on standard output / standard error, written whole before returning.
// Standard output that fails throws OutputLost, and so does every later write to it;
// standard error has nowhere to report its own failure. A reader that went away (EPIPE)
// ends the run quietly, as SIGPIPE would.
void out(std::string_view text);
void err(std::string_view text);
// Plain text plus a line feed on standard output.
void line(std::string_view text = {});

// A log line on standard output. A failure is kept, not thrown: the library that logs is not
// unwound by it; the next write to standard output throws, and cli::run checks at the end.
void log_out(std::string_view text);

// The failure that lost standard output, if one did.
std::optional<base::IoError> lost_output();

struct ValidationReport {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

// Prints the closing summary; fails with "Validation failed with {} error(s)" when there are errors.
Result<> print_report(const std::vector<std::string>& errors, const std::vector<std::string>& warnings);
inline Result<> print_report(const ValidationReport& report) { return print_report(report.errors, report.warnings); }

// A transient line on standard error, such as the progress of long work. It is drawn only when
// allowed (cli::run allows it when standard error is a terminal and -q is not given), and any other
// write erases it first, so it never mixes with a line that stays.
void allow_progress(bool allowed);
bool progress_allowed();
void show_transient(std::string_view text);
void clear_transient();

// Tests point the console at other streams, with no failure recorded; nullptr restores the standard ones.
void set_streams(std::FILE* out, std::FILE* err);

}  // namespace tamsel::console

#include "console/console.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "tamsel/base/cleanup.hpp"
#include "tamsel/base/file.hpp"

namespace tamsel::console {

namespace {

std::FILE* g_out = nullptr;
std::FILE* g_err = nullptr;
// One writer at a time, so lines do not interleave and the failure is read as written.
std::mutex g_mutex;
std::optional<base::IoError> g_lost;
bool g_progress_allowed = false;
bool g_transient_shown = false;
std::size_t g_transient_columns = 0;  // how wide the line shown was drawn
// The terminal a line is shown on, for the signal handler, which cannot take the lock; -1 when none is.
std::atomic<int> g_shown_on{-1};

constexpr std::string_view ERASE_ROW = "\r\x1b[K";

std::FILE* out_stream() { return g_out ? g_out : stdout; }
std::FILE* err_stream() { return g_err ? g_err : stderr; }

// Straight to the descriptor, nothing left in a buffer to be lost at exit.
base::IoResult<void> write(std::FILE* f, std::string_view text) {
    auto written = base::write_all(::fileno(f), text);
    // A reader that went away wants nothing more: end as the usual tools do, by SIGPIPE,
    // after the clean-up of an interrupt (this is reached when SIGPIPE is ignored).
    if (!written && written.error().code() == EPIPE) base::clean_up_and_die(SIGPIPE);
    return written;
}

unsigned terminal_width() {
    winsize size{};
    return ::ioctl(::fileno(err_stream()), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The rows above the cursor that a line drawn `columns` wide covers once the terminal is `width` wide. Most
// terminals (tmux, VTE, kitty, xterm.js) reflow their rows when narrowed: the line wraps into more rows and
// the cursor stays at its end, so clearing only the cursor's row would leave the start of the line behind.
std::size_t rows_above(std::size_t columns, unsigned width) {
    return width == 0 || columns == 0 ? 0 : (columns - 1) / width;
}

// Clears every row the line can cover now. A terminal that cuts its rows instead (xterm) loses as many rows
// of earlier output above it: the price of leaving no fragment on the terminals that reflow.
std::string erase_sequence(unsigned width) {
    const std::size_t above = rows_above(g_transient_columns, width);
    return above == 0 ? std::string(ERASE_ROW) : fmt::format("\r\x1b[{}A\x1b[J", above);
}

// Under the lock: the transient line goes before anything else is written.
void erase_transient() {
    if (!g_transient_shown) return;
    g_transient_shown = false;
    (void)write(err_stream(), erase_sequence(terminal_width()));
    g_shown_on.store(-1);  // after the erasing: a signal in between erases the row once more, harmlessly
}

// Called by the clean-up of a signal that ends the run. Drawn lines leave the last two columns free, so
// the ^C a terminal echoes after the line when Ctrl-C is typed is on the cursor's row too.
void erase_on_signal() {
    const int fd = g_shown_on.exchange(-1);
    if (fd < 0) return;
    const int saved = errno;
    while (::write(fd, ERASE_ROW.data(), ERASE_ROW.size()) < 0 && errno == EINTR) {}
    errno = saved;
}

// Under the lock: writes unless output is already lost, and tells whether it is lost now.
bool write_out(std::string_view text) {
    erase_transient();
    if (!g_lost) {
        if (auto written = write(out_stream(), text); !written) g_lost = written.error();
    }
    return !g_lost;
}

}  // namespace

void set_streams(std::FILE* o, std::FILE* e) {
    std::lock_guard lock(g_mutex);
    g_out = o;
    g_err = e;
    g_lost.reset();
    g_transient_shown = false;
    g_shown_on.store(-1);
}

std::string_view mark_text(StatusMark mark) {
    switch (mark) {
        case StatusMark::Info: return "\x1b[1m\x1b[34m\u2139\x1b[39m\x1b[0m";
        case StatusMark::Ok: return "\x1b[1m\x1b[32m\u2713\x1b[39m\x1b[0m";
        case StatusMark::Warn: return "\x1b[1m\x1b[33m\u26a0\x1b[39m\x1b[0m";
        case StatusMark::Fail: return "\x1b[1m\x1b[31m\u2717\x1b[39m\x1b[0m";
    }
    return {};
}

void print_status(StatusMark mark, std::string_view message) {
    std::string text = fmt::format("{} {}\n", mark_text(mark), message);
    (mark == StatusMark::Fail ? err : out)(text);
}

void out(std::string_view text) {
    std::lock_guard lock(g_mutex);
    if (!write_out(text)) throw OutputLost{*g_lost};
}

void err(std::string_view text) {
    std::lock_guard lock(g_mutex);
    erase_transient();
    (void)write(err_stream(), text);  // a failure here has nowhere left to be reported
}

void line(std::string_view text) { out(fmt::format("{}\n", text)); }

void log_out(std::string_view text) {
    std::lock_guard lock(g_mutex);
    write_out(text);
}

void allow_progress(bool allowed) {
    std::lock_guard lock(g_mutex);
    g_progress_allowed = allowed;
    if (allowed) base::call_on_signal(erase_on_signal);
}

bool progress_allowed() {
    std::lock_guard lock(g_mutex);
    return g_progress_allowed;
}

void show_transient(std::string_view text) {
    std::lock_guard lock(g_mutex);
    if (!g_progress_allowed) return;
    // A line wider than the terminal would wrap, and the carriage return would then redraw only its end. The
    // last two columns stay free for the ^C a terminal echoes when Ctrl-C is typed: it then wraps no row.
    const unsigned width = terminal_width();
    if (width > 1) text = text.substr(0, std::min<std::size_t>(text.size(), width > 2 ? width - 2 : 1));
    // The terminal narrowed since the last drawing: the rows it wrapped that drawing into go first.
    std::string drawing = g_transient_shown && rows_above(g_transient_columns, width) > 0 ? erase_sequence(width) : "";
    drawing += fmt::format("\r{}\x1b[K", text);
    g_shown_on.store(::fileno(err_stream()));  // before: a signal during the write erases what it drew
    if (write(err_stream(), drawing)) {
        g_transient_shown = true;
        g_transient_columns = text.size();
    } else if (!g_transient_shown) {
        g_shown_on.store(-1);
    }
}

void clear_transient() {
    std::lock_guard lock(g_mutex);
    erase_transient();
}

std::optional<base::IoError> lost_output() {
    std::lock_guard lock(g_mutex);
    return g_lost;
}

Result<> print_report(const std::vector<std::string>& errors, const std::vector<std::string>& warnings) {
    if (!errors.empty()) {
        line();
        print_status(StatusMark::Fail, "Validation errors:");
        for (const auto& e : errors) line(fmt::format("  \u2717 {}", e));
    }
    if (!warnings.empty()) {
        line();
        print_status(StatusMark::Warn, "Warnings:");
        for (const auto& w : warnings) line(fmt::format("  \u26a0 {}", w));
    }
    if (!errors.empty()) return fail(fmt::format("Validation failed with {} error(s)", errors.size()));
    line();
    print_status(StatusMark::Ok, warnings.empty() ? "All checks passed!" : "Validation passed (with warnings)");
    return {};
}

}  // namespace tamsel::console

/*
 * Builds errors with a flat list of causes and renders them as the report text, so that printing
 * walks one vector, however often an error was wrapped.
 */
#include "support/error.hpp"

#include <fmt/format.h>

namespace tamsel {

Error Error::from(const cradlebin::CradleBinError& e) {
    std::vector<std::string> causes;
    if (e.cause()) causes.push_back(*e.cause());
    return Error(e.message(), std::move(causes));
}

Error Error::wrap(std::string context, const Error& inner) {
    std::vector<std::string> causes;
    causes.reserve(inner.causes_.size() + 1);
    // The inner message goes in ahead of its own causes to keep the list outermost first: wrapping
    // "b" (cause "c") in "a" gives "a" with causes "b", "c".
    causes.push_back(inner.message_);
    causes.insert(causes.end(), inner.causes_.begin(), inner.causes_.end());
    return Error(std::move(context), std::move(causes));
}

namespace {

// Appends `text`, putting `indent` in front of every line after the first.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
}

}  // namespace

std::string render_error_report(const Error& e) {
    std::string out = "Error: " + e.message();
    const auto& causes = e.causes();
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        if (causes.size() == 1) {
            out += "\n    ";
            append_indented(out, causes[0], "    ");
        } else {
            for (std::size_t i = 0; i < causes.size(); ++i) {
                // The index is padded to five columns and ": " adds two, so later lines of the
                // same cause need the seven-space indent below to line up.
                out += fmt::format("\n{:>5}: ", i);
                append_indented(out, causes[i], "       ");
            }
        }
    }
    out += '\n';
    return out;
}

}  // namespace tamsel

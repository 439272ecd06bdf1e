/*
 * Fixes the text parts of a cradleBin: the creation time, the payload marker line, the archive
 * entry names and the TOML metadata block. Metadata is written by hand in a fixed layout, so that
 * its strings and keys can be escaped when they hold the block's end marker, and is read back
 * through the TOML parser with a check on each field's type. Both directions stop at the first
 * fault and return it as an error. The marker search also serves the gzip writer, which uses it to
 * keep marker lines out of compressed data.
 */
#include "tamsel/cradlebin/format.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tamsel/base/clock.hpp"
#include "tamsel/base/toml.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/embedded/installer_script.hpp"

namespace tamsel::cradlebin {

const std::string_view INSTALLER_SCRIPT = embedded::installer_script;

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 5,000,000 ns
// gives ".005", 1,234,000 ns gives ".001234" and 1,500 ns gives ".000001500".
std::string format_created(std::chrono::system_clock::time_point when) {
    auto [text, nanos] = base::utc_text(when);
    if (nanos == 0) {
    } else if (nanos % 1'000'000 == 0) {
        text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
        text += fmt::format(".{:06}", nanos / 1'000);
    } else {
        text += fmt::format(".{:09}", nanos);
    }
    return text + "+00:00";
}

std::string format_created(std::chrono::sys_seconds when) { return base::utc_text(when).date_time + "+00:00"; }

// Returns the offset of each marker's first character, not of the line feed before it:
// "x\n__EMBEDDED_PAYLOAD__\n" matches at 1 and yields 2. A marker at offset 0 is not reported, as
// no line feed precedes it.
std::vector<std::size_t> marker_lines(std::string_view bytes, AtEnd at_end) {
    std::vector<std::size_t> found;
    // find() looks for the line feed with memchr and compares from there: as fast as the bytes go by.
    constexpr std::string_view LINE = "\n__EMBEDDED_PAYLOAD__";
    // Keeps the literal, which needs its leading line feed, equal to the shared marker constant.
    static_assert(LINE.substr(1) == PAYLOAD_MARKER);
    // The search resumes one byte on, not past the match, because the line feed that ends one
    // marker line may also begin the next.
    for (std::size_t at = bytes.find(LINE); at != std::string_view::npos; at = bytes.find(LINE, at + 1)) {
        const std::size_t after = at + LINE.size();
        // Marker text followed by any other byte is not a whole line. When the bytes stop right
        // after it, only AtEnd::file counts it, since otherwise more bytes may follow.
        if (after < bytes.size() ? bytes[after] == '\n' : at_end == AtEnd::file) found.push_back(at + 1);
    }
    return found;
}

std::string flintbin_entry_name(std::string_view corvel, std::string_view target) {
    return fmt::format("{}{}-{}", FLINTBINS_DIR, corvel, target);
}

namespace {

// Text that would end the metadata block early where readers look for the end marker.
bool holds_end_marker(std::string_view s) { return s.find(METADATA_END) != std::string_view::npos; }

// In text holding the end marker every "_" is escaped, so the file stays readable.
std::string basic_string(std::string_view s) { return base::toml_basic_string(s, holds_end_marker(s) ? "_" : ""); }

// A bare key cannot carry escapes, so one that holds the end marker is quoted even where TOML
// would accept it bare.
std::string key_text(std::string_view key) {
    return base::is_bare_toml_key(key) && !holds_end_marker(key) ? std::string(key) : basic_string(key);
}

}  // namespace

// Strings are checked for UTF-8 before they are written, and an error returns no partial text.
Result<std::string> metadata_to_toml(const CradleMetadata& m) {
    const CradleInfo& c = m.cradle;
    for (const std::string* s : {&c.corvel, &c.version, &c.created}) {
        if (base::check_utf8(*s))
            return std::unexpected(CradleBinError::metadata_serialize("invalid UTF-8 in a string"));
    }
    // TOML integers are read back as signed 64-bit, so 2^63 - 1 is the largest count that survives
    // a round trip.
    if (c.architecture_count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(CradleBinError::metadata_serialize("out-of-range value for u64 type"));
    }
    std::string out = "[cradle]\n";
    out += "corvel = " + basic_string(c.corvel) + "\n";
    out += "version = " + basic_string(c.version) + "\n";
    out += "created = " + basic_string(c.created) + "\n";
    out += fmt::format("architecture_count = {}\n", c.architecture_count);
    out += "\n[architectures]\n";
    for (const auto& [target, path] : m.architectures) {
        const std::string& text = path.native();
        // The path is checked before its key, so when both are invalid the path's error is the one
        // returned.
        if (base::check_utf8(text)) {
            return std::unexpected(CradleBinError::metadata_serialize("path contains invalid UTF-8 characters"));
        }
        if (base::check_utf8(target))
            return std::unexpected(CradleBinError::metadata_serialize("invalid UTF-8 in a key"));
        out += key_text(target) + " = " + basic_string(text) + "\n";
    }
    return out;
}

namespace {

// The names carry their article because they complete messages ending in "found {}".
std::string_view type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::none: break;
    }
    return "nothing";
}

CradleBinError parse_error(std::string text) { return CradleBinError::metadata_parse(std::move(text)); }

// The pointer refers into the parent, so the parsed document must outlive it.
Result<const toml::table*> get_table(const toml::table& parent, std::string_view key) {
    const toml::node* n = parent.get(key);
    if (n == nullptr) return std::unexpected(parse_error(fmt::format("missing table `{}`", key)));
    if (!n->is_table()) {
        return std::unexpected(parse_error(fmt::format("`{}` must be a table, found {}", key, type_name(*n))));
    }
    return n->as_table();
}

// The table's name serves only the messages; the lookup uses the table passed in.
Result<std::string> get_string(const toml::table& t, std::string_view table, std::string_view key) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return std::unexpected(parse_error(fmt::format("missing key `{}` in table `{}`", key, table)));
    if (!n->is_string()) {
        return std::unexpected(
            parse_error(fmt::format("`{}.{}` must be a string, found {}", table, key, type_name(*n))));
    }
    return n->as_string()->get();
}

}  // namespace

Result<CradleMetadata> metadata_from_toml(std::string_view text) {
    auto parsed = base::parse_toml(text);
    if (!parsed) return std::unexpected(parse_error(parsed.error()));
    // The parse result owns the nodes, and the table pointers below point into it, so it stays
    // alive until the return.
    const toml::table& doc = *parsed;
    CradleMetadata m;
    auto cradle = get_table(doc, "cradle");
    if (!cradle) return std::unexpected(cradle.error());
    // Each member is paired with its key, so all three share one check, and the first bad one in
    // this order is reported.
    for (auto [field, key] : {std::pair{&m.cradle.corvel, "corvel"}, std::pair{&m.cradle.version, "version"},
                              std::pair{&m.cradle.created, "created"}}) {
        auto s = get_string(**cradle, "cradle", key);
        if (!s) return std::unexpected(s.error());
        *field = std::move(*s);
    }
    const toml::node* count = (*cradle)->get("architecture_count");
    if (count == nullptr) {
        return std::unexpected(parse_error("missing key `architecture_count` in table `cradle`"));
    }
    if (!count->is_integer()) {
        return std::unexpected(
            parse_error(fmt::format("`cradle.architecture_count` must be an integer, found {}", type_name(*count))));
    }
    const std::int64_t n = count->as_integer()->get();
    // Must come before the cast, which would turn -1 into 2^64 - 1.
    if (n < 0) {
        return std::unexpected(
            parse_error(fmt::format("`cradle.architecture_count` must not be negative, found {}", n)));
    }
    m.cradle.architecture_count = static_cast<std::uint64_t>(n);

    auto arch = get_table(doc, "architectures");
    if (!arch) return std::unexpected(arch.error());
    // An empty table is accepted and leaves the map empty; a single value that is not a string
    // rejects the whole document.
    for (const auto& [key, value] : **arch) {
        if (!value.is_string()) {
            return std::unexpected(
                parse_error(fmt::format("`architectures.{}` must be a string, found {}", key.str(), type_name(value))));
        }
        m.architectures.emplace(std::string(key.str()), std::filesystem::path(value.as_string()->get()));
    }
    return m;
}

}  // namespace tamsel::cradlebin

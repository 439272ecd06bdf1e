#pragma once
// The names every scaffolding template derives from a corvel name.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::scaffold {

struct ScaffoldNames {
    std::string corvel_name;        // as typed
    std::string lower_name;         // full Unicode lower-case mapping (final sigma in context)
    std::string upper_name;         // full Unicode upper-case mapping (ß -> SS)
    std::string type_prefix;        // a type name prefix: "myCorvel" -> "MyCorvel", "my-corvel" -> "MyCorvel"
    std::string core_crate_name;    // lower name + "-core"
    std::string server_crate_name;  // lower name + "-server"
    std::string core_module;        // lower name, "-" -> "_", + "_core"

    // Any text is accepted; bytes that are not UTF-8 count as U+FFFD.
    static ScaffoldNames of(std::string_view name);
};

// Longest accepted name: the registry's limit for a crate name.
inline constexpr std::size_t MAX_NAME_LENGTH = 64;

// Whether a name may hold capitals (a corvel name is lower-cased for its crates; a
// crate name is used as typed).
enum class LetterCase { any, lower };

// The scaffolders' name rule, stricter than the cradleBin's corvel-name rule
// (cradlebin::is_valid_corvel_name) because the name becomes crates; see ARCHITECTURE.md.
// Succeeds when the name gives crate names that cargo and rustc build and link without
// lint warnings: ASCII letters (lower-case only when asked), digits, and single "-" or
// "_" between them, starting with a letter, at most MAX_NAME_LENGTH characters.
// Otherwise the reason, for the user.
std::expected<void, std::string> check_crate_name(std::string_view name, LetterCase letters = LetterCase::any);

// The name rustc and cargo know a crate's library by: "-" reads as "_".
std::string library_name(std::string_view crate);

// Succeeds unless the crate's library name is a Rust keyword (cargo refuses the package, and
// with it the workspace), a crate of Rust's standard library (it would shadow it in every
// crate), or the library name of another crate in `taken` (cargo's outputs and rustc's crate
// lookup would collide). Otherwise the whole message, for the user.
std::expected<void, std::string> check_library_name(std::string_view crate, const std::vector<std::string>& taken);

// Succeeds unless the name's lower-case form is one cargo reserves for its own
// folders and refuses as a binary name ("build", "deps", "examples", "incremental").
std::expected<void, std::string> check_binary_name(std::string_view name);

}  // namespace tamsel::scaffold

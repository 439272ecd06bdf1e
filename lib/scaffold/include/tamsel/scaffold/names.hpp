#pragma once
// The names every scaffolding template derives from a corvel name.
#include <expected>
#include <string>
#include <string_view>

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

// Succeeds when the name can be a crate name that cargo and rustc build and link:
// ASCII letters, digits, "-" and "_", starting with a letter. Otherwise the reason.
std::expected<void, std::string> check_crate_name(std::string_view name);

// Succeeds unless the name's lower-case form is one cargo reserves for its own
// folders and refuses as a binary name ("build", "deps", "examples", "incremental").
std::expected<void, std::string> check_binary_name(std::string_view name);

}  // namespace tamsel::scaffold

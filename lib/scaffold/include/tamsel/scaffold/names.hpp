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

// Succeeds when the name gives crates that cargo and rustc build and link: ASCII
// letters, digits, "-" and "_", starting with a letter, and a server binary name
// that cargo does not reserve. Otherwise the reason, for the user.
std::expected<void, std::string> check_crate_name(std::string_view name);

}  // namespace tamsel::scaffold

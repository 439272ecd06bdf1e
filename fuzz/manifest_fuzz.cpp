// The compositions manifest: parsed, then its members resolved against a list argument.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/validate/composition.hpp"
#include "tamsel/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace comp = tamsel::commands::composition;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = comp::parse_manifest(text);
    // The command line only ever passes UTF-8 to the member resolution.
    if (manifest && tamsel::base::is_valid_utf8(text)) (void)comp::resolve_members(*manifest, text.substr(0, 64));
    return 0;
}

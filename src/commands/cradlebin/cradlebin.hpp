#pragma once
// What the cradleBin commands share.
#include <string_view>

namespace tamsel::commands {

// The note behind the first Info line of `cradlebin create` and `cradlebin test`.
inline constexpr std::string_view CRADLEBIN_TOOLING_NOTE = "(native C++ tooling)";

}  // namespace tamsel::commands

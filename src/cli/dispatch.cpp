// The command table: the parsed command, down through its group, to its handler.
#include <variant>

#include "cli/run.hpp"

namespace tamsel::cli {

namespace {

// Groups hold their commands in a variant named `value` and are visited; every
// other struct is a command, and a command without a handler does not compile.
struct Dispatch {
    template <class C>
    Result<> operator()(const C& command) const {
        if constexpr (requires { std::variant_size<decltype(command.value)>::value; }) {
            return std::visit(*this, command.value);
        } else {
            return commands::run(command);
        }
    }
};

}  // namespace

Result<> dispatch(const Command& command) { return Dispatch{}(command); }

}  // namespace tamsel::cli

// The command table: every command of the grammar and the handler that runs it.
#include <fmt/format.h>

#include "cli/run.hpp"
#include "commands/cradlebin/cradlebin.hpp"
#include "commands/sign/sign.hpp"
#include "commands/validate/structure.hpp"
#include "commands/validate/deploy_checks.hpp"

namespace tamsel::cli {

namespace {

template <class... F>
struct Table : F... {
    using F::operator()...;
};

Result<> not_available(std::string_view words) {
    return fail(fmt::format("The `{}` command is not available in this build yet", words));
}

Result<> run_scaffold(const ScaffoldCommand& c) {
    using S = ScaffoldCommand;
    return std::visit(Table{
                          [](const S::NewCorvel&) { return not_available("scaffold new-corvel"); },
                          [](const S::Systemd&) { return not_available("scaffold systemd"); },
                          [](const S::NewCrate&) { return not_available("scaffold new-crate"); },
                          [](const S::TransportKit&) { return not_available("scaffold transport-kit"); },
                      },
                      c.value);
}

Result<> run_cradlebin(const CradleBinCommand& c) {
    using C = CradleBinCommand;
    return std::visit(Table{
                          [](const C::Create& a) { return commands::cradlebin_create(a); },
                          [](const C::Test& a) { return commands::cradlebin_test(a); },
                          [](const C::Sign& s) { return commands::run_cradlebin_sign(s); },
                      },
                      c.value);
}

Result<> run_validate(const ValidateCommand& c) {
    using V = ValidateCommand;
    return std::visit(Table{
                          [](const V::Corvel& v) { return commands::validate_corvel(v.path); },
                          [](const V::MonoBin& v) { return commands::validate_monobin(v.path); },
                          [](const V::FlintBin& v) { return commands::validate_flintbin(v.path); },
                          [](const V::Composition& v) { return commands::composition::validate_composition(v); },
                          [](const V::Transport&) { return not_available("validate transport"); },
                          [](const V::Depot& v) { return commands::depot::depot_audit(v); },
                          [](const V::GlyphCipher&) { return not_available("validate glyphcipher"); },
                          [](const V::TransportReport&) { return not_available("validate transport-report"); },
                      },
                      c.value);
}

Result<> run_migrate(const MigrateCommand& c) {
    using M = MigrateCommand;
    return std::visit(Table{
                          [](const M::Transport&) { return not_available("migrate transport"); },
                      },
                      c.value);
}

}  // namespace

Result<> dispatch(const Command& command) {
    return std::visit(Table{
                          [](const ScaffoldCommand& c) { return run_scaffold(c); },
                          [](const CradleBinCommand& c) { return run_cradlebin(c); },
                          [](const ValidateCommand& c) { return run_validate(c); },
                          [](const Command::Sign& s) { return commands::run_sign(s); },
                          [](const Command::Verify& v) { return commands::run_verify(v); },
                          [](const Command::Layout& v) { return commands::layout::validate_layout(v); },
                          [](const MigrateCommand& c) { return run_migrate(c); },
                          [](const Command::Doctor&) { return not_available("doctor"); },
                      },
                      command.value);
}

}  // namespace tamsel::cli

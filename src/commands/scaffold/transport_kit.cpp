// `scaffold transport-kit`: transport.rs, the self-contained transport injection module.
#include <fmt/format.h>

#include "cli/command.hpp"
#include "commands/scaffold/scaffold.hpp"
#include "console/console.hpp"
#include "tamsel/base/file.hpp"
#include "tamsel/base/utf8.hpp"
#include "tamsel/scaffold/additions.hpp"

namespace tamsel::commands {

using console::StatusMark;

// Checks the name, makes the output folder, and writes the transport module there through a plan.
// It then prints how to add the module to a crate, with samples of the JSON wire format. Those
// printed texts are fixed here rather than read from the generated file, so a change to the
// module's format has to be repeated in them.
Result<> run(const cli::ScaffoldCommand::TransportKit& command) {
    if (auto ok = scaffolding::check_name_for_crates("corvel", command.name); !ok) return ok;
    console::print_status(StatusMark::Info, "Generating transport kit for: " + command.name);
    const std::filesystem::path output = command.output.value_or(".");
    if (auto made = with_context(base::create_directories(output), "Failed to create output directory"); !made) {
        return fail(made.error());
    }
    auto plan = scaffold::plan_transport_kit(output, command.name);
    if (!plan) return fail("Internal error in the built-in templates: " + plan.error());
    // The empty root is unused, because Links::replace skips the link check that would need it.
    if (auto written = scaffolding::carry_out(*plan, {}, scaffolding::Links::replace); !written) return written;

    // Used just for the socket name in the sample below; the plan gets the name as the user typed
    // it.
    const std::string lower = scaffold::ScaffoldNames::of(command.name).lower_name;
    console::print_status(StatusMark::Ok, "Generated: " + base::display(output / "transport.rs"));
    console::print_status(StatusMark::Info, "Usage:");
    console::out(
        "  1. Copy transport.rs into your types/core crate src/\n"
        "  2. Add `pub mod transport;` to your lib.rs\n"
        "  3. Add to Cargo.toml: serde, serde_json, tokio (net feature)\n"
        "  4. Accept TRANSPORT_ENDPOINT env var in main.rs\n"
        "  5. Remove any tamsel-core dependency\n"
        "\n");
    console::print_status(StatusMark::Info, "Wire format (contract with larkmesh + ecosystem):");
    // Doubled braces are fmt escapes that print as one; the lone {} takes lower, so "tern" gives a
    // path ending in /tern.sock.
    console::out(
        fmt::format("  {{\"transport\":\"uds\",\"path\":\"/run/user/1000/hearthos/{}.sock\"}}\n"
                    "  {{\"transport\":\"tcp\",\"host\":\"127.0.0.1\",\"port\":0}}  (port 0 = OS-assigned)\n"
                    "  {{\"transport\":\"mesh_relay\",\"peer_id\":\"gate\",\"capability\":\"cap\"}}\n",
                    lower));
    return {};
}

}  // namespace tamsel::commands

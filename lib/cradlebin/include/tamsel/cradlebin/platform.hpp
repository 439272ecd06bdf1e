#pragma once
// Build targets: a platform's display form "{os}/{arch}/{abi}" and its target
// triple in the Rust toolchain's style.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tamsel::cradlebin {

enum class Os : std::uint8_t { Linux, Android, MacOS, Windows, FreeBsd, OpenBsd, NetBsd, Unknown };
enum class Arch : std::uint8_t { X86_64, Aarch64, Arm, Riscv64, Powerpc64, Unknown };
// Gnu and WindowsGnu share the text "gnu" but are different values.
enum class Abi : std::uint8_t { Gnu, Musl, Bionic, Darwin, Msvc, WindowsGnu, Unknown };

std::string_view to_string(Os os);
std::string_view to_string(Arch arch);
std::string_view to_string(Abi abi);

struct Platform {
    Os os = Os::Unknown;
    Arch arch = Arch::Unknown;
    Abi abi = Abi::Unknown;
    friend bool operator==(const Platform&, const Platform&) = default;
};

// "{os}/{arch}/{abi}", for example "linux/x86_64/gnu".
std::string to_string(const Platform& platform);

// "x86_64-unknown-linux-gnu", "aarch64-linux-android", "aarch64-apple-darwin", ...
std::string target_triple(const Platform& platform);

// The platform this tool was compiled for; fixed at build time.
Platform current_platform();

// The Tier 1 targets, which every distribution of corvels is expected to carry, in the order
// they are reported: the cross targets `doctor` looks for and the triple directories `layout`
// expects.
inline constexpr std::array<std::string_view, 4> TIER1_TRIPLES = {
    "x86_64-unknown-linux-musl",
    "aarch64-unknown-linux-musl",
    "armv7-unknown-linux-musleabihf",
    "aarch64-linux-android",
};

// Whether a directory name looks like a target triple: split at every "-" (empty pieces count),
// at least three pieces of which one is exactly one of `markers`.
bool looks_like_triple(std::string_view name, std::initializer_list<std::string_view> markers);

}  // namespace tamsel::cradlebin

/*
 * Describes a platform as operating system, processor and ABI, and renders it as text or as a
 * target triple. The build_* helpers read the compiler's predefined macros, so current_platform
 * reports what the program was compiled for, not the machine it runs on. The to_string overloads
 * supply the words from which both the slash form and the triples are assembled, so changing one
 * changes those outputs too. looks_like_triple works separately, on plain names.
 */
#include "tamsel/cradlebin/platform.hpp"

#include <cstdlib>  // brings in the C library's feature macros (__GLIBC__)

#include <fmt/format.h>

namespace tamsel::cradlebin {

// The switch has no default, so compilers can warn when a new enumerator lacks a name. Unknown, or
// a value outside the enum, falls through to the last return.
std::string_view to_string(Os os) {
    switch (os) {
        case Os::Linux: return "linux";
        case Os::Android: return "android";
        case Os::MacOS: return "macos";
        case Os::Windows: return "windows";
        case Os::FreeBsd: return "freebsd";
        case Os::OpenBsd: return "openbsd";
        case Os::NetBsd: return "netbsd";
        case Os::Unknown: break;
    }
    return "unknown";
}

std::string_view to_string(Arch arch) {
    switch (arch) {
        case Arch::X86_64: return "x86_64";
        case Arch::Aarch64: return "aarch64";
        case Arch::Arm: return "arm";
        case Arch::Riscv64: return "riscv64";
        case Arch::Powerpc64: return "powerpc64";
        case Arch::Unknown: break;
    }
    return "unknown";
}

std::string_view to_string(Abi abi) {
    switch (abi) {
        case Abi::Gnu: return "gnu";
        case Abi::Musl: return "musl";
        case Abi::Bionic: return "bionic";
        case Abi::Darwin: return "darwin";
        case Abi::Msvc: return "msvc";
        // The same text as Abi::Gnu, so the word alone does not identify the enumerator; the
        // operating system beside it does.
        case Abi::WindowsGnu: return "gnu";
        case Abi::Unknown: break;
    }
    return "unknown";
}

std::string to_string(const Platform& p) {
    return fmt::format("{}/{}/{}", to_string(p.os), to_string(p.arch), to_string(p.abi));
}

// Only Linux, macOS and Windows use the ABI word, as in "x86_64-unknown-linux-gnu" or
// "aarch64-apple-darwin". For the others the system name ends the triple and the ABI is ignored.
std::string target_triple(const Platform& p) {
    const std::string_view arch = to_string(p.arch);
    const std::string_view abi = to_string(p.abi);
    switch (p.os) {
        case Os::Linux: return fmt::format("{}-unknown-linux-{}", arch, abi);
        case Os::Android: return fmt::format("{}-linux-android", arch);
        case Os::MacOS: return fmt::format("{}-apple-{}", arch, abi);
        case Os::Windows: return fmt::format("{}-pc-windows-{}", arch, abi);
        case Os::FreeBsd: return fmt::format("{}-unknown-freebsd", arch);
        case Os::OpenBsd: return fmt::format("{}-unknown-openbsd", arch);
        case Os::NetBsd: return fmt::format("{}-unknown-netbsd", arch);
        case Os::Unknown: break;
    }
    return fmt::format("{}-unknown-unknown", arch);
}

namespace {

// The compiler's target macros decide; Android is checked before Linux because it defines both.
constexpr Os build_os() {
#if defined(__ANDROID__)
    return Os::Android;
#elif defined(__linux__)
    return Os::Linux;
#elif defined(__APPLE__)
    return Os::MacOS;
#elif defined(_WIN32)
    return Os::Windows;
#elif defined(__FreeBSD__)
    return Os::FreeBsd;
#elif defined(__OpenBSD__)
    return Os::OpenBsd;
#elif defined(__NetBSD__)
    return Os::NetBsd;
#else
    return Os::Unknown;
#endif
}

constexpr Arch build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return Arch::X86_64;
#elif defined(__aarch64__) || defined(_M_ARM64)
    return Arch::Aarch64;
#elif defined(__arm__) || defined(_M_ARM)
    return Arch::Arm;
#elif defined(__riscv) && __riscv_xlen == 64
    // __riscv is defined for 32-bit targets as well, so the register width is tested too; a 32-bit
    // build ends up as Unknown.
    return Arch::Riscv64;
#elif defined(__powerpc64__)
    return Arch::Powerpc64;
#else
    return Arch::Unknown;
#endif
}

// The order matters: Android also defines __linux__, and without the first test it would reach the
// Linux fallback and be reported as musl.
constexpr Abi build_abi() {
#if defined(__ANDROID__)
    return Abi::Bionic;
#elif defined(__APPLE__)
    return Abi::Darwin;
#elif defined(_MSC_VER)
    return Abi::Msvc;
#elif defined(__MINGW32__)
    return Abi::WindowsGnu;
#elif defined(__GLIBC__)
    return Abi::Gnu;
#elif defined(__linux__)
    // Linux without glibc: musl does not announce itself, and it is the only other C library we build on.
    return Abi::Musl;
#else
    // The BSD systems land here, giving text like "freebsd/x86_64/unknown"; their triples do not
    // use the ABI.
    return Abi::Unknown;
#endif
}

}  // namespace

Platform current_platform() { return {build_os(), build_arch(), build_abi()}; }

// True when the name has at least three parts between hyphens and one of them equals a marker in
// full. With the marker "linux", "my-tool-linux" passes, "tool-linux" has too few parts, and
// "my-tool-linux2" has no matching part.
bool looks_like_triple(std::string_view name, std::initializer_list<std::string_view> markers) {
    std::size_t parts = 0;
    bool marked = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = name.find('-', start);
        // For the last part npos is passed as the length, which takes the rest of the name. Empty
        // parts count as well, so "a--b" has three.
        const std::string_view part = name.substr(start, dash == std::string_view::npos ? dash : dash - start);
        ++parts;
        for (auto m : markers) marked = marked || part == m;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    return parts >= 3 && marked;
}

}  // namespace tamsel::cradlebin

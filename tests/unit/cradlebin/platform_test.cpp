// Platform names and target triples.
#include "tamsel/cradlebin/platform.hpp"

#include <gtest/gtest.h>

namespace tamsel::cradlebin {
namespace {

// Platforms a build of the tool can report (see current_platform), with the triples rustc
// knows them by (`rustc --print target-list`), and the fallback of an unknown host.
TEST(Platform, DisplayAndTripleOfEachPlatformABuildReports) {
    // clang-format off
    const struct {
        Platform p;
        const char* display;
        const char* triple;
    } cases[] = {
        {{Os::Linux, Arch::X86_64, Abi::Gnu}, "linux/x86_64/gnu", "x86_64-unknown-linux-gnu"},
        {{Os::Linux, Arch::X86_64, Abi::Musl}, "linux/x86_64/musl", "x86_64-unknown-linux-musl"},
        {{Os::Linux, Arch::Aarch64, Abi::Gnu}, "linux/aarch64/gnu", "aarch64-unknown-linux-gnu"},
        {{Os::Linux, Arch::Powerpc64, Abi::Gnu}, "linux/powerpc64/gnu", "powerpc64-unknown-linux-gnu"},
        {{Os::Android, Arch::Aarch64, Abi::Bionic}, "android/aarch64/bionic", "aarch64-linux-android"},
        {{Os::MacOS, Arch::Aarch64, Abi::Darwin}, "macos/aarch64/darwin", "aarch64-apple-darwin"},
        {{Os::MacOS, Arch::X86_64, Abi::Darwin}, "macos/x86_64/darwin", "x86_64-apple-darwin"},
        {{Os::Windows, Arch::X86_64, Abi::Msvc}, "windows/x86_64/msvc", "x86_64-pc-windows-msvc"},
        // MinGW: shown as "gnu", like glibc, yet its own value.
        {{Os::Windows, Arch::X86_64, Abi::WindowsGnu}, "windows/x86_64/gnu", "x86_64-pc-windows-gnu"},
        {{Os::FreeBsd, Arch::X86_64, Abi::Unknown}, "freebsd/x86_64/unknown", "x86_64-unknown-freebsd"},
        {{Os::OpenBsd, Arch::X86_64, Abi::Unknown}, "openbsd/x86_64/unknown", "x86_64-unknown-openbsd"},
        {{Os::NetBsd, Arch::X86_64, Abi::Unknown}, "netbsd/x86_64/unknown", "x86_64-unknown-netbsd"},
        {{Os::Unknown, Arch::Unknown, Abi::Unknown}, "unknown/unknown/unknown", "unknown-unknown-unknown"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.p), c.display);
        EXPECT_EQ(target_triple(c.p), c.triple);
    }
    EXPECT_NE(Abi::WindowsGnu, Abi::Gnu);
}

TEST(Platform, CurrentIsTheBuildTarget) {
#if defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__)
    EXPECT_EQ(current_platform(), (Platform{Os::Linux, Arch::X86_64, Abi::Gnu}));
#else
    GTEST_SKIP() << "checked on x86_64 glibc Linux builds";
#endif
}

TEST(LooksLikeTriple, NamesNeedThreePiecesAndAMarker) {
    // clang-format off
    const struct {
        const char* name;
        bool depot, layout;
    } cases[] = {
        {"x86_64-unknown-linux-musl", true, true},
        {"aarch64-linux-android", true, true},
        {"x86_64-pc-windows-msvc", false, true},
        {"aarch64-apple-darwin", false, false},
        {"musl-static", false, false},
        {"linux-x", false, false},        // two pieces only
        {"--linux", true, true},          // empty pieces count
        {"a-Linux-b", false, false},      // exact match only
        {"a-linuxx-b", false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_triple(c.name, {"unknown", "linux"}), c.depot) << c.name;
        EXPECT_EQ(looks_like_triple(c.name, {"windows", "unknown", "linux"}), c.layout) << c.name;
    }
}

}  // namespace
}  // namespace tamsel::cradlebin

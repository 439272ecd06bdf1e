// Platform names and target triples.
#include <gtest/gtest.h>

#include "tamsel/cradlebin/platform.hpp"

namespace tamsel::cradlebin {
namespace {

TEST(Platform, DisplayAndTriples) {
    struct Case {
        Platform p;
        const char* display;
        const char* triple;
    };
    const Case cases[] = {
        {{Os::Linux, Arch::X86_64, Abi::Musl}, "linux/x86_64/musl", "x86_64-unknown-linux-musl"},
        {{Os::Linux, Arch::Aarch64, Abi::Msvc}, "linux/aarch64/msvc", "aarch64-unknown-linux-msvc"},
        {{Os::Android, Arch::Aarch64, Abi::Bionic}, "android/aarch64/bionic", "aarch64-linux-android"},
        {{Os::Android, Arch::Aarch64, Abi::Musl}, "android/aarch64/musl", "aarch64-linux-android"},
        {{Os::MacOS, Arch::Aarch64, Abi::Darwin}, "macos/aarch64/darwin", "aarch64-apple-darwin"},
        {{Os::MacOS, Arch::X86_64, Abi::Gnu}, "macos/x86_64/gnu", "x86_64-apple-gnu"},
        {{Os::Windows, Arch::X86_64, Abi::WindowsGnu}, "windows/x86_64/gnu", "x86_64-pc-windows-gnu"},
        {{Os::Windows, Arch::X86_64, Abi::Msvc}, "windows/x86_64/msvc", "x86_64-pc-windows-msvc"},
        {{Os::FreeBsd, Arch::X86_64, Abi::Gnu}, "freebsd/x86_64/gnu", "x86_64-unknown-freebsd"},
        {{Os::OpenBsd, Arch::X86_64, Abi::Unknown}, "openbsd/x86_64/unknown", "x86_64-unknown-openbsd"},
        {{Os::NetBsd, Arch::Powerpc64, Abi::Gnu}, "netbsd/powerpc64/gnu", "powerpc64-unknown-netbsd"},
        {{Os::Unknown, Arch::Riscv64, Abi::Musl}, "unknown/riscv64/musl", "riscv64-unknown-unknown"},
        {{Os::Linux, Arch::Unknown, Abi::Gnu}, "linux/unknown/gnu", "unknown-unknown-linux-gnu"},
        {{Os::Linux, Arch::Arm, Abi::Bionic}, "linux/arm/bionic", "arm-unknown-linux-bionic"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.p), c.display);
        EXPECT_EQ(target_triple(c.p), c.triple);
    }
    EXPECT_EQ(to_string(Abi::WindowsGnu), to_string(Abi::Gnu));
    EXPECT_NE(Abi::WindowsGnu, Abi::Gnu);
    static_assert(sizeof(Os) == 1 && sizeof(Arch) == 1 && sizeof(Abi) == 1);
}

TEST(Platform, CurrentIsTheBuildTarget) {
#if defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__)
    EXPECT_EQ(to_string(current_platform()), "linux/x86_64/gnu");
    EXPECT_EQ(target_triple(current_platform()), "x86_64-unknown-linux-gnu");
#else
    GTEST_SKIP() << "checked on x86_64 glibc Linux builds";
#endif
}

}  // namespace
}  // namespace tamsel::cradlebin

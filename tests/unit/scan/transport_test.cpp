// One file as the transport checks see it.
#include "tamsel/scan/transport.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tamsel::scan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(TransportScanner, TableRowsGuardsAndTestMarkers) {
    // clang-format off
    const struct {
        const char* text;
        std::uint32_t self_binding, injection;
        bool unix_api;
        std::uint32_t guards;
        bool test_module;
    } cases[] = {
        {"", 0, 0, false, 0, false},
        // `TcpListener::bind(` holds row 1 only: row 3 wants a dot before bind.
        {"let l = TcpListener::bind(\"0.0.0.0:8080\");", 0b000001, 0, false, 0, false},
        {"s.bind(\"0.0.0.0:1\"); s.bind(\"127.0.0.1:2\")", 0b001100, 0, false, 0, false},
        {"/// Run with --port 80 or --socket /run/x", 0b110000, 0, false, 0, false},
        {"UnixListener::bind(p) TransportEndpoint TransportEndpoint", 0b000010, 0b000001, false, 0, false},
        {"connect_transport TRANSPORT_ENDPOINT CORVEL_BIND_MODE ipc.resolve ipc.register", 0, 0b111110, false,
         0b01000, false},
        {"use std::os::unix::net;", 0, 0, true, 0, false},
        {"use tokio::net::UnixStream; #[cfg(target_os = \"linux\")]", 0, 0, true, 0b00010, false},
        {"use tokio::net::UnixListener; if cfg!(unix) {} #[cfg(unix)] bind_mode", 0, 0, true, 0b10101, false},
        {"fn f() {}\n#[cfg(test)]\nmod tests { TcpListener::bind }", 0b000001, 0, false, 0, true},
        {"#[cfg(tests)] #[cfg(Unix)] tcplistener::bind", 0, 0, false, 0, false},
    };
    // clang-format on
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir.write("f.rs", c.text);
        const TransportFile f = TransportScanner().scan(path, dir.path());
        EXPECT_EQ(f.relative, "f.rs");
        EXPECT_EQ(f.self_binding, c.self_binding) << c.text;
        EXPECT_EQ(f.injection, c.injection) << c.text;
        EXPECT_EQ(f.unix_api, c.unix_api) << c.text;
        EXPECT_EQ(f.guards, c.guards) << c.text;
        EXPECT_EQ(f.test_module, c.test_module) << c.text;
    }
}

TEST(TransportScanner, TheTwoGuardRules) {
    TransportFile f;
    f.unix_api = true;
    EXPECT_TRUE(f.unguarded());
    EXPECT_TRUE(f.unguarded_ignoring_bind_mode());
    f.guards = 0b01000;  // CORVEL_BIND_MODE guards for the report only
    EXPECT_TRUE(f.unguarded());
    EXPECT_FALSE(f.unguarded_ignoring_bind_mode());
    f.guards = 0b00100;
    EXPECT_FALSE(f.unguarded());
    f.unix_api = false;
    f.guards = 0;
    EXPECT_FALSE(f.unguarded());
}

TEST(TransportScanner, UnreadableOrNotUtf8CountsAsEmpty) {
    TempDir dir;
    const TransportScanner scanner;
    // A pattern in a text that is not UTF-8 does not count.
    const auto latin1 = dir.write("tests_helper_test.rs", "TransportEndpoint caf\xe9");
    const TransportFile bad = scanner.scan(latin1, dir.path());
    EXPECT_EQ(bad.injection, 0u);
    EXPECT_TRUE(bad.test_path);  // the path rule needs no text
    EXPECT_EQ(scanner.scan(dir.write("ok.rs", "TransportEndpoint caf\xc3\xa9"), dir.path()).injection, 1u);

    // Gone, a pipe that would block the scan, a device that would never end: all read as no text.
    fs::create_symlink("gone.rs", dir.path() / "dangling.rs");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.rs").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero.rs");
    for (const char* name : {"dangling.rs", "pipe.rs", "zero.rs"}) {
        const TransportFile none = scanner.scan(dir.path() / name, dir.path());
        EXPECT_EQ(none.relative, name);
        EXPECT_EQ(none.injection | none.self_binding | none.guards, 0u) << name;
        EXPECT_FALSE(none.unix_api || none.test_module) << name;
    }
}

}  // namespace
}  // namespace tamsel::scan

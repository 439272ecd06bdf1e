"""migrate transport: the generated transport_config.rs resolves the bind target in its documented order, and
a corvel migrated with the real `tamsel migrate transport --apply` still passes fmt, clippy and build.

The module's behaviour is driven through a small crate that carries the template as its module; the migration
itself runs on a small workspace with the lints of a generated workspace. cargo, the standard library's address
parser and tamsel's own scanners are the oracles.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from cargo_support import TARGET_DIR, cargo, require_cargo
from conftest import run_tamsel

ROOT = Path(__file__).resolve().parents[2]
TEMPLATE = ROOT / "templates/migrate/transport_config.rs.tmpl"
WORKSPACE_TEMPLATE = ROOT / "templates/scaffold/new-corvel/Cargo.toml.tmpl"
RUN_TIMEOUT = 60
# Variables the module reads, and the override it leaves alone, which must not leak in from the environment
# running the tests.
MODULE_VARIABLES = ("TRANSPORT_ENDPOINT", "HEARTHOS_SOCKET_DIR", "XDG_RUNTIME_DIR")


require_cargo()


# ---------------------------------------------------------------------------------------------------------------
# The module's resolution order

RESOLVER_CARGO_TOML = """\
[package]
name = "transport-config-check"
version = "0.1.0"
edition = "2024"
publish = false

[dependencies]
serde_json = "1.0"
"""

# The binary prints what the module resolves from this process's environment and its first argument.
RESOLVER_MAIN_RS = """\
//! Prints the bind target resolved from the environment and the first argument.

mod transport_config;

#[cfg(test)]
mod resolution_tests;

fn main() {
    let cli = std::env::args().nth(1);
    println!("{:?}", transport_config::resolve_bind_target(cli.as_deref()));
}
"""

RESOLUTION_TESTS_RS = r'''
use std::ffi::{OsStr, OsString};
use std::net::{SocketAddr, SocketAddrV6};
use std::path::PathBuf;

use crate::transport_config::{BindTarget, resolve_bind_target_from};

const RUNTIME_DIR: &str = "/run/user/1000";
const DEFAULT_SOCKET: &str = "/run/user/1000/hearthos/CORVEL_NAME.sock";
const CLI: &str = r#"{"transport":"tcp","host":"10.1.2.3","port":7000}"#;
// A tcp endpoint naming a host instead of an IP literal: never usable.
const HOST_NAME: &str = r#"{"transport":"tcp","host":"localhost","port":9000}"#;

fn tcp(address: &str) -> BindTarget {
    BindTarget::Tcp(address.parse().expect(address))
}

fn uds(path: &str) -> BindTarget {
    BindTarget::Uds(PathBuf::from(path))
}

fn resolve(injected: Option<&str>, cli: Option<&str>) -> BindTarget {
    resolve_bind_target_from(injected, cli, Some(OsStr::new(RUNTIME_DIR)))
}

/// The injected endpoint, with a usable command-line endpoint behind it: each case either gives its own
/// target or falls through to the command-line one.
#[test]
fn injected_endpoint() {
    let scoped = BindTarget::Tcp(SocketAddr::V6(SocketAddrV6::new(
        "fe80::1".parse().expect("fe80::1"),
        9000,
        0,
        2,
    )));
    let cases = [
        (r#"{"transport":"uds","path":"/run/demo.sock"}"#, uds("/run/demo.sock")),
        (r#"{"transport":"uds"}"#, tcp("10.1.2.3:7000")),
        (r#"{"transport":"uds","path":7}"#, tcp("10.1.2.3:7000")),
        (r#"{"transport":"tcp","host":"192.168.1.5","port":9000}"#, tcp("192.168.1.5:9000")),
        (r#"{"transport":"tcp","host":"::1","port":9000}"#, tcp("[::1]:9000")),
        (r#"{"transport":"tcp","host":"[::1]","port":9000}"#, tcp("[::1]:9000")),
        (r#"{"transport":"tcp","host":"[fe80::1%2]","port":9000}"#, scoped),
        (HOST_NAME, tcp("10.1.2.3:7000")),
        (r#"{"transport":"tcp","host":"127.0.0.1:8080"}"#, tcp("10.1.2.3:7000")),
        (r#"{"transport":"tcp"}"#, tcp("127.0.0.1:0")),
        (r#"{"transport":"tcp","host":5,"port":9000}"#, tcp("127.0.0.1:9000")),
        (r#"{"transport":"tcp","port":65535}"#, tcp("127.0.0.1:65535")),
        (r#"{"transport":"tcp","port":65536}"#, tcp("10.1.2.3:7000")),
        (r#"{"transport":"tcp","port":65616}"#, tcp("10.1.2.3:7000")),
        (r#"{"transport":"tcp","port":"9000"}"#, tcp("127.0.0.1:0")),
        (r#"{"transport":"tcp","port":-1}"#, tcp("127.0.0.1:0")),
        (r#"{"transport":"tcp","port":9000.5}"#, tcp("127.0.0.1:0")),
        (" {\"transport\":\"tcp\",\"port\":9000}\n", tcp("127.0.0.1:9000")),
        (r#"{"transport":"TCP","port":9000}"#, tcp("10.1.2.3:7000")),
        (r#"{"transport":"mesh_relay","peer_id":"p","capability":"c"}"#, tcp("10.1.2.3:7000")),
        (r#"{"host":"127.0.0.1","port":9000}"#, tcp("10.1.2.3:7000")),
        (r#"{"transport":1}"#, tcp("10.1.2.3:7000")),
        (r#"[{"transport":"tcp"}]"#, tcp("10.1.2.3:7000")),
        (r#""tcp""#, tcp("10.1.2.3:7000")),
        (r#"{"transport":"tcp"} trailing"#, tcp("10.1.2.3:7000")),
        ("not json", tcp("10.1.2.3:7000")),
        ("", tcp("10.1.2.3:7000")),
    ];
    for (injected, expected) in cases {
        assert_eq!(resolve(Some(injected), Some(CLI)), expected, "{injected}");
    }
}

/// The injected endpoint first, then the command-line text, then the platform default; an unusable source
/// counts as absent.
#[test]
fn sources_in_order() {
    let injected = r#"{"transport":"uds","path":"/run/injected.sock"}"#;
    let cases = [
        (Some(injected), Some(CLI), uds("/run/injected.sock")),
        (Some(injected), Some("not json"), uds("/run/injected.sock")),
        (None, Some(CLI), tcp("10.1.2.3:7000")),
        (Some(HOST_NAME), Some(CLI), tcp("10.1.2.3:7000")),
        (Some(HOST_NAME), Some(HOST_NAME), uds(DEFAULT_SOCKET)),
        (Some(HOST_NAME), None, uds(DEFAULT_SOCKET)),
        (None, Some(r#"{"transport":"tcp","host":"::1","port":65616}"#), uds(DEFAULT_SOCKET)),
        // The command-line text is an endpoint in JSON, not a bare address.
        (None, Some("127.0.0.1:8080"), uds(DEFAULT_SOCKET)),
        (None, Some(r#"{"transport":"tcp","host":"::1"}"#), tcp("[::1]:0")),
        (None, None, uds(DEFAULT_SOCKET)),
    ];
    for (injected, cli, expected) in cases {
        assert_eq!(resolve(injected, cli), expected, "{injected:?} {cli:?}");
    }
}

/// `{runtime_dir}/hearthos/CORVEL_NAME.sock`, with `/tmp` when there is no runtime directory, joined as text
/// and byte for byte.
#[cfg(unix)]
#[test]
fn platform_default_socket() {
    use std::os::unix::ffi::OsStrExt;

    let not_utf8 = OsStr::from_bytes(b"/run/user/\xff");
    let cases = [
        (Some(OsStr::new(RUNTIME_DIR)), OsStr::new(DEFAULT_SOCKET)),
        (Some(OsStr::new("/run/user/1000/")), OsStr::new("/run/user/1000//hearthos/CORVEL_NAME.sock")),
        (None, OsStr::new("/tmp/hearthos/CORVEL_NAME.sock")),
        (Some(not_utf8), OsStr::from_bytes(b"/run/user/\xff/hearthos/CORVEL_NAME.sock")),
    ];
    for (runtime_dir, expected) in cases {
        match resolve_bind_target_from(None, None, runtime_dir) {
            BindTarget::Uds(path) => assert_eq!(path.into_os_string(), OsString::from(expected)),
            other => panic!("{runtime_dir:?}: {other:?}"),
        }
    }
}

/// An endpoint that is given wins whether or not there is a runtime directory.
#[test]
fn endpoints_win_over_the_runtime_directory() {
    let injected = r#"{"transport":"uds","path":"/run/injected.sock"}"#;
    let cases = [
        (Some(injected), Some(CLI), uds("/run/injected.sock")),
        (None, Some(CLI), tcp("10.1.2.3:7000")),
        (Some("not json"), None, uds("/tmp/hearthos/CORVEL_NAME.sock")),
    ];
    for (injected, cli, expected) in cases {
        let target = resolve_bind_target_from(injected, cli, None);
        assert_eq!(target, expected, "{injected:?} {cli:?}");
    }
}
'''

RESOLVER_TESTS = ["injected_endpoint", "sources_in_order", "platform_default_socket",
                  "endpoints_win_over_the_runtime_directory"]


@pytest.fixture(scope="module")
def resolver_crate(tmp_path_factory):
    """A crate whose src/transport_config.rs is the template as it is in this tree."""
    root = tmp_path_factory.mktemp("resolver")
    (root / "src").mkdir()
    (root / "Cargo.toml").write_text(RESOLVER_CARGO_TOML)
    (root / "src" / "main.rs").write_text(RESOLVER_MAIN_RS)
    (root / "src" / "resolution_tests.rs").write_text(RESOLUTION_TESTS_RS.lstrip())
    shutil.copyfile(TEMPLATE, root / "src" / "transport_config.rs")
    return root


def test_module_resolves_sources_in_order(resolver_crate):
    p = cargo(resolver_crate, "test")
    assert p.returncode == 0, p.stdout + p.stderr
    # The cases ran, not only an empty harness.
    for name in RESOLVER_TESTS:
        assert f"test resolution_tests::{name} ... ok" in p.stdout, p.stdout


@pytest.fixture(scope="module")
def resolver_bin(resolver_crate, tmp_path_factory):
    p = cargo(resolver_crate, "build")
    assert p.returncode == 0, p.stderr
    # A copy: the target directory is shared.
    copy = tmp_path_factory.mktemp("bin") / "transport-config-check"
    shutil.copy2(Path(TARGET_DIR) / "debug" / "transport-config-check", copy)
    return copy


@pytest.mark.parametrize("env,args,expected", [
    pytest.param({"TRANSPORT_ENDPOINT": '{"transport":"tcp","host":"::1","port":9000}'},
                 ['{"transport":"uds","path":"/run/cli.sock"}'], "Tcp([::1]:9000)", id="injected"),
    pytest.param({"TRANSPORT_ENDPOINT": "not json"}, ['{"transport":"uds","path":"/run/cli.sock"}'],
                 'Uds("/run/cli.sock")', id="command line"),
    pytest.param({"XDG_RUNTIME_DIR": "/run/user/1000"}, [], 'Uds("/run/user/1000/hearthos/CORVEL_NAME.sock")',
                 id="runtime dir"),
    # A value that is not UTF-8 is still set: it is used as it is.
    pytest.param({"XDG_RUNTIME_DIR": b"/run/\xff"}, [], 'Uds("/run/\\xFF/hearthos/CORVEL_NAME.sock")',
                 id="runtime dir not UTF-8"),
    pytest.param({}, [], 'Uds("/tmp/hearthos/CORVEL_NAME.sock")', id="nothing set"),
    # The server's socket-directory override is not the module's.
    pytest.param({"HEARTHOS_SOCKET_DIR": "/srv/sock"}, [], 'Uds("/tmp/hearthos/CORVEL_NAME.sock")',
                 id="socket dir not read"),
    pytest.param({"HEARTHOS_SOCKET_DIR": "/srv/sock", "XDG_RUNTIME_DIR": "/run/user/1000"}, [],
                 'Uds("/run/user/1000/hearthos/CORVEL_NAME.sock")', id="socket dir not read over runtime dir"),
    pytest.param({"HEARTHOS_SOCKET_DIR": "/srv/sock", "TRANSPORT_ENDPOINT": '{"transport":"tcp","port":9000}'},
                 [], "Tcp(127.0.0.1:9000)", id="injected over socket dir"),
])
def test_resolve_bind_target_reads_the_environment(resolver_bin, env, args, expected):
    full_env = {k: v for k, v in os.environb.items() if os.fsdecode(k) not in MODULE_VARIABLES}
    full_env.update({os.fsencode(k): os.fsencode(v) for k, v in env.items()})
    p = subprocess.run([str(resolver_bin), *args], env=full_env, capture_output=True, text=True,
                       timeout=RUN_TIMEOUT)
    assert (p.returncode, p.stdout, p.stderr) == (0, expected + "\n", "")


# ---------------------------------------------------------------------------------------------------------------
# The real command on a corvel workspace


def workspace_lints():
    """The [workspace.lints.*] tables of the generated workspace manifest, as written there."""
    text = WORKSPACE_TEMPLATE.read_text(encoding="utf-8")
    tables = re.findall(r"^\[workspace\.lints\.[^\]]+\]\n(?:(?!\[).*\n)*", text, flags=re.M)
    assert [t.splitlines()[0] for t in tables] == ["[workspace.lints.rust]", "[workspace.lints.clippy]"], tables
    return "".join(t.rstrip("\n") + "\n\n" for t in tables)


WORKSPACE_CARGO_TOML = """\
[workspace]
resolver = "2"
members = ["crates/demo-server"]

[workspace.package]
version = "0.1.0"
edition = "2024"

{lints}[workspace.dependencies]
serde_json = "1.0"
"""

SERVER_CARGO_TOML = """\
[package]
name = "demo-server"
version.workspace = true
edition.workspace = true
publish = false

[dependencies]
serde_json.workspace = true

[lints]
workspace = true
"""

# A corvel that still binds where its caller says, with no injected transport yet.
SERVER_MAIN_RS = """\
//! Demo relay server.
//!
//! Listens on the address given as its first argument.

#![forbid(unsafe_code)]

// Entry point and listener.

use std::io;
use std::net::TcpListener;

fn listen(address: &str) -> io::Result<TcpListener> {
    std::net::TcpListener::bind(address)
}

fn main() -> io::Result<()> {
    let address = std::env::args()
        .nth(1)
        .unwrap_or_else(|| "127.0.0.1:0".to_owned());
    let listener = listen(&address)?;
    println!("{}", listener.local_addr()?);
    Ok(())
}
"""

SERVER_SRC = Path("crates/demo-server/src")
MOD_LINE = "mod transport_config;\n"


def non_blank_lines(text):
    return [line for line in text.splitlines() if line.strip()]


@pytest.fixture(scope="module")
def migrated(tmp_path_factory):
    """(workspace, run of `migrate transport --apply`) for a workspace without injected transport."""
    workspace = tmp_path_factory.mktemp("corvel") / "demo"
    (workspace / SERVER_SRC).mkdir(parents=True)
    (workspace / "Cargo.toml").write_text(WORKSPACE_CARGO_TOML.format(lints=workspace_lints()))
    (workspace / SERVER_SRC.parent / "Cargo.toml").write_text(SERVER_CARGO_TOML)
    (workspace / SERVER_SRC / "main.rs").write_text(SERVER_MAIN_RS)
    return workspace, run_tamsel("migrate", "transport", str(workspace), "--apply")


def test_apply_writes_the_module_and_declares_it_after_the_crate_header(migrated):
    workspace, r = migrated
    assert r.status == 0, r.out + r.err
    module = workspace / SERVER_SRC / "transport_config.rs"
    assert module.read_bytes() == TEMPLATE.read_bytes()
    main = (workspace / SERVER_SRC / "main.rs").read_text(encoding="utf-8")
    # One declaration, between the crate's inner attributes and its first item; the rest of the file as it was.
    assert main.count(MOD_LINE) == 1, main
    assert main.index("#![forbid(unsafe_code)]") < main.index(MOD_LINE) < main.index("use std::io;"), main
    assert non_blank_lines(main.replace(MOD_LINE, "", 1)) == non_blank_lines(SERVER_MAIN_RS), main


def test_migrated_workspace_passes_fmt_clippy_and_build(migrated):
    workspace, r = migrated
    assert r.status == 0, r.out + r.err
    steps = {
        "fmt": ["fmt", "--all", "--", "--check"],
        "clippy": ["clippy", "--workspace", "--all-targets", "--", "-D", "warnings"],
        "build": ["build", "--workspace"],
    }
    runs = {step: cargo(workspace, *args) for step, args in steps.items()}
    failed = {step: p.stdout + p.stderr for step, p in runs.items() if p.returncode != 0}
    assert failed == {}


def test_generated_module_trips_none_of_the_transport_scans(migrated):
    """After the migration only the corvel's own listener is left to review: the module reads the injected
    endpoint, names no transport type of its own and binds nothing itself."""
    workspace, r = migrated
    assert r.status == 0, r.out + r.err
    module = f"{SERVER_SRC.as_posix()}/transport_config.rs"

    main_lines = (workspace / SERVER_SRC / "main.rs").read_text(encoding="utf-8").splitlines()
    bind_line = next(n for n, line in enumerate(main_lines, 1) if "TcpListener::bind(" in line)

    again = run_tamsel("migrate", "transport", str(workspace))
    assert again.status == 0, again.out + again.err
    assert "Missing: TRANSPORT_ENDPOINT" not in again.out, again.out
    assert "Missing: local TransportEndpoint type" in again.out, again.out
    assert module not in again.out, again.out
    assert f"  {SERVER_SRC.as_posix()}/main.rs:{bind_line} — hardcoded TCP listener binding" in again.out, again.out

    report = run_tamsel("validate", "transport", str(workspace))
    assert report.status == 0, report.out + report.err
    mentions = [line for line in report.out.splitlines() if module in line]
    assert mentions == [f"  {module}: accepts injected endpoint env var"], report.out

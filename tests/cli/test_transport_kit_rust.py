"""scaffold transport-kit: the generated transport.rs builds, lints and passes its own tests with the real cargo,
and its `connect_transport` reaches a generated corvel server over TCP and over a Unix socket.

The module goes into a small crate with the lints of a generated workspace, the way a corvel adopts it;
cargo, a freshly scaffolded server and real sockets are the oracles.
"""
import json
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from cargo_support import TARGET_DIR, cargo, require_cargo
from conftest import run_tamsel
from net_support import free_port, has_ipv6_loopback
from server_support import WAIT, running, server_bin_fixture, server_env

TEMPLATE = Path(__file__).resolve().parents[2] / "templates/scaffold/transport-kit/transport.rs.tmpl"
# The last is the longest name a corvel may have: its socket paths must still fit.
NAMES = ["myCorvel", "MyCorvel", "my-corvel", "telemetryAggregatorForTheWholeFleetOfEdgeRelaysAndTheirNeighbour"]
# The kit whose client talks to the server.
CLIENT_NAME = "myCorvel"
# The server's workspace has the name test_generated_rust.py builds, so the executable that both leave in the
# shared target directory is the same program whichever build ran last.
SERVER_NAME, LOWER = "MyCorvel", "mycorvel"


require_cargo()


def rendered(name):
    """transport.rs as the template gives it for `name`: the name as typed, and its lower-case form."""
    text = TEMPLATE.read_text(encoding="utf-8")
    return text.replace("@@corvel_name@@", name).replace("@@lower_name@@", name.lower())


def scaffold_transport_kit(name, out):
    """transport.rs written by the real `tamsel scaffold transport-kit` into `out`."""
    r = run_tamsel("scaffold", "transport-kit", name, "-o", str(out))
    assert r.status == 0, r.out + r.err
    path = out / "transport.rs"
    # What cargo checks below is the template in this tree.
    assert path.read_text(encoding="utf-8") == rendered(name)
    return path


# A crate that adopts the module as its steps say, with the lints of a generated workspace.
CARGO_TOML = """\
[package]
name = "transport-kit-check"
version = "0.1.0"
edition = "2024"
publish = false

[dependencies]
serde = { version = "1.0", features = ["derive"] }
serde_json = "1.0"
tokio = { version = "1.40", features = ["net", "io-util"] }

[dev-dependencies]
tokio = { version = "1.40", features = ["net", "io-util", "macros", "rt-multi-thread"] }

[lints.rust]
unsafe_code = "forbid"
missing_docs = "warn"
rust_2018_idioms = { level = "warn", priority = -1 }
unreachable_pub = "warn"

[lints.clippy]
all = { level = "warn", priority = -1 }
pedantic = { level = "warn", priority = -1 }
nursery = { level = "warn", priority = -1 }
"""

LIB_RS = """\
//! A crate that carries the generated transport module.

pub mod transport;
"""

# Asks a corvel for its liveness over the endpoint given as JSON, or over the corvel's default endpoint, and
# prints the answer line.
LIVENESS_RS = """\
//! Sends one `health.liveness` request and prints the answer: to the endpoint
//! given as JSON, or with `--default NAME` to the default endpoint of corvel
//! `NAME`.

use std::io;

use tokio::io::{AsyncBufReadExt, AsyncWriteExt, BufReader};
use transport_kit_check::transport::{TransportEndpoint, connect_transport};

#[tokio::main]
async fn main() -> io::Result<()> {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let endpoint = match args.as_slice() {
        [flag, name] if flag == "--default" => TransportEndpoint::from_env_or_default(name),
        [json] => serde_json::from_str(json).map_err(io::Error::other)?,
        _ => {
            return Err(io::Error::other(
                "usage: liveness ENDPOINT_JSON | liveness --default NAME",
            ));
        }
    };
    let mut stream = connect_transport(&endpoint).await?;
    stream.write_all(&[0xEC, 0x01]).await?;
    stream
        .write_all(b"{\\"jsonrpc\\":\\"2.0\\",\\"id\\":1,\\"method\\":\\"health.liveness\\"}\\n")
        .await?;
    stream.flush().await?;
    let mut answer = String::new();
    BufReader::new(stream).read_line(&mut answer).await?;
    print!("{answer}");
    Ok(())
}
"""


@pytest.fixture(scope="module")
def kit_crates(tmp_path_factory):
    """name -> a crate whose src/transport.rs the real binary wrote."""
    made = {}
    for name in NAMES:
        root = tmp_path_factory.mktemp("kit")
        (root / "examples").mkdir()
        (root / "Cargo.toml").write_text(CARGO_TOML)
        (root / "examples" / "liveness.rs").write_text(LIVENESS_RS)
        scaffold_transport_kit(name, root / "src")
        (root / "src" / "lib.rs").write_text(LIB_RS)
        made[name] = root
    return made


@pytest.mark.parametrize("name", NAMES)
def test_generated_module_passes_fmt_clippy_and_its_own_tests(kit_crates, name):
    steps = {
        "fmt": ["fmt", "--", "--check"],
        "clippy": ["clippy", "--all-targets", "--", "-D", "warnings"],
        "test": ["test"],
    }
    runs = {step: cargo(kit_crates[name], *args) for step, args in steps.items()}
    failed = {step: p.stdout + p.stderr for step, p in runs.items() if p.returncode != 0}
    assert failed == {}
    # The module's unit tests ran, not only an empty harness.
    assert "test transport::tests::" in runs["test"].stdout, runs["test"].stdout


# ---------------------------------------------------------------------------------------------------------------
# The module's client against the generated server


def built_copy(directory, cargo_args, built, tmp_path_factory):
    """Builds with cargo and returns a private copy of the executable: the target directory is shared."""
    p = cargo(directory, "build", *cargo_args)
    assert p.returncode == 0, p.stderr
    copy = tmp_path_factory.mktemp("bin") / built.name
    shutil.copy2(built, copy)
    return copy


@pytest.fixture(scope="module")
def liveness_bin(kit_crates, tmp_path_factory):
    return built_copy(kit_crates[CLIENT_NAME], ["--example", "liveness"],
                      Path(TARGET_DIR) / "debug" / "examples" / "liveness", tmp_path_factory)


server_bin = server_bin_fixture(SERVER_NAME, LOWER)


def ask_liveness(client, args, server, env=None):
    """The client's answer line, retried while the server is still coming up."""
    deadline = time.monotonic() + WAIT
    while True:
        p = subprocess.run([str(client), *args], env=env, capture_output=True, text=True, timeout=WAIT)
        if p.returncode == 0:
            return p.stdout
        assert server.proc.poll() is None, f"server ended early:\n{server.log()}"
        assert time.monotonic() < deadline, f"client never got through with {args}: {p.stderr}\n{server.log()}"
        time.sleep(0.1)


NO_IPV6 = pytest.mark.skipif(not has_ipv6_loopback(), reason="this machine has no IPv6 loopback")


@pytest.mark.parametrize("family,host", [
    pytest.param(socket.AF_INET, "127.0.0.1", id="ipv4"),
    pytest.param(socket.AF_INET6, "::1", id="ipv6", marks=NO_IPV6),
])
def test_client_reaches_the_server_over_tcp(liveness_bin, server_bin, short_tmp, family, host):
    port = free_port(family, host)
    endpoint = {"transport": "tcp", "host": host, "port": port}
    with running(server_bin, short_tmp, {"TRANSPORT_ENDPOINT": json.dumps(endpoint)}) as server:
        answer = ask_liveness(liveness_bin, [json.dumps(endpoint)], server)
    assert answer.endswith("\n") and answer.count("\n") == 1, answer
    assert json.loads(answer) == {"jsonrpc": "2.0", "id": 1, "result": {"alive": True}}


def test_client_reaches_the_server_over_a_unix_socket(liveness_bin, server_bin, short_tmp):
    socket_dir = short_tmp / "sock"
    endpoint = {"transport": "uds", "path": str(socket_dir / f"{LOWER}.sock")}
    with running(server_bin, short_tmp, {"HEARTHOS_SOCKET_DIR": str(socket_dir)}) as server:
        answer = ask_liveness(liveness_bin, [json.dumps(endpoint)], server)
    assert answer.endswith("\n") and answer.count("\n") == 1, answer
    assert json.loads(answer) == {"jsonrpc": "2.0", "id": 1, "result": {"alive": True}}


@pytest.mark.parametrize("client_variables", [
    pytest.param({"XDG_RUNTIME_DIR": "xdg"}, id="runtime dir"),
    # The server's socket-directory override is not the client's: it still looks in the runtime directory.
    pytest.param({"XDG_RUNTIME_DIR": "xdg", "HEARTHOS_SOCKET_DIR": "sock"}, id="socket dir not read"),
])
def test_client_default_endpoint_is_in_the_runtime_directory(liveness_bin, server_bin, short_tmp, client_variables):
    """With nothing injected, the client's default socket is the one a server with the same runtime directory
    listens on."""
    server_variables = {"XDG_RUNTIME_DIR": str(short_tmp / "xdg")}
    client_env = server_env(short_tmp, {name: str(short_tmp / value) for name, value in client_variables.items()})
    with running(server_bin, short_tmp, server_variables) as server:
        answer = ask_liveness(liveness_bin, ["--default", LOWER], server, client_env)
    assert json.loads(answer) == {"jsonrpc": "2.0", "id": 1, "result": {"alive": True}}

"""A scaffolded corvel passes its own CI with the real cargo, and its server speaks the wire protocol.

The workspaces come from the real `tamsel scaffold new-corvel`; cargo (fmt, clippy, test, build) and
real sockets are the oracles.
"""
import contextlib
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from cargo_support import TARGET_DIR, cargo, needs_cargo
from conftest import run_tamsel
from net_support import free_port, has_ipv6_loopback

NAMES = ["myCorvel", "MyCorvel", "my-corvel"]
DESCRIPTION = "Edge relay"
# The workspace whose server is built and run: mixed case, so the lower name shows where it belongs.
SERVER_NAME, LOWER = "MyCorvel", "mycorvel"
WAIT = 30  # seconds for a server to come up, answer or end

PROBE_RESPONSE = b'{"jsonrpc":"2.0","result":"ok","id":0}\n'
METHODS = ["health.liveness", "health.readiness", "health.check", "capabilities.list", "btsp.negotiate",
           "corvel.announce"]
CAPABILITIES = {"corvel": SERVER_NAME, "version": "0.1.0", "methods": METHODS, "protocol": "jsonrpc-2.0",
                "transport": ["uds", "tcp"]}
NOT_BINDABLE = ("MeshRelay endpoints are not directly bindable — register capabilities with Larkmesh and let it "
                "route traffic")
LEGACY_WARNING = "DEPRECATED: unsignalled connection — prepend [0xEC, 0x01] for glyphCipher"
# Variables of the generated server that must not leak in from the environment running the tests.
SERVER_VARIABLES = ("TRANSPORT_ENDPOINT", "FAMILY_ID", "CORVEL_BIND_MODE", "HEARTHOS_SOCKET_DIR",
                    "WEAVE_API_SOCKET", "XDG_RUNTIME_DIR", "RUST_LOG", "RUST_BACKTRACE", "RUST_LIB_BACKTRACE")


pytestmark = needs_cargo


def request(id_, method, **extra):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": method, **extra}).encode() + b"\n"


def result(id_, value):
    return {"jsonrpc": "2.0", "id": id_, "result": value}


def error(id_, code, message):
    return {"jsonrpc": "2.0", "id": id_, "error": {"code": code, "message": message}}


# ---------------------------------------------------------------------------------------------------------------
# Scaffolding and the generated workspace's own CI


@pytest.fixture(scope="module")
def workspaces(tmp_path_factory):
    """name -> workspace scaffolded by the real binary."""
    base = tmp_path_factory.mktemp("corvels")
    made = {}
    for name in NAMES:
        r = run_tamsel("scaffold", "new-corvel", name, DESCRIPTION, "-o", str(base / name))
        assert r.status == 0, r.out + r.err
        made[name] = base / name
    return made


@pytest.mark.parametrize("name", NAMES)
def test_generated_workspace_passes_its_ci(workspaces, name):
    steps = {
        "fmt": ["fmt", "--all", "--", "--check"],
        "clippy": ["clippy", "--workspace", "--all-targets", "--", "-D", "warnings"],
        "test": ["test", "--workspace"],
    }
    runs = {step: cargo(workspaces[name], *args) for step, args in steps.items()}
    failed = {step: p.stdout + p.stderr for step, p in runs.items() if p.returncode != 0}
    assert failed == {}
    # Both crates carry unit tests, and they ran.
    for harness in ("Running unittests src/lib.rs", "Running unittests src/main.rs"):
        assert harness in runs["test"].stderr, runs["test"].stderr


def test_a_crate_added_by_new_crate_builds_and_the_manifest_keeps_its_comments(tmp_path):
    ws = tmp_path / "ws"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", DESCRIPTION, "-o", str(ws)).status == 0
    before = (ws / "Cargo.toml").read_text()
    r = run_tamsel("scaffold", "new-crate", "myCorvel", "mycorvel-storage", "-p", str(ws))
    assert (r.status, r.err) == (0, ""), r.out
    after = (ws / "Cargo.toml").read_text()
    assert after == before.replace('"crates/mycorvel-server",\n', '"crates/mycorvel-server",\n    "crates/mycorvel-storage",\n')
    assert "# Async runtime" in after
    meta = cargo(ws, "metadata", "--format-version", "1", "--no-deps")
    assert meta.returncode == 0, meta.stderr
    names = sorted(p["name"] for p in json.loads(meta.stdout)["packages"])
    assert names == ["mycorvel-core", "mycorvel-server", "mycorvel-storage"]
    for args in (["fmt", "--all", "--", "--check"], ["clippy", "--workspace", "--all-targets", "--", "-D", "warnings"],
                 ["test", "-p", "mycorvel-storage"]):
        p = cargo(ws, *args)
        assert p.returncode == 0, p.stdout + p.stderr


# ---------------------------------------------------------------------------------------------------------------
# The generated server on real sockets


@pytest.fixture(scope="module")
def server_bin(workspaces, tmp_path_factory):
    p = cargo(workspaces[SERVER_NAME], "build", "-p", f"{LOWER}-server")
    assert p.returncode == 0, p.stderr
    # A copy: other workspaces with the same executable name share the target directory.
    copy = tmp_path_factory.mktemp("server") / LOWER
    shutil.copy2(Path(TARGET_DIR) / "debug" / LOWER, copy)
    return copy


@pytest.fixture
def short_tmp():
    """A short directory: Unix socket paths are limited to about 100 bytes."""
    d = tempfile.mkdtemp(prefix="tsl-")
    yield Path(d)
    shutil.rmtree(d, ignore_errors=True)


class Server:
    def __init__(self, proc, log_path):
        self.proc, self.log_path = proc, log_path

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, text):
        deadline = time.monotonic() + WAIT
        while text not in self.log():
            assert self.proc.poll() is None, f"server ended early:\n{self.log()}"
            assert time.monotonic() < deadline, f"no {text!r} in the log:\n{self.log()}"
            time.sleep(0.05)


@contextlib.contextmanager
def running(binary, log_dir, env, args=()):
    """Runs the server with only `env` of its own variables set; always kills it."""
    full_env = {k: v for k, v in os.environ.items() if k not in SERVER_VARIABLES}
    full_env.update({"NO_COLOR": "1", "XDG_RUNTIME_DIR": str(log_dir / "no-runtime-dir"), **env})
    log_path = log_dir / "server.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([str(binary), *args], env=full_env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
    try:
        yield Server(proc, log_path)
    finally:
        proc.kill()
        proc.wait(timeout=WAIT)


def connect_when_ready(server, family, address):
    """A connection to the server, retried until it accepts."""
    deadline = time.monotonic() + WAIT
    while True:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(WAIT)
        try:
            s.connect(address)
            return s
        except OSError:
            s.close()
            assert server.proc.poll() is None, f"server ended early:\n{server.log()}"
            assert time.monotonic() < deadline, f"server never accepted on {address}:\n{server.log()}"
            time.sleep(0.05)


def read_until_closed(s):
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    return data


def read_lines(s, count):
    data = b""
    while data.count(b"\n") < count:
        chunk = s.recv(4096)
        assert chunk, f"connection closed after {data!r}"
        data += chunk
    lines = data.split(b"\n")
    assert lines[count:] == [b""], f"more than {count} lines: {data!r}"
    return [json.loads(line) for line in lines[:count]]


# (id, bytes sent, the responses, in order); each case on a fresh connection that stays open.
CONNECTION_CASES = [
    ("clear signal, two requests in order", b"\xec\x01" + request(1, "health.liveness") + request(2, "capability.list"),
     [result(1, {"alive": True}), result(2, CAPABILITIES)]),
    ("mito signal and tag", b"\xed" + b"TAG4" + request("m", "health.liveness"), [result("m", {"alive": True})]),
    ("nuclear signal and payload", b"\xee" + bytes(range(6)) + request(None, "health.liveness"),
     [result(None, {"alive": True})]),
    ("unsignalled legacy line", request(7, "health.liveness"), [result(7, {"alive": True})]),
    ("methods of the RPC layer", b"\xec\x01" + b"not json\n" + request(3, "unknown.method")
     + request(4, "health.readiness") + request(5, "health.check") + request(6, "capabilities.list")
     + request(8, "btsp.negotiate", params={"ciphers": ["chacha20-poly1305"]}) + request(9, "corvel.announce")
     + b'{"jsonrpc":"2.0","id":10,"method":5}\n' + b'{"method":"health.liveness"}\r\n',
     [error(None, -32700, "Parse error"), error(3, -32601, "Method not found"),
      result(4, {"ready": True, "capabilities": METHODS}),
      result(5, {"status": "Healthy", "liveness": True, "readiness": True}),
      result(6, CAPABILITIES), result(8, {"cipher": "null", "server_nonce": None}),
      result(9, {"corvel": SERVER_NAME, "version": "0.1.0", "capabilities": [], "methods": METHODS,
                 "signal_tiers": []}),
      error(10, -32601, "Method not found"), result(None, {"alive": True})]),
]


def check_connections(server, family, address):
    """The whole protocol on one listening server: probe, closing cases, then the request cases."""
    with connect_when_ready(server, family, address) as s:
        s.sendall(b"\xec\x00")
        assert read_until_closed(s) == PROBE_RESPONSE
    for opening in (b"\x00", b"\xec\x07"):  # unknown first byte, unknown protocol type
        with connect_when_ready(server, family, address) as s:
            s.sendall(opening)
            assert read_until_closed(s) == b"", opening
    for case_id, sent, expected in CONNECTION_CASES:
        with connect_when_ready(server, family, address) as s:
            s.sendall(sent)
            assert read_lines(s, len(expected)) == expected, case_id
    server.wait_for_log(LEGACY_WARNING)


TCP_CASES = [
    pytest.param(socket.AF_INET, "127.0.0.1", id="ipv4 loopback"),
    pytest.param(socket.AF_INET6, "::1", id="ipv6 loopback", marks=pytest.mark.skipif(
        not has_ipv6_loopback(), reason="this machine has no IPv6 loopback")),
]


@pytest.mark.parametrize("family,host", TCP_CASES)
def test_injected_tcp_endpoint_serves_the_protocol(server_bin, short_tmp, family, host):
    port = free_port(family, host)
    endpoint = json.dumps({"transport": "tcp", "host": host, "port": port})
    # The bind mode only shapes the default endpoint: an injected one wins.
    with running(server_bin, short_tmp, {"TRANSPORT_ENDPOINT": endpoint, "CORVEL_BIND_MODE": "tcp_only"}) as server:
        check_connections(server, family, (host, port))
        log = server.log()
    assert f"{SERVER_NAME} started" in log
    assert f"Listening on tcp://{host}:{port}" in log
    # No announcement and no registration over TCP.
    assert "weave-api" not in log and "Larkmesh" not in log


def test_command_line_endpoint_wins_over_the_environment(server_bin, short_tmp):
    port = free_port(socket.AF_INET, "127.0.0.1")
    cli = json.dumps({"transport": "tcp", "host": "127.0.0.1", "port": port})
    env = {"TRANSPORT_ENDPOINT": json.dumps({"transport": "mesh_relay", "peer_id": "p", "capability": "c"})}
    with running(server_bin, short_tmp, env, args=["--transport-endpoint", cli]) as server:
        with connect_when_ready(server, socket.AF_INET, ("127.0.0.1", port)) as s:
            s.sendall(b"\xec\x00")
            assert read_until_closed(s) == PROBE_RESPONSE


class FakePeer(threading.Thread):
    """A Unix socket peer that records one request line and answers it with one line."""

    def __init__(self, path, answer):
        super().__init__(daemon=True)
        self.answer, self.received, self.received_at = answer, None, None
        path.parent.mkdir(parents=True, exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(path))
        self.listener.listen(1)
        self.listener.settimeout(WAIT)
        self.start()

    def run(self):
        with self.listener, contextlib.suppress(OSError):
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(WAIT)
                data = b""
                while not data.endswith(b"\n") and (chunk := conn.recv(4096)):
                    data += chunk
                self.received = json.loads(data)
                self.received_at = time.monotonic()
                conn.sendall(self.answer)


def test_default_unix_socket_replaces_a_stale_file_and_announces(server_bin, short_tmp):
    socket_dir = short_tmp / "sock"
    socket_dir.mkdir()
    socket_path = socket_dir / f"{LOWER}.sock"
    socket_path.write_text("stale")
    weave_answer = b'{"jsonrpc":"2.0","result":{"accepted":true},"id":1}\n'
    lark_answer = b'{"jsonrpc":"2.0","result":"registered","id":1}\n'
    weave = FakePeer(short_tmp / "weave.sock", weave_answer)
    larkmesh = FakePeer(short_tmp / "xdg" / "hearthos" / "larkmesh.sock", lark_answer)
    env = {"HEARTHOS_SOCKET_DIR": str(socket_dir), "WEAVE_API_SOCKET": str(short_tmp / "weave.sock"),
           "XDG_RUNTIME_DIR": str(short_tmp / "xdg")}
    with running(server_bin, short_tmp, env) as server:
        check_connections(server, socket.AF_UNIX, str(socket_path))
        assert stat.S_ISSOCK(socket_path.stat().st_mode)
        server.wait_for_log("Registered with Larkmesh: ")
        pid, log = server.proc.pid, server.log()
    weave.join(WAIT)
    larkmesh.join(WAIT)
    assert f"Listening on unix://{socket_path}" in log
    assert f"Announced to Weave API: {weave_answer.decode()}" in log
    assert f"Registered with Larkmesh: {lark_answer.decode()}" in log
    assert weave.received == {"jsonrpc": "2.0", "method": "corvel.announce", "id": 1, "params": {
        "corvel": LOWER, "socket": str(socket_path), "pid": pid, "capabilities": [], "methods": METHODS,
        "signal_tiers": [], "cost_hints": {}, "latency_estimates": {}, "version": "0.1.0"}}
    assert larkmesh.received == {"jsonrpc": "2.0", "method": "ipc.register", "id": 1, "params": {
        "corvel": LOWER, "capabilities": [], "endpoint": {"transport": "uds", "path": str(socket_path)},
        "version": "0.1.0"}}
    # Registration only after the announcement was answered.
    assert weave.received_at < larkmesh.received_at


def test_family_socket_in_a_new_directory_without_peers(server_bin, short_tmp):
    socket_dir = short_tmp / "new" / "nested"
    socket_path = socket_dir / f"{LOWER}-alpha.sock"
    env = {"HEARTHOS_SOCKET_DIR": str(socket_dir), "FAMILY_ID": "alpha"}
    with running(server_bin, short_tmp, env) as server:
        with connect_when_ready(server, socket.AF_UNIX, str(socket_path)) as s:
            s.sendall(b"\xec\x01" + request(1, "health.liveness"))
            assert read_lines(s, 1) == [result(1, {"alive": True})]
        fallbacks = [Path("/tmp/hearthos/weave-api-alpha.sock"), Path("/tmp/hearthos/larkmesh.sock")]
        if not any(p.exists() for p in fallbacks):
            server.wait_for_log("Larkmesh socket not found — skipping ipc.register")
            assert "hearthOS weave-api socket not found — skipping announce" in server.log()


# (id, injected endpoint text, text the failing program prints)
STARTUP_FAILURES = [
    ("mesh relay", json.dumps({"transport": "mesh_relay", "peer_id": "gate", "capability": "cap"}), NOT_BINDABLE),
    ("not json", "{tcp", "invalid TRANSPORT_ENDPOINT: "),
    ("port out of range", json.dumps({"transport": "tcp", "host": "127.0.0.1", "port": 65536}),
     "invalid TRANSPORT_ENDPOINT: "),
    ("unknown transport", json.dumps({"transport": "quic", "host": "h", "port": 1}), "invalid TRANSPORT_ENDPOINT: "),
]


@pytest.mark.parametrize("case", STARTUP_FAILURES, ids=[c[0] for c in STARTUP_FAILURES])
def test_unusable_endpoint_ends_the_program(server_bin, short_tmp, case):
    _, endpoint, message = case
    with running(server_bin, short_tmp, {"TRANSPORT_ENDPOINT": endpoint}) as server:
        status = server.proc.wait(timeout=WAIT)
        log = server.log()
    assert status > 0  # a failure exit, not the kill
    assert message in log
    assert "Listening on" not in log

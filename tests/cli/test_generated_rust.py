"""A scaffolded corvel passes its own CI with the real cargo, and its server speaks the wire protocol.

The workspaces come from the real `tamsel scaffold new-corvel`; cargo (fmt, clippy, test, build) and
real sockets are the oracles.
"""
import json
import os
import shutil
import socket
import stat
import subprocess
from pathlib import Path

import pytest

from cargo_support import CARGO, cargo, require_cargo
from conftest import run_tamsel, status
from net_support import free_port, has_ipv6_loopback
from server_support import (WAIT, FakePeer, build_server, connect_when_ready, error, read_lines, read_until_closed,
                            request, result, running, server_env)

# The longest name a corvel may have, so that every name-dependent line is at its widest once.
LONGEST = "telemetryAggregatorForTheWholeFleetOfEdgeRelaysAndTheirNeighbour"
NAMES = ["myCorvel", "MyCorvel", "my-corvel", LONGEST]
DESCRIPTION = "Edge relay"
# The workspace whose server is built and run: mixed case, so the lower name shows where it belongs.
SERVER_NAME, LOWER = "MyCorvel", "mycorvel"

PROBE_RESPONSE = b'{"jsonrpc":"2.0","result":"ok","id":0}\n'
METHODS = ["health.liveness", "health.readiness", "health.check", "capabilities.list", "btsp.negotiate",
           "corvel.announce"]
CAPABILITIES = {"corvel": SERVER_NAME, "version": "0.1.0", "methods": METHODS, "protocol": "jsonrpc-2.0",
                "transport": ["uds", "tcp"]}
NOT_BINDABLE = ("MeshRelay endpoints are not directly bindable — register capabilities with Larkmesh and let it "
                "route traffic")
LEGACY_WARNING = "DEPRECATED: unsignalled connection — prepend [0xEC, 0x01] for glyphCipher"

require_cargo()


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


def name_forms(length):
    """A corvel name of each form at `length` characters: camel, Pascal, kebab and snake case."""
    letters = "telemetryaggregatorforthewholefleetofedgerelaysandtheirneighbours"
    camel = "".join(c.upper() if i % 6 == 5 else c for i, c in enumerate(letters[:length]))
    kebab = "".join("-" if i % 5 == 4 and i < length - 1 else c for i, c in enumerate(letters[:length]))
    return [camel, camel[0].upper() + camel[1:], kebab, kebab.replace("-", "_")]


def test_sources_are_fmt_clean_at_every_name_length(tmp_path):
    rustfmt = shutil.which("rustfmt") or str(Path(CARGO).parent / "rustfmt")
    assert len(LONGEST) == 64 and {len(name) for name in name_forms(64)} == {64}
    unformatted = []
    for length in range(1, 65):
        for name in name_forms(length):
            out = tmp_path / f"{len(unformatted)}-{name}"
            r = run_tamsel("scaffold", "new-corvel", name, DESCRIPTION, "-o", str(out))
            assert r.status == 0, (name, r.err)
            sources = sorted(str(p) for p in out.rglob("*.rs"))
            p = subprocess.run([rustfmt, "--check", "--edition", "2024", *sources], capture_output=True, text=True)
            if p.returncode != 0:
                unformatted.append((name, [line for line in p.stdout.splitlines() if line.startswith("Diff in")]))
            shutil.rmtree(out)
    assert unformatted == []


# (command, a line its output must hold): tamsel's own scanners agree with what tamsel generates.
OWN_CHECKS = [
    (["validate", "transport", "."], status("ok", "All checks passed!")),
    (["migrate", "transport", "."], status("ok", "Corvel is already transport-compliant — no migration needed")),
    (["validate", "corvel", "."], status("ok", "All checks passed!")),
    (["validate", "glyphcipher", "."], "  Corvel: unknown  |  Compliance: FULL\n"),
]


@pytest.mark.parametrize("name", NAMES)
def test_our_own_checks_pass_a_fresh_workspace(workspaces, name):
    for args, line in OWN_CHECKS:
        r = run_tamsel(*args, cwd=workspaces[name])
        assert (r.status, r.err) == (0, ""), (args, r.out)
        assert line in r.out, (args, r.out)
        assert "Warnings:" not in r.out and "\u26a0" not in r.out, (args, r.out)


def test_a_crate_added_by_new_crate_builds_and_the_manifest_keeps_its_comments(tmp_path):
    ws = tmp_path / "ws"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", DESCRIPTION, "-o", str(ws)).status == 0
    before = (ws / "Cargo.toml").read_text()
    r = run_tamsel("scaffold", "new-crate", "myCorvel", "mycorvel-storage", "-p", str(ws))
    assert (r.status, r.err) == (0, ""), r.out
    after = (ws / "Cargo.toml").read_text()
    assert after == before.replace('"crates/mycorvel-server",\n',
                                   '"crates/mycorvel-server",\n    "crates/mycorvel-storage",\n')
    assert "# Async runtime" in after
    # An underscore in the name: clippy's doc_markdown must not trip on the crate's title.
    r = run_tamsel("scaffold", "new-crate", "myCorvel", "my_cache", "-p", str(ws))
    assert (r.status, r.err) == (0, ""), r.out
    meta = cargo(ws, "metadata", "--format-version", "1", "--no-deps")
    assert meta.returncode == 0, meta.stderr
    names = sorted(p["name"] for p in json.loads(meta.stdout)["packages"])
    assert names == ["my_cache", "mycorvel-core", "mycorvel-server", "mycorvel-storage"]
    for args in (["fmt", "--all", "--", "--check"], ["clippy", "--workspace", "--all-targets", "--", "-D", "warnings"],
                 ["test", "-p", "mycorvel-storage", "-p", "my_cache"]):
        p = cargo(ws, *args)
        assert p.returncode == 0, p.stdout + p.stderr


def test_a_second_spelling_of_a_listed_member_is_appended_and_cargo_takes_both(tmp_path):
    ws = tmp_path / "ws"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", DESCRIPTION, "-o", str(ws)).status == 0
    manifest = ws / "Cargo.toml"
    manifest.write_text(manifest.read_text().replace('"crates/mycorvel-server",\n',
                                                     '"crates/mycorvel-server",\n    "./crates/extra",\n'))
    r = run_tamsel("scaffold", "new-crate", "myCorvel", "extra", "-p", str(ws))
    assert (r.status, r.err) == (0, ""), r.out
    assert status("ok", "Added 'crates/extra' to [workspace].members") in r.out
    assert '    "./crates/extra",\n    "crates/extra",\n]' in manifest.read_text()
    meta = cargo(ws, "metadata", "--format-version", "1", "--no-deps")
    assert meta.returncode == 0, meta.stderr
    assert sorted(p["name"] for p in json.loads(meta.stdout)["packages"]) == ["extra", "mycorvel-core",
                                                                              "mycorvel-server"]


# (workspace corvel, [(corvel name given to new-crate, crate name)]): names clippy's doc_markdown reads as code
# (an "_", upper camel case) and names it reads as words, in the crate's title and in its corvel line.
DOC_NAME_WORKSPACES = [
    ("myCorvel", [("myCorvel", "plain"), ("myCorvel", "two-words"), ("myCorvel", "snake_case"),
                  ("myCorvel", "mixed_kind-x"), ("MyCorvel", "camel"), ("MYcorvel", "caps"), ("MYCORVEL", "shout"),
                  ("Mycorvel", "title")]),
    ("my_corvel", [("my_corvel", "under"), ("My_Corvel", "under-caps")]),
    ("GitHub", [("GitHub", "hub"), ("github", "hub-low")]),
]


def doc_markdown_findings(ws, crates):
    """The crates of `crates` in which clippy finds a doc_markdown warning."""
    args = ["clippy", "--message-format=json"] + [a for c in crates for a in ("-p", c)]
    p = cargo(ws, *args)
    assert p.returncode == 0, p.stderr[-3000:]
    by_library = {c.replace("-", "_"): c for c in crates}
    found = set()
    for line in p.stdout.splitlines():
        m = json.loads(line)
        code = ((m.get("message") or {}).get("code") or {}).get("code")
        if m.get("reason") == "compiler-message" and code == "clippy::doc_markdown":
            found.add(by_library[m["target"]["name"]])
    return found


@pytest.mark.parametrize("base,crates", DOC_NAME_WORKSPACES, ids=[w[0] for w in DOC_NAME_WORKSPACES])
def test_a_new_crates_docs_allow_doc_markdown_exactly_where_clippy_needs_it(tmp_path, base, crates):
    ws = tmp_path / base
    assert run_tamsel("scaffold", "new-corvel", base, DESCRIPTION, "-o", str(ws)).status == 0
    allowed = set()
    for corvel, crate in crates:
        r = run_tamsel("scaffold", "new-crate", corvel, crate, "-p", str(ws))
        assert (r.status, r.err) == (0, ""), r.out
        if "clippy::doc_markdown" in (ws / "crates" / crate / "src/lib.rs").read_text():
            allowed.add(crate)
    names = [c for _, c in crates]
    p = cargo(ws, "clippy", *[a for c in names for a in ("-p", c)], "--", "-D", "warnings")
    assert p.returncode == 0, p.stderr[-3000:]
    # Without the allowance, clippy warns in exactly the crates that carry it.
    for crate in allowed:
        lib = ws / "crates" / crate / "src/lib.rs"
        text = lib.read_text()
        lib.write_text(text[:text.index("// The crate's")] + text[text.index("pub use"):])
    assert doc_markdown_findings(ws, names) == allowed


# ---------------------------------------------------------------------------------------------------------------
# The generated server on real sockets


@pytest.fixture(scope="module")
def server_bin(workspaces, tmp_path_factory):
    return build_server(workspaces[SERVER_NAME], LOWER, tmp_path_factory.mktemp("server"))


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


def test_default_unix_socket_replaces_a_stale_socket_and_announces(server_bin, short_tmp):
    socket_dir = short_tmp / "sock"
    socket_dir.mkdir()
    socket_path = socket_dir / f"{LOWER}.sock"
    # A socket file whose server is gone: closed without removing its file.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as gone:
        gone.bind(str(socket_path))
    weave_answer = b'{"jsonrpc":"2.0","result":{"accepted":true},"id":1}\n'
    lark_answer = b'{"jsonrpc":"2.0","result":"registered","id":1}\n'
    weave = FakePeer(short_tmp / "weave.sock", weave_answer)
    # In the runtime directory, the first place looked at.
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


def uds_endpoint(path):
    return json.dumps({"transport": "uds", "path": str(path)})


# (id, the server's variables for a scratch directory, the directories under it that hold both peers, in the
# order they are looked at): the first answers, the others see nothing.
PEER_SEARCHES = [
    ("runtime dir before the socket dir", lambda t: {
        "HEARTHOS_SOCKET_DIR": str(t / "sock"), "XDG_RUNTIME_DIR": str(t / "xdg"),
        "WEAVE_API_SOCKET": str(t / "missing.sock")}, ["xdg/hearthos", "sock"]),
    # As the systemd unit runs it: the socket injected in a directory of its own, neither variable set.
    ("own socket dir last", lambda t: {"TRANSPORT_ENDPOINT": uds_endpoint(t / "run" / f"{LOWER}.sock")}, ["run"]),
]


@pytest.mark.parametrize("case", PEER_SEARCHES, ids=[c[0] for c in PEER_SEARCHES])
def test_announcement_finds_its_peers_in_order(server_bin, short_tmp, case):
    _, variables, directories = case
    if any(Path("/tmp/hearthos", name).exists() for name in ("weave-api-Harrowkin.sock", "larkmesh.sock")):
        pytest.skip("this machine's /tmp/hearthos has a peer, which comes before the server's own directory")
    answer = b'{"jsonrpc":"2.0","result":true,"id":1}\n'
    weave = [FakePeer(short_tmp / d / "weave-api-Harrowkin.sock", answer) for d in directories]
    larkmesh = [FakePeer(short_tmp / d / "larkmesh.sock", answer) for d in directories]
    with running(server_bin, short_tmp, variables(short_tmp)) as server:
        server.wait_for_log("Registered with Larkmesh: ")
        log = server.log()
    assert "Announced to Weave API: " in log
    assert [p.received["method"] if p.received else None for p in weave + larkmesh] == (
        ["corvel.announce"] + [None] * (len(directories) - 1) + ["ipc.register"] + [None] * (len(directories) - 1))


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


def test_a_bind_that_fails_ends_the_program_with_the_bare_error(server_bin, short_tmp):
    # A path longer than a Unix socket address can hold: the directory is made, the bind fails.
    socket_dir = short_tmp / ("d" * 120)
    p = subprocess.run([str(server_bin)], env=server_env(short_tmp, {"HEARTHOS_SOCKET_DIR": str(socket_dir)}),
                       capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
    assert (p.returncode, p.stderr) == (1, "Error: path must be shorter than SUN_LEN\n")
    assert socket_dir.is_dir() and "Listening on" not in p.stdout


# (id, the socket directory under the scratch directory, a regular file put in its way there)
UNCREATABLE_SOCKET_DIRS = [
    ("a file at the directory's place", "sock", "sock"),
    ("a file at a parent's place", "file/sock", "file"),
]


@pytest.mark.parametrize("case", UNCREATABLE_SOCKET_DIRS, ids=[c[0] for c in UNCREATABLE_SOCKET_DIRS])
def test_a_socket_directory_that_cannot_be_created_ends_the_program_with_the_bare_error(server_bin, short_tmp, case):
    _, directory, in_the_way = case
    (short_tmp / in_the_way).write_text("")
    socket_dir = short_tmp / directory
    # Python creating the same directory meets the same system error.
    with pytest.raises(OSError) as made:
        os.makedirs(socket_dir)
    code = made.value.errno
    p = subprocess.run([str(server_bin)], env=server_env(short_tmp, {"HEARTHOS_SOCKET_DIR": str(socket_dir)}),
                       capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
    assert (p.returncode, p.stderr) == (1, f"Error: {os.strerror(code)} (os error {code})\n")
    assert f"{SERVER_NAME} started" in p.stdout and "Listening on" not in p.stdout

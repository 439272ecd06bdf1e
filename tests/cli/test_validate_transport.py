"""`validate transport`: self-binding, injection and platform-guard findings on small corvel trees."""
import os
import shutil
import subprocess

import pytest

from conftest import run_tamsel, status
from structure_expect import DIR, lay_out, summary

NO_INJECTION = "No transport injection patterns found (TransportEndpoint, connect_transport, etc.)"


def transport_run(path, self_hits=(), injection=(), unguarded=(), no_files=False):
    """Expected (stdout, stderr, status): hits as "file: description (`pattern`)" / "file: description" texts."""
    errors, warnings, passed = [], [], []
    out = status("info", f"Validating transport abstraction compliance: {path}") + "\n"
    out += status("info", "Scanning for self-binding anti-patterns...")
    if no_files:
        warnings.append("No .rs source files found")
    if self_hits:
        out += status("warn", "Self-binding patterns found (should use transport injection):")
        out += "".join(f"  {h}\n" for h in self_hits)
        warnings.append(f"{len(self_hits)} self-binding pattern(s) found")
    else:
        passed.append("No self-binding anti-patterns found in business logic")
    out += "\n"
    if injection:
        out += status("info", "Transport injection patterns detected:") + "".join(f"  {h}\n" for h in injection)
        passed.append(f"{len(injection)} transport injection pattern(s) found")
    else:
        errors.append(NO_INJECTION)
    out += "\n" + status("info", "Checking platform-specific socket API usage...")
    if unguarded:
        out += "".join(f"  {f}: Unix-only APIs without #[cfg(unix)] guard\n" for f in unguarded)
        warnings.append(f"{len(unguarded)} file(s) use Unix APIs without platform guards")
    else:
        passed.append("Platform-specific APIs properly gated or not used")
    out += "\n" + "".join(status("ok", p) for p in passed) + "\n"
    s_out, s_err = summary(errors, warnings)
    return out + s_out, s_err, 1 if errors else 0


TCP = "hardcoded TCP self-binding (`TcpListener::bind`)"
ENV = "accepts injected endpoint env var"

# (id, tree, self-binding hits, injection hits, unguarded files); each tree has one source file
# with findings, so the order of a directory listing does not matter.
CASES = [
    ("a literal bind-all address behind TcpListener::bind is one hit",
     {"src/main.rs": 'fn main() {\n    let l = TcpListener::bind("0.0.0.0:8080");\n}\n'},
     [f"src/main.rs: {TCP}"], [], []),
    ("an inline test module makes the whole file a test",
     {"src/main.rs": 'fn main() { TcpListener::bind("0.0.0.0:8080"); }\n#[cfg(test)]\nmod tests {}\n'},
     [], [], []),
    ("a test path is exempt from self-binding, not from injection",
     {"crates/demo/src/lib.rs": "", "crates/demo/tests/it.rs": "UnixListener::bind(p); TRANSPORT_ENDPOINT"},
     [], [f"crates/demo/tests/it.rs: {ENV}"], []),
    ("a flag in a doc comment counts; every row once, in table order",
     {"src/cli.rs": '/// --socket or --port\n.bind("127.0.0.1:1") .bind("0.0.0.0:2") UnixListener::bind '
                    'TcpListener::bind TcpListener::bind'},
     [f"src/cli.rs: {TCP}", "src/cli.rs: hardcoded UDS self-binding (`UnixListener::bind`)",
      'src/cli.rs: hardcoded bind-all address (`.bind("0.0.0.0`)',
      'src/cli.rs: hardcoded localhost bind (`.bind("127.0.0.1`)',
      "src/cli.rs: CLI port flag (transport should be injected) (`--port`)",
      "src/cli.rs: CLI socket flag (transport should be injected) (`--socket`)"], [], []),
    ("every injection row, in table order",
     {"src/lib.rs": "ipc.register ipc.resolve CORVEL_BIND_MODE TRANSPORT_ENDPOINT connect_transport "
                    "TransportEndpoint"},
     [], ["src/lib.rs: uses TransportEndpoint enum", "src/lib.rs: uses connect_transport()", f"src/lib.rs: {ENV}",
          "src/lib.rs: respects bind mode (Android/SELinux)", "src/lib.rs: resolves endpoints via Larkmesh",
          "src/lib.rs: registers capabilities with Larkmesh"], []),
    ("#[cfg(unix)] anywhere gates the file",
     {"src/lib.rs": "use std::os::unix::net::UnixStream;\nfn f() {}\n#[cfg(unix)]\nfn g() {}\nTransportEndpoint"},
     [], ["src/lib.rs: uses TransportEndpoint enum"], []),
    ("any target_os attribute gates the file",
     {"src/lib.rs": '#[cfg(target_os = "android")]\nuse tokio::net::UnixListener; TransportEndpoint'},
     [], ["src/lib.rs: uses TransportEndpoint enum"], []),
    ("a bind-mode switch does not gate here, and test files are not exempt",
     {"src/tests/x.rs": "use tokio::net::UnixStream; #[cfg(any(unix))] CORVEL_BIND_MODE bind_mode"},
     [], ["src/tests/x.rs: respects bind mode (Android/SELinux)"], ["src/tests/x.rs"]),
    ("crates without src leave the top-level src as the root",
     {"crates/book/README.md": "TransportEndpoint", "crates/book/x.rs": "TransportEndpoint",
      "src/main.rs": "TransportEndpoint"},
     [], ["src/main.rs: uses TransportEndpoint enum"], []),
    ("upper-case RS is not a source; a directory named x.rs is walked",
     {"src/A.RS": "TransportEndpoint", "src/x.rs/inner.rs": "TransportEndpoint", "src/.rs": "TransportEndpoint"},
     [], ["src/x.rs/inner.rs: uses TransportEndpoint enum"], []),
    ("hidden, target and tests directories are walked like any other",
     {"src/.cache/target/a.rs": "TcpListener::bind"},
     [f"src/.cache/target/a.rs: {TCP}"], [], []),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_findings(tmp_path, case):
    _, tree, self_hits, injection, unguarded = case
    lay_out(tmp_path / "c", tree)
    r = run_tamsel("validate", "transport", "c", cwd=tmp_path)
    assert (r.out, r.err, r.status) == transport_run("c", self_hits, injection, unguarded)


def test_no_source_root(tmp_path):
    # A crates entry that cannot be listed rules out src as well.
    lay_out(tmp_path, {"a/Cargo.toml": "", "b/crates": "not a directory", "b/src/main.rs": "TransportEndpoint"})
    for name in ["a", "b", "missing"]:
        r = run_tamsel("validate", "transport", name, cwd=tmp_path)
        assert r.status == 1
        assert r.out == status("info", f"Validating transport abstraction compliance: {name}") + "\n"
        assert r.err == f"Error: No source directory found at {name} \u2014 expected crates/*/src/ or src/\n"


def test_no_source_files(tmp_path):
    lay_out(tmp_path, {"c/src/README.md": "TransportEndpoint", "c/crates": DIR})
    r = run_tamsel("validate", "transport", "c", cwd=tmp_path)
    assert (r.out, r.err, r.status) == transport_run("c", no_files=True)


def test_files_in_listing_order_and_names_shown_lossily(tmp_path):
    root = tmp_path / "c" / "src"
    names = ["a.rs", "b.rs", "c.rs", "d.rs"]
    lay_out(root, {n: "TransportEndpoint" for n in names})
    os.mkdir(root / "sub")
    with open(os.path.join(bytes(root / "sub"), b"caf\xe9.rs"), "w") as f:
        f.write("TransportEndpoint")
    order = [f"src/{n}" if n != "sub" else "src/sub/caf\ufffd.rs" for n in os.listdir(root)]
    r = run_tamsel("validate", "transport", "c", cwd=tmp_path)
    assert (r.out, r.err, r.status) == transport_run("c", injection=[f"{p}: uses TransportEndpoint enum"
                                                                     for p in order])


@pytest.mark.skipif(shutil.which("rg") is None, reason="ripgrep is not installed")
def test_injection_hits_match_ripgrep(tmp_path):
    """Every (file, pattern) injection hit is what `rg -F -l` finds, on text with near misses."""
    patterns = ["TransportEndpoint", "connect_transport", "TRANSPORT_ENDPOINT", "CORVEL_BIND_MODE", "ipc.resolve",
                "ipc.register"]
    descriptions = ["uses TransportEndpoint enum", "uses connect_transport()", ENV,
                    "respects bind mode (Android/SELinux)", "resolves endpoints via Larkmesh",
                    "registers capabilities with Larkmesh"]
    words = patterns + ["Transport", "Endpoint", "connect_", "TRANSPORT_", "ipc.", "ipcXresolve", "\n", "register"]
    import random
    rnd = random.Random(7)
    tree = {}
    for i in range(40):
        text = "".join(rnd.choice(words) + rnd.choice(["", " ", "_"]) for _ in range(rnd.randrange(0, 12)))
        tree[f"src/m{i % 5}/f{i}.rs"] = text
    lay_out(tmp_path / "c", tree)
    r = run_tamsel("validate", "transport", "c", cwd=tmp_path)
    got = {line.strip() for line in r.out.splitlines() if line.startswith("  src/")}
    want = set()
    for pattern, description in zip(patterns, descriptions, strict=True):
        p = subprocess.run(["rg", "-F", "-l", "--no-ignore", "--hidden", "-e", pattern, "src"], cwd=tmp_path / "c",
                           capture_output=True, text=True)
        want |= {f"{f}: {description}" for f in p.stdout.split()}
    assert got == want

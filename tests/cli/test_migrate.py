"""migrate transport: the scan, the plan and its messages, the dry run, --apply and its failures.

The generated module itself is built and linted in test_migrate_rust.py."""
import os

import pytest

from conftest import run_tamsel, status
from structure_expect import lay_out
from write_faults import TOO_LARGE, run_with_file_size_limit

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = open(os.path.join(HERE, "..", "..", "templates", "migrate", "transport_config.rs.tmpl"), "rb").read()


def tree(root, files):
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(text if isinstance(text, bytes) else text.encode())
    return root


def migrate(path, *args):
    return run_tamsel("migrate", "transport", str(path), *args)


def header(path, mode="(dry-run)"):
    return status("info", f"Transport migration {mode} \u2014 {path}") + "\n"


MISSING_TYPE = (status("info", "Missing: local TransportEndpoint type")
                + "    \u2192 Run `tamsel scaffold transport-kit <name>` to generate a self-contained transport "
                  "module\n"
                + "    \u2192 Do NOT add tamsel-core as a dependency (corvels only know themselves)\n\n")


def missing_env(module=None):
    line = (f"    \u2192 Will generate: {module}\n" if module
            else "    \u2192 Will generate transport_config.rs in server crate\n")
    return status("info", "Missing: TRANSPORT_ENDPOINT env var / CLI handling") + line + "\n"


DRY_TAIL = "\n" + status("info", "Run with --apply to execute this migration plan")
APPLIED = "\n" + status("ok", "Migration applied \u2014 run `tamsel validate transport` to verify")

SERVER_MAIN = "\n".join(["//! Server.", "use std::net::TcpListener;", "", "fn main() {"] + ["    // ..."] * 7
                        + ["    let l = TcpListener::bind(addr).unwrap();", "}", ""])


def test_already_compliant_in_both_modes(tmp_path):
    tree(tmp_path, {"src/main.rs": "fn main() { let e: TransportEndpoint = env(\"TRANSPORT_ENDPOINT\"); }\n"})
    for mode, args in (("(dry-run)", ()), ("(apply)", ("--apply",))):
        r = migrate(tmp_path, *args)
        assert (r.status, r.err) == (0, "")
        assert r.out == header(tmp_path, mode) + status(
            "ok", "Corvel is already transport-compliant \u2014 no migration needed")


def test_dry_run_plan_lists_violations_with_their_lines_and_writes_nothing(tmp_path):
    tree(tmp_path, {
        "crates/demo-server/src/main.rs": SERVER_MAIN,
        "crates/demo-server/src/net.rs":
            'fn a() { TcpListener::bind("x"); s.bind("0.0.0.0:1"); TcpListener::bind (y); }\r\n',
        "crates/demo-server/tests/it.rs": "fn t() { TcpListener::bind(a); } // TRANSPORT_ENDPOINT\n",
        "crates/demo-server/src/x_test.rs": "fn t() { UnixListener::bind(p); }\n",
    })
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    r = migrate(tmp_path)
    assert (r.status, r.err) == (0, "")
    hint = "Accept TransportEndpoint and bind via transport layer"
    # Files come in listing order; within a file, lines in order and rows in table order.
    main_part = (f"  crates/demo-server/src/main.rs:12 \u2014 hardcoded TCP listener binding (`TcpListener::bind(`)\n"
                 f"    \u2192 {hint}\n")
    net_part = (f"  crates/demo-server/src/net.rs:1 \u2014 hardcoded TCP listener binding (`TcpListener::bind(`)\n"
                f"    \u2192 {hint}\n"
                "  crates/demo-server/src/net.rs:1 \u2014 hardcoded bind-all address (`.bind(\"0.0.0.0`)\n"
                "    \u2192 Inject address via TRANSPORT_ENDPOINT env var\n")
    order = [n for n in os.listdir(tmp_path / "crates/demo-server/src") if n in ("main.rs", "net.rs")]
    listed = "".join(main_part if n == "main.rs" else net_part for n in order)
    assert r.out == (header(tmp_path) + status("warn", "Self-binding violations to resolve:") + listed + "\n"
                     + MISSING_TYPE + status("info", "Migration plan: 4 action(s)") + DRY_TAIL)
    # The test file's mention of the variable counts; its violations do not.
    assert "tests/it.rs" not in r.out and "x_test.rs" not in r.out
    assert "Missing: TRANSPORT_ENDPOINT" not in r.out
    assert r.out.endswith(MISSING_TYPE + status("info", "Migration plan: 4 action(s)") + DRY_TAIL)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_apply_generates_the_module_beside_main_and_declares_it_once(tmp_path):
    main = "//! A.\n#![forbid(unsafe_code)]\n\nfn main() {}\n"
    tree(tmp_path, {"crates/a/src/main.rs": main, "crates/b/src/main.rs": main,
                    "crates/a/src/lib.rs": "pub struct TransportEndpoint;\n"})
    # The first file with a main, in listing order, decides.
    first, other = [n for n in os.listdir(tmp_path / "crates") if n in ("a", "b")]
    module = tmp_path / f"crates/{first}/src/transport_config.rs"
    r = migrate(tmp_path, "--apply")
    assert (r.status, r.err) == (0, "")
    assert r.out == (header(tmp_path, "(apply)") + missing_env(module) + status("info", "Migration plan: 1 action(s)")
                     + status("ok", f"Generated: {module}") + status("ok", "Added `mod transport_config;` to main.rs")
                     + APPLIED)
    assert module.read_bytes() == MODULE
    assert (tmp_path / f"crates/{first}/src/main.rs").read_text() == (
        "//! A.\n#![forbid(unsafe_code)]\nmod transport_config;\n\nfn main() {}\n")
    assert (tmp_path / f"crates/{other}/src/main.rs").read_text() == main
    # The module now in the tree reads the variable: a second run has nothing to do.
    again = migrate(tmp_path, "--apply")
    assert again.out == header(tmp_path, "(apply)") + status(
        "ok", "Corvel is already transport-compliant \u2014 no migration needed")


def test_main_rs_that_already_declares_the_module_is_left_alone(tmp_path):
    main = "mod transport_config;\nfn main() { TransportEndpoint }\n"
    tree(tmp_path, {"src/main.rs": main})
    r = migrate(tmp_path, "--apply")
    assert r.status == 0 and "Added" not in r.out
    assert (tmp_path / "src/main.rs").read_text() == main
    assert (tmp_path / "src/transport_config.rs").read_bytes() == MODULE


def test_fn_maintain_does_not_decide_the_main_directory(tmp_path):
    tree(tmp_path, {"crates/a/src/lib.rs": "fn maintain() {}\n", "crates/b/src/main.rs": "fn main() {}\n"})
    r = migrate(tmp_path)
    assert missing_env(tmp_path / "crates/b/src/transport_config.rs") in r.out


def test_only_the_type_missing_applies_nothing(tmp_path):
    tree(tmp_path, {"src/main.rs": "fn main() { std::env::var(\"TRANSPORT_ENDPOINT\"); }\n"})
    r = migrate(tmp_path, "--apply")
    assert r.out == header(tmp_path, "(apply)") + MISSING_TYPE + status("info", "Migration plan: 1 action(s)") + APPLIED
    assert os.listdir(tmp_path / "src") == ["main.rs"]


def test_missing_path_plans_two_actions_and_apply_creates_src(tmp_path):
    corvel = tmp_path / "nowhere"
    r = migrate(corvel)
    assert r.out == (header(corvel) + MISSING_TYPE + missing_env() + status("info", "Migration plan: 2 action(s)")
                     + DRY_TAIL)
    r = migrate(corvel, "--apply")
    assert r.status == 0
    assert (corvel / "src/transport_config.rs").read_bytes() == MODULE


def test_crates_without_sources_hides_src(tmp_path):
    tree(tmp_path, {"crates/README": "x", "src/main.rs": "fn main() { TcpListener::bind(a) }\n"})
    r = migrate(tmp_path)
    assert "Self-binding" not in r.out and "Migration plan: 2 action(s)" in r.out


@pytest.mark.parametrize("content,cause", [
    (b"fn main() {\xff}\n", "stream did not contain valid UTF-8"),
])
def test_unreadable_source_stops_after_the_header(tmp_path, content, cause):
    tree(tmp_path, {"src/main.rs": content})
    r = migrate(tmp_path, "--apply")
    assert (r.status, r.out) == (1, header(tmp_path, "(apply)"))
    assert r.err == f"Error: read {tmp_path / 'src/main.rs'}\n\nCaused by:\n    {cause}\n"


def test_target_directory_that_cannot_be_made(tmp_path):
    (tmp_path / "src").write_text("a file where the directory goes")
    r = migrate(tmp_path, "--apply")
    assert r.status == 1
    assert r.err == f"Error: create dir: {tmp_path / 'src'}\n\nCaused by:\n    Not a directory (os error 20)\n"


def test_a_module_that_cannot_be_written_whole_keeps_the_old_one(tmp_path):
    tree(tmp_path, {"src/main.rs": "fn main() {}\n", "src/transport_config.rs": "// an older module\n"})
    r = run_with_file_size_limit(64, "migrate", "transport", str(tmp_path), "--apply", cwd=tmp_path)
    module = tmp_path / "src/transport_config.rs"
    assert (r.status, r.err) == (1, f"Error: write {module}\n\nCaused by:\n    {TOO_LARGE}\n")
    assert module.read_text() == "// an older module\n"
    assert sorted(os.listdir(tmp_path / "src")) == ["main.rs", "transport_config.rs"]


def test_main_rs_that_is_not_utf8_fails_with_the_bare_error(tmp_path):
    tree(tmp_path, {"src/lib.rs": "fn main() {}\n"})
    (tmp_path / "src/main.rs").write_bytes(b"\xff")
    # lib.rs holds "fn main", so src is the target; main.rs is scanned too and stops the scan first.
    r = migrate(tmp_path, "--apply")
    assert r.status == 1 and r.err.startswith(f"Error: read {tmp_path}/src/")


def as_nobody():
    """For a child: drop to the unprivileged user, whom file modes bind (they do not bind root)."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


@pytest.mark.skipif(os.geteuid() != 0, reason="playing an unprivileged user needs root")
def test_a_read_only_main_rs_or_manifest_is_not_replaced():
    import shutil
    import subprocess
    import tempfile
    from pathlib import Path

    from conftest import TAMSEL

    # Outside pytest's own folder, which the unprivileged user may not enter.
    tmp_path = Path(tempfile.mkdtemp(prefix="tsl-ro-"))
    tmp_path.chmod(0o755)
    try:
        check_read_only_files(tmp_path, TAMSEL, subprocess)
    finally:
        shutil.rmtree(tmp_path)


def check_read_only_files(tmp_path, tamsel, subprocess):
    corvel = tree(tmp_path / "c", {"src/main.rs": "fn main() {}\n"})
    ws = tmp_path / "ws"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", "d", "-o", str(ws)).status == 0
    for read_only in (corvel / "src/main.rs", ws / "Cargo.toml"):
        read_only.chmod(0o444)
    subprocess.run(["chown", "-R", "65534:65534", str(tmp_path)], check=True)
    before = {p: p.read_bytes() for root in (corvel, ws) for p in sorted(root.rglob("*")) if p.is_file()}
    cases = [(["migrate", "transport", str(corvel), "--apply"], corvel / "src/main.rs"),
             (["scaffold", "new-crate", "myCorvel", "x", "-p", str(ws)], ws / "Cargo.toml")]
    for args, path in cases:
        p = subprocess.run([tamsel, *args], capture_output=True, text=True, preexec_fn=as_nobody)
        assert p.returncode == 1, p.stdout
        assert p.stderr == f"Error: failed to write {path}\n\nCaused by:\n    Permission denied (os error 13)\n"
    after = {p: p.read_bytes() for root in (corvel, ws) for p in sorted(root.rglob("*")) if p.is_file()}
    # The new crate's files are written before the manifest is edited, and stay when that fails.
    added = {ws / "crates/x/Cargo.toml", ws / "crates/x/src/lib.rs"}
    assert set(after) - set(before) == added
    assert {p: b for p, b in after.items() if p not in added} == before



def snapshot(root):
    """Every entry under root: a link's target, a file's bytes, None for a directory."""
    return {p: os.readlink(p) if p.is_symlink() else p.read_bytes() if p.is_file() else None
            for p in sorted(root.rglob("*"))}


# Where a link out of the corvel c would steer --apply: the tree beside and in c, and the link refused. What it
# names is written nowhere, and nothing is written in the corvel either.
LINKS_OUT = [
    ({"victim/bashrc": "export PATH=/bin\n", "c/src/main.rs": ("link", "../../victim/bashrc")},
     "src/main.rs"),
    ({"victim/main.rs": "fn main() {}\n", "c/src": ("link", "../victim")}, "src"),
    ({"victim/config": "keep\n", "c/src/main.rs": "fn main() {}\n",
      "c/src/transport_config.rs": ("link", "../../victim/config")}, "src/transport_config.rs"),
    ({"victim/src/main.rs": "fn main() {}\n", "c/crates/a": ("link", "../../victim")}, "crates/a"),
    ({"c/src": ("link", "../elsewhere")}, "src"),  # to nothing yet: it would be made outside
    ({"victim/main.rs": "fn main() {}\n", "c/in": ("link", "../victim"), "c/src": ("link", "in")}, "src"),
]


@pytest.mark.parametrize("layout, link", LINKS_OUT, ids=[f"{l}->{t['c/' + l][1]}" for t, l in LINKS_OUT])
def test_apply_refuses_a_link_out_of_the_corvel(tmp_path, layout, link):
    lay_out(tmp_path, layout)
    before = snapshot(tmp_path)
    r = migrate(tmp_path / "c", "--apply")
    assert (r.status, r.err) == (
        1, f"Error: {tmp_path / 'c' / link} is a symbolic link out of the corvel: refusing to write through it\n")
    assert "Generated" not in r.out
    assert snapshot(tmp_path) == before


def test_apply_follows_links_that_stay_inside_the_corvel(tmp_path):
    corvel = tmp_path / "c"
    lay_out(corvel, {"server/lib.rs": "fn main() {}\n", "server/main.rs": ("link", "../shared/main.rs"),
                     "shared/main.rs": "// the real one\n",
                     "src": ("link", str(corvel / "server"))})  # absolute, through the corvel's own path
    r = migrate(corvel, "--apply")
    assert (r.status, r.err) == (0, "")
    assert "Added `mod transport_config;` to main.rs" in r.out
    assert (corvel / "server/transport_config.rs").read_bytes() == MODULE
    assert os.path.islink(corvel / "server/main.rs")
    assert (corvel / "shared/main.rs").read_text() == "mod transport_config;\n// the real one\n"

"""scaffold new-crate, systemd and transport-kit: what they write, what they print, what they refuse.

The Rust they generate is built and linted in test_generated_rust.py and test_transport_kit_rust.py."""
import fcntl
import json
import os
import shutil
import subprocess

import pytest

from conftest import TAMSEL, run_tamsel, status
from write_faults import TOO_LARGE, run_with_file_size_limit

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None


def fresh_workspace(root, name="myCorvel"):
    ws = root / name
    assert run_tamsel("scaffold", "new-corvel", name, "Edge relay", "-o", str(ws)).status == 0
    return ws


def new_crate(*args, cwd=None):
    return run_tamsel("scaffold", "new-crate", *args, cwd=cwd)


def closing(crate, middle):
    return (status("info", f"Adding crate '{crate}' to corvel 'myCorvel'") + middle
            + status("ok", f"Created crate '{crate}'") + status("info", "Workspace members updated in Cargo.toml."))


# --- new-crate ---------------------------------------------------------------------------------------------

LIB_RS = "//! # {crate}\n//!\n//! Part of the {corvel} corvel.\n\n{allowance}pub use {module}::CorvelError;\n"
DOC_MARKDOWN_ALLOWANCE = (
    "// The crate's and the corvel's names stand in these docs as given, with\n"
    "// their separators, so they are not code-formatted.\n"
    "#![allow(\n    clippy::doc_markdown,\n"
    "    reason = \"the crate and corvel names stand in the docs as given\"\n)]\n\n")


def test_new_crate_adds_one_line_to_the_members_and_keeps_the_rest(tmp_path):
    ws = fresh_workspace(tmp_path)
    before = (ws / "Cargo.toml").read_text()
    r = new_crate("myCorvel", "mycorvel-storage", "-p", str(ws))
    assert (r.status, r.err) == (0, "")
    assert r.out == closing("mycorvel-storage", status("ok", "Added 'crates/mycorvel-storage' to [workspace].members"))
    after = (ws / "Cargo.toml").read_text()
    assert after == before.replace('    "crates/mycorvel-server",\n',
                                   '    "crates/mycorvel-server",\n    "crates/mycorvel-storage",\n')
    manifest = (ws / "crates/mycorvel-storage/Cargo.toml").read_text().split("\n")
    assert manifest[1:3] == ['name = "mycorvel-storage"', 'description = "mycorvel-storage crate"']
    assert manifest[13] == 'mycorvel-core = { path = "../mycorvel-core" }'
    assert (ws / "crates/mycorvel-storage/src/lib.rs").read_text() == LIB_RS.format(
        crate="mycorvel-storage", corvel="myCorvel", allowance="", module="mycorvel_core")


@pytest.mark.parametrize("corvel,crate,allowance", [
    ("myCorvel", "my-store", ""),
    ("myCorvel", "my_store", DOC_MARKDOWN_ALLOWANCE),
    ("MyCorvel", "store", DOC_MARKDOWN_ALLOWANCE),
])
def test_new_crate_lib_rs_allows_doc_markdown_only_for_names_that_read_as_code(tmp_path, corvel, crate, allowance):
    ws = fresh_workspace(tmp_path)
    r = new_crate(corvel, crate, "-p", str(ws))
    assert (r.status, r.err) == (0, ""), r.out
    assert (ws / "crates" / crate / "src/lib.rs").read_text() == LIB_RS.format(
        crate=crate, corvel=corvel, allowance=allowance, module="mycorvel_core")


def test_new_crate_twice_leaves_the_manifest_alone(tmp_path):
    ws = fresh_workspace(tmp_path)
    assert new_crate("myCorvel", "mycorvel-storage", "-p", str(ws)).status == 0
    before = (ws / "Cargo.toml").read_bytes()
    (ws / "crates/mycorvel-storage/src/lib.rs").write_text("changed\n")
    r = new_crate("myCorvel", "mycorvel-storage", "-p", str(ws))
    assert (r.status, r.err) == (0, "")
    assert r.out == closing("mycorvel-storage",
                            status("info", "Crate 'mycorvel-storage' already listed in workspace members"))
    assert (ws / "Cargo.toml").read_bytes() == before
    assert (ws / "crates/mycorvel-storage/src/lib.rs").read_text().startswith("//! # mycorvel-storage")


def test_new_crate_default_workspace_is_the_corvels_sibling(tmp_path):
    fresh_workspace(tmp_path, "MyCorvel")
    (tmp_path / "a").mkdir()
    r = run_tamsel("scaffold", "new-crate", "MyCorvel", "extra", cwd=tmp_path / "a")
    assert (r.status, r.err) == (0, ""), r.out
    manifest = (tmp_path / "MyCorvel/crates/extra/Cargo.toml").read_text()
    assert 'mycorvel-core = { path = "../mycorvel-core" }' in manifest


@pytest.mark.parametrize("manifest,added", [
    ('[workspace] # the workspace\nresolver = "2"\n',
     '[workspace] # the workspace\nmembers = ["crates/x"]\nresolver = "2"\n'),
    ('[workspace]\nmembers = ["crates/a"] # one line\n',
     '[workspace]\nmembers = ["crates/a", "crates/x"] # one line\n'),
])
def test_new_crate_edits_each_style_in_place(tmp_path, manifest, added):
    (tmp_path / "Cargo.toml").write_text(manifest)
    r = new_crate("myCorvel", "x", "-p", str(tmp_path))
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "Cargo.toml").read_text() == added


def test_new_crate_rewrites_an_inline_workspace_and_says_so(tmp_path):
    (tmp_path / "Cargo.toml").write_text('# gone\nworkspace = { members = ["crates/a"] }\n')
    r = new_crate("myCorvel", "x", "-p", str(tmp_path))
    assert (r.status, r.err) == (0, "")
    path = os.path.join(str(tmp_path), "Cargo.toml")
    assert r.out == closing("x", status("warn", f"Could not find [workspace].members in the text of {path}: rewrote it "
                                               "in canonical form (its comments and layout are gone)")
                            + status("ok", "Added 'crates/x' to [workspace].members"))
    assert (tmp_path / "Cargo.toml").read_text() == '[workspace]\nmembers = [\n    "crates/a",\n    "crates/x",\n]\n'


CRATE_MANIFEST = (
    '[package]\nname = "x"\ndescription = "x crate"\nversion.workspace = true\nedition.workspace = true\n'
    'license.workspace = true\nrepository.workspace = true\nauthors.workspace = true\n\n[lints]\nworkspace = true\n\n'
    '[dependencies]\nmycorvel-core = { path = "../mycorvel-core" }\ntokio = { workspace = true }\n'
    'serde = { workspace = true }\nthiserror = { workspace = true }\n')


def lay_out_fifo(path):
    os.mkfifo(path)


# (what, how the manifest is laid out, the whole of standard error; {m} is the manifest's path)
UNUSABLE_MANIFESTS = [
    ("not TOML", b"[workspace\n", "Error: workspace Cargo.toml is not valid TOML\n\nCaused by:\n"
     "    Error while parsing table header: expected ']', saw '\\n' (line 1, column 11)\n"),
    ("no workspace", b'[package]\nname = "p"\n', "Error: missing [workspace] table in Cargo.toml\n"),
    ("workspace not a table", b"workspace = 3\n", "Error: missing [workspace] table in Cargo.toml\n"),
    ("members a string", b'[workspace]\nmembers = "x"\n', "Error: [workspace].members must be an array\n"),
    ("not UTF-8", b"[workspace]\nmembers = [\"\xff\"]\n",
     "Error: failed to read {m}\n\nCaused by:\n    stream did not contain valid UTF-8\n"),
    ("a pipe", lay_out_fifo, "Error: failed to read {m}\n\nCaused by:\n    not a regular file\n"),
    ("missing", None, "Error: failed to read {m}\n\nCaused by:\n    No such file or directory (os error 2)\n"),
]


@pytest.mark.parametrize("what,manifest,error", UNUSABLE_MANIFESTS, ids=[c[0] for c in UNUSABLE_MANIFESTS])
def test_new_crate_writes_the_crate_then_fails_on_an_unusable_manifest(tmp_path, what, manifest, error):
    m = tmp_path / "Cargo.toml"
    if isinstance(manifest, bytes):
        m.write_bytes(manifest)
    elif manifest is not None:
        manifest(m)
    r = new_crate("myCorvel", "x", "-p", str(tmp_path))
    assert (r.status, r.out) == (1, status("info", "Adding crate 'x' to corvel 'myCorvel'"))
    assert r.err == error.format(m=m)
    # The crate's files stay; the manifest is as it was.
    assert (tmp_path / "crates/x/Cargo.toml").read_text() == CRATE_MANIFEST
    assert (tmp_path / "crates/x/src/lib.rs").read_text() == LIB_RS.format(
        crate="x", corvel="myCorvel", allowance="", module="mycorvel_core")
    if isinstance(manifest, bytes):
        assert m.read_bytes() == manifest
    assert sorted(p.name for p in tmp_path.iterdir()) == (["crates"] if manifest is None else ["Cargo.toml", "crates"])


def snapshot(root):
    """Every path under `root` with its bytes (None for a directory)."""
    return {str(p.relative_to(root)): None if p.is_dir() else p.read_bytes() for p in sorted(root.rglob("*"))}


def test_a_manifest_that_cannot_be_replaced_stays_whole_and_the_crate_stays(tmp_path):
    ws = tmp_path / "ws"
    (ws / "crates" / "keep").mkdir(parents=True)
    (ws / "crates" / "keep" / "lib.rs").write_text("// mine\n")
    manifest = "# " + "padding " * 1024 + '\n[workspace]\nmembers = ["crates/keep"]\n'
    (ws / "Cargo.toml").write_text(manifest)
    r = run_with_file_size_limit(4096, "scaffold", "new-crate", "myCorvel", "x", "-p", str(ws), cwd=tmp_path)
    assert r.status == 1
    assert r.err == f"Error: failed to write {ws / 'Cargo.toml'}\n\nCaused by:\n    {TOO_LARGE}\n"
    assert (ws / "Cargo.toml").read_text() == manifest
    assert sorted(snapshot(ws)) == ["Cargo.toml", "crates", "crates/keep", "crates/keep/lib.rs", "crates/x",
                                    "crates/x/Cargo.toml", "crates/x/src", "crates/x/src/lib.rs"]
    assert (ws / "crates/x/Cargo.toml").read_text() == CRATE_MANIFEST


# (command, what stands in the way, under the output folder, the whole of standard output): a failed write is
# reported as the bare file-system error.
WRITE_FAILURES = [
    (["scaffold", "new-crate", "myCorvel", "x", "-p", "."], ("file", "crates/x"), "Not a directory (os error 20)",
     status("info", "Adding crate 'x' to corvel 'myCorvel'")),
    (["scaffold", "new-crate", "myCorvel", "x", "-p", "."], ("dir", "crates/x/Cargo.toml"),
     "Is a directory (os error 21)", status("info", "Adding crate 'x' to corvel 'myCorvel'")),
    (["scaffold", "systemd", "myCorvel", "-o", "."], ("dir", "mycorvel-gate.service"), "Is a directory (os error 21)",
     ""),
    (["scaffold", "transport-kit", "myCorvel", "-o", "."], ("dir", "transport.rs"), "Is a directory (os error 21)",
     status("info", "Generating transport kit for: myCorvel")),
]


@pytest.mark.parametrize("args,obstacle,error,out", WRITE_FAILURES,
                         ids=[f"{c[0][1]} {c[1][0]} at {c[1][1]}" for c in WRITE_FAILURES])
def test_a_write_that_fails_is_the_bare_file_system_error(tmp_path, args, obstacle, error, out):
    kind, path = obstacle
    manifest = b'[workspace]\nmembers = []\n'
    (tmp_path / "Cargo.toml").write_bytes(manifest)
    (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
    if kind == "file":
        (tmp_path / path).write_text("x")
    else:
        (tmp_path / path).mkdir()
    r = run_tamsel(*args, cwd=tmp_path)
    assert (r.status, r.out, r.err) == (1, out, f"Error: {error}\n")
    assert (tmp_path / "Cargo.toml").read_bytes() == manifest


def test_new_crate_in_a_missing_workspace_writes_nothing(tmp_path):
    r = new_crate("myCorvel", "x", "-p", str(tmp_path / "missing"))
    assert (r.status, r.err) == (1, f"Error: Corvel directory not found: {tmp_path / 'missing'}\n")
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("corvel,crate,what,rule", [
    ("myCorvel", "../x", "crate", "lower"),
    ("myCorvel", "a b", "crate", "lower"),
    ("myCorvel", "", "crate", "lower"),
    ("myCorvel", "MyStorage", "crate", "lower"),
    ("myCorvel", "store-", "crate", "lower"),
    ("../up", "x", "corvel", "any"),
])
def test_new_crate_refuses_names_that_cannot_be_packages(tmp_path, corvel, crate, what, rule):
    r = new_crate(corvel, crate, "-p", str(tmp_path))
    assert (r.status, r.out) == (1, "")
    start = ("a lower-case ASCII letter, hold only lower-case ASCII" if rule == "lower"
             else "an ASCII letter, hold only ASCII")
    shown = corvel if what == "corvel" else crate
    assert r.err.startswith(f'Error: Invalid {what} name "{shown}": a name must start with {start} letters, digits')
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("crate", ["mycorvel-core", "mycorvel-server"])
def test_new_crate_refuses_the_corvels_own_crates(tmp_path, crate):
    ws = fresh_workspace(tmp_path)
    before = {p: p.read_bytes() for p in ws.rglob("*") if p.is_file()}
    r = new_crate("myCorvel", crate, "-p", str(ws))
    assert (r.status, r.out) == (1, "")
    assert r.err == f'Error: Invalid crate name "{crate}": it names one of the corvel\'s own crates\n'
    assert {p: p.read_bytes() for p in ws.rglob("*") if p.is_file()} == before


def test_new_crate_keeps_a_byte_order_mark_and_edits_in_place(tmp_path):
    (tmp_path / "Cargo.toml").write_bytes(b'\xef\xbb\xbf# kept\n[workspace]\nmembers = ["crates/a"]\n')
    r = new_crate("myCorvel", "x", "-p", str(tmp_path))
    assert (r.status, r.err) == (0, "") and "warn" not in r.out.lower()
    assert (tmp_path / "Cargo.toml").read_bytes() == (b'\xef\xbb\xbf# kept\n[workspace]\n'
                                                      b'members = ["crates/a", "crates/x"]\n')


def test_a_pipe_where_the_kit_goes_fails_instead_of_hanging(tmp_path):
    # A pipe without a reader would block the open for ever.
    out = tmp_path / "kit"
    out.mkdir()
    os.mkfifo(out / "transport.rs")
    r = run_tamsel("scaffold", "transport-kit", "myCorvel", "-o", str(out))
    assert (r.status, r.err) == (1, "Error: No such device or address (os error 6)\n")


# --- systemd -----------------------------------------------------------------------------------------------

def unit_lines(path):
    text = path.read_text()
    assert text.endswith("\n") and not text.endswith("\n\n")
    return text.split("\n")


def test_systemd_default_unit_and_install_lines(tmp_path):
    r = run_tamsel("scaffold", "systemd", "myCorvel", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == (status("ok", "Generated: ./mycorvel-gate.service") + status("info", "Install:")
                     + "  sudo cp mycorvel-gate.service /etc/systemd/system/\n  sudo systemctl daemon-reload\n"
                     "  sudo systemctl enable --now mycorvel-gate.service\n")
    lines = unit_lines(tmp_path / "mycorvel-gate.service")
    assert lines[0] == "" and lines[2] == "# myCorvel \u2014 gate deployment"
    assert lines[7] == "#   systemctl enable --now mycorvel-gate"
    assert lines[10] == "Description=myCorvel (gate)"
    assert lines[19] == "ExecStart=/opt/gate/mycorvel"
    assert lines[21] == ("Environment='TRANSPORT_ENDPOINT="
                         '{"transport":"uds","path":"/run/hearthos/mycorvel.sock"}\'')
    assert lines[22:25] == ["Environment=MYCORVEL_LOG_LEVEL=info", "Environment=MYCORVEL_ROLE=gate",
                            "EnvironmentFile=-/opt/gate/mycorvel.env"]
    # The server sizes its connection cap by the descriptor limit; systemd's default soft limit is 1024.
    assert lines[34:39] == ["RuntimeDirectory=hearthos", "RuntimeDirectoryPreserve=yes", "LimitNOFILE=65536",
                            "ReadWritePaths=/run/hearthos", "ReadOnlyPaths=/opt/gate"]


def test_systemd_role_keeps_its_case_and_output_is_created(tmp_path):
    out = tmp_path / "deep/er"
    r = run_tamsel("scaffold", "systemd", "MyCorvel", "--role", "Membrane", "-o", str(out))
    assert (r.status, r.err) == (0, "")
    lines = unit_lines(out / "mycorvel-Membrane.service")
    assert lines[19] == "ExecStart=/opt/Membrane/mycorvel" and lines[2] == "# MyCorvel \u2014 Membrane deployment"


def test_systemd_variable_names_of_a_hyphenated_corvel_use_underscores(tmp_path):
    r = run_tamsel("scaffold", "systemd", "my-corvel", cwd=tmp_path)
    assert r.status == 0
    lines = unit_lines(tmp_path / "my-corvel-gate.service")
    assert lines[22:24] == ["Environment=MY_CORVEL_LOG_LEVEL=info", "Environment=MY_CORVEL_ROLE=gate"]


def test_systemd_output_that_is_a_file(tmp_path):
    (tmp_path / "f").write_text("x")
    r = run_tamsel("scaffold", "systemd", "myCorvel", "-o", str(tmp_path / "f"))
    assert (r.status, r.out) == (1, "")
    assert r.err == "Error: Failed to create output directory\n\nCaused by:\n    Not a directory (os error 20)\n"


@pytest.mark.parametrize("role", ["", ".", "..", "a/b", "a b", "tab\there", "bell\x07", "nbsp\u00a0x", "a%n", "a$HOME",
                                  'a"b', "a;b", "g\u00e4te", "a@b", "a\\b"])
def test_systemd_refuses_roles_that_cannot_name_units_and_paths(tmp_path, role):
    r = run_tamsel("scaffold", "systemd", "myCorvel", "--role", role, cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err.endswith(": a role must hold only ASCII letters, digits, '.', '-' and '_', and be neither empty nor "
                          "'.' or '..'\n")
    assert r.err.startswith("Error: Invalid role ")
    assert os.listdir(tmp_path) == []


def systemd_settings(root, unit):
    """The unit's settings as systemd itself loads them, one "Name: value" line each."""
    p = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={root}", str(unit)],
                       capture_output=True, text=True, timeout=120, env={**os.environ, "SYSTEMD_LOG_LEVEL": "debug"})
    assert p.returncode == 0, p.stderr[-3000:]
    # At debug level the verifier dumps the unit as it loaded it, after the units it read on the way.
    dump = (p.stdout + p.stderr).split(f"-> Unit {unit.name}:", 1)[1].split("-> Unit ", 1)[0]
    return [line.strip() for line in dump.split("\n")]


def systemd_environment(root, unit):
    """The unit's Environment= assignments as systemd itself parses them."""
    return [line[len("Environment: "):] for line in systemd_settings(root, unit) if line.startswith("Environment: ")]


@pytest.mark.skipif(shutil.which("systemd-analyze") is None or not os.path.isdir("/usr/lib/systemd/system"),
                    reason="systemd is not installed")
def test_systemd_accepts_the_unit_and_hands_the_service_exact_json(tmp_path):
    root = tmp_path / "root"
    shutil.copytree("/usr/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True)
    (root / "opt/gate").mkdir(parents=True)
    shutil.copy("/bin/true", root / "opt/gate/mycorvel")
    units = root / "etc/systemd/system"
    assert run_tamsel("scaffold", "systemd", "myCorvel", "-o", str(units)).status == 0
    unit = units / "mycorvel-gate.service"
    assert {"LimitNOFILE: 65536", "LimitNOFILESoft: 65536"} <= set(systemd_settings(root, unit))
    env = systemd_environment(root, unit)
    assert env[1:] == ["MYCORVEL_LOG_LEVEL=info", "MYCORVEL_ROLE=gate"]
    assert env[0].startswith("TRANSPORT_ENDPOINT=")
    assert json.loads(env[0].split("=", 1)[1]) == {"transport": "uds", "path": "/run/hearthos/mycorvel.sock"}
    # Written without the outer quotes, systemd drops the inner ones: the JSON would arrive broken.
    text = unit.read_text()
    unit.write_text(text.replace("Environment='TRANSPORT_ENDPOINT=", "Environment=TRANSPORT_ENDPOINT=")
                    .replace('.sock"}\'', '.sock"}'))
    assert systemd_environment(root, unit)[0] == "TRANSPORT_ENDPOINT={transport:uds,path:/run/hearthos/mycorvel.sock}"


# --- transport-kit -----------------------------------------------------------------------------------------

def test_transport_kit_lines_and_file(tmp_path):
    r = run_tamsel("scaffold", "transport-kit", "myCorvel", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == (
        status("info", "Generating transport kit for: myCorvel") + status("ok", "Generated: ./transport.rs")
        + status("info", "Usage:")
        + "  1. Copy transport.rs into your types/core crate src/\n  2. Add `pub mod transport;` to your lib.rs\n"
        "  3. Add to Cargo.toml: serde, serde_json, tokio (net feature)\n"
        "  4. Accept TRANSPORT_ENDPOINT env var in main.rs\n  5. Remove any tamsel-core dependency\n\n"
        + status("info", "Wire format (contract with larkmesh + ecosystem):")
        + '  {"transport":"uds","path":"/run/user/1000/hearthos/mycorvel.sock"}\n'
        '  {"transport":"tcp","host":"127.0.0.1","port":0}  (port 0 = OS-assigned)\n'
        '  {"transport":"mesh_relay","peer_id":"gate","capability":"cap"}\n')
    first = (tmp_path / "transport.rs").read_bytes()
    assert b"mycorvel" in first and b"@@" not in first
    assert run_tamsel("scaffold", "transport-kit", "myCorvel", cwd=tmp_path).status == 0
    assert (tmp_path / "transport.rs").read_bytes() == first


def test_transport_kit_replaces_an_old_file_whole_and_never_writes_through_a_link(tmp_path):
    (tmp_path / "transport.rs").write_text("// the old kit\n")
    r = run_with_file_size_limit(64, "scaffold", "transport-kit", "myCorvel", cwd=tmp_path)
    assert (r.status, r.err) == (1, f"Error: {TOO_LARGE}\n")
    assert os.listdir(tmp_path) == ["transport.rs"]
    assert (tmp_path / "transport.rs").read_text() == "// the old kit\n"

    (tmp_path / "transport.rs").unlink()
    (tmp_path / "shared.rs").write_text("// not ours\n")
    os.symlink("shared.rs", tmp_path / "transport.rs")
    assert run_tamsel("scaffold", "transport-kit", "myCorvel", cwd=tmp_path).status == 0
    assert (tmp_path / "shared.rs").read_text() == "// not ours\n"
    assert not (tmp_path / "transport.rs").is_symlink() and b"mycorvel" in (tmp_path / "transport.rs").read_bytes()


def test_transport_kit_output_that_is_a_file(tmp_path):
    (tmp_path / "f").write_text("x")
    r = run_tamsel("scaffold", "transport-kit", "myCorvel", "-o", str(tmp_path / "f"))
    assert (r.status, r.out) == (1, status("info", "Generating transport kit for: myCorvel"))
    assert r.err == "Error: Failed to create output directory\n\nCaused by:\n    Not a directory (os error 20)\n"


# (crate name, the crate already in the workspace it collides with, None for the standard library's, or
# "keyword")
LIBRARY_NAME_CLASHES = [
    ("mycorvel_core", "mycorvel-core"),
    ("mycorvel_server", "mycorvel-server"),
    ("my-storage", "my_storage"),
    ("std", None),
    ("core", None),
    ("alloc", None),
    ("proc_macro", None),
    ("proc-macro", None),
    ("test", None),
    ("self", "keyword"),
    ("async", "keyword"),
    ("gen", "keyword"),
]


@pytest.mark.parametrize("crate,taken", LIBRARY_NAME_CLASHES, ids=[c[0] for c in LIBRARY_NAME_CLASHES])
def test_new_crate_refuses_a_library_name_already_taken(tmp_path, crate, taken):
    ws = tmp_path / "ws"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", "d", "-o", str(ws)).status == 0
    assert new_crate("myCorvel", "my_storage", "-p", str(ws)).status == 0
    before = snapshot(ws)
    r = new_crate("myCorvel", crate, "-p", str(ws))
    library = crate.replace("-", "_")
    why = ("it is the name of a crate of Rust's standard library" if taken is None
           else f"{library} is a Rust keyword" if taken == "keyword"
           else f'its library name {library} is that of crate "{taken}" in this workspace')
    assert (r.status, r.err) == (1, f'Error: Invalid crate name "{crate}": {why}\n')
    assert snapshot(ws) == before


def test_concurrent_new_crate_runs_take_turns(tmp_path):
    ws = tmp_path / "ws"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", "d", "-o", str(ws)).status == 0
    runs = [subprocess.Popen([TAMSEL, "scaffold", "new-crate", "myCorvel", f"s{i}", "-p", str(ws)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(8)]
    for p in runs:
        out, err = p.communicate(timeout=60)
        assert (p.returncode, err) == (0, b""), out
    members = tomllib.loads((ws / "Cargo.toml").read_text())["workspace"]["members"]
    assert sorted(members) == sorted(["crates/mycorvel-core", "crates/mycorvel-server"]
                                     + [f"crates/s{i}" for i in range(8)])


def test_new_crate_gives_up_on_a_manifest_another_run_holds(tmp_path):
    ws = tmp_path / "ws"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", "d", "-o", str(ws)).status == 0
    before = snapshot(ws)
    held = os.open(ws, os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = new_crate("myCorvel", "late", "-p", str(ws))
    finally:
        os.close(held)
    assert r.status == 1
    assert r.err.startswith(f"Error: could not lock {ws / 'Cargo.toml'} for editing\n"), r.err
    assert snapshot(ws) == before

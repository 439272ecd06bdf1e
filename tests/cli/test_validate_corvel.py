"""`validate corvel` and `validate monobin` on small trees laid out in a temporary directory."""
import os

import pytest

from conftest import run_tamsel, status
from structure_expect import (ALL_FIVE, DIR, DISCOVERY, HEALTH, IDENTITY, LIFECYCLE, SCAFFOLDED, corvel_run,
                              lay_out, monobin_run)

# (id, tree, expected Ok lines of checks 1-5, trait lines, errors, warnings)
CORVEL_CASES = [
    ("scaffolded", SCAFFOLDED, ALL_FIVE, [LIFECYCLE, HEALTH], [], []),
    ("manifest and empty crates", {"Cargo.toml": "", "crates": DIR},
     ["Cargo.toml found", "crates/ directory found"], [], [],
     ["Missing specs/ directory", "Missing README.md", "No *-core crate found"]),
    ("empty directory", {}, [], [], ["Missing Cargo.toml", "Missing crates/ directory"],
     ["Missing specs/ directory", "Missing README.md"]),
    ("-core in the middle of a name counts", {**SCAFFOLDED, "crates/alpha-core/src/lib.rs": None,
                                             "crates/my-core-utils/src/lib.rs": "// CorvelDiscovery\n"},
     ALL_FIVE, [DISCOVERY], [], []),
    ("a crate named core does not", {"Cargo.toml": "", "specs": DIR, "README.md": "", "crates/core/src/lib.rs":
                                      "CorvelHealth"},
     ["Cargo.toml found", "specs/ directory found", "crates/ directory found", "README.md found"], [], [],
     ["No *-core crate found"]),
    ("traits in table order, comments count", {**SCAFFOLDED, "crates/alpha-core/src/lib.rs":
                                               "// CorvelDiscovery CorvelIdentity\n/* CorvelHealth */ CorvelLifecycle"},
     ALL_FIVE, [LIFECYCLE, HEALTH, IDENTITY, DISCOVERY], [], []),
    ("trait names are case-sensitive", {**SCAFFOLDED, "crates/alpha-core/src/lib.rs": "corvelhealth CORVELLIFECYCLE"},
     ALL_FIVE, [], [], []),
    ("a core crate without lib.rs has no trait lines", {**SCAFFOLDED, "crates/alpha-core/src/lib.rs": None,
                                                       "crates/alpha-core/src/main.rs": "CorvelHealth"},
     ALL_FIVE, [], [], []),
    ("plain files count as present", {"Cargo.toml": "", "specs": "", "README.md": DIR, "crates/x-core": "a file"},
     ALL_FIVE, [], [], []),
    ("dangling links are missing", {"Cargo.toml": ("link", "nowhere"), "specs": ("link", "nowhere"), "crates": DIR,
                                    "README.md": ("link", "nowhere")},
     ["crates/ directory found"], [], ["Missing Cargo.toml"],
     ["Missing specs/ directory", "Missing README.md", "No *-core crate found"]),
    ("linked directories are followed", {"real/a-core/src/lib.rs": "CorvelIdentity", "Cargo.toml": "", "specs": DIR,
                                         "README.md": "", "crates": ("link", "real")},
     ALL_FIVE, [IDENTITY], [], []),
]


def drop_none(tree):
    return {k: v for k, v in tree.items() if v is not None}


@pytest.mark.parametrize("case", CORVEL_CASES, ids=[c[0] for c in CORVEL_CASES])
def test_validate_corvel(tmp_path, case):
    _, tree, checks, traits, errors, warnings = case
    lay_out(tmp_path / "c", drop_none(tree))
    (tmp_path / "c").mkdir(exist_ok=True)
    r = run_tamsel("validate", "corvel", "c", cwd=tmp_path)
    assert (r.out, r.err, r.status) == corvel_run("c", checks, traits, errors, warnings)


def test_every_core_crate_is_scanned_in_listing_order(tmp_path):
    lay_out(tmp_path, {"Cargo.toml": "", "specs": DIR, "README.md": "",
                       "crates/a-core/src/lib.rs": "CorvelHealth",
                       "crates/b-core/src/lib.rs": "CorvelLifecycle CorvelDiscovery",
                       "crates/c-core/src/lib.rs": "CorvelIdentity",
                       "crates/d-server": DIR})
    per_crate = {"a-core": [HEALTH], "b-core": [LIFECYCLE, DISCOVERY], "c-core": [IDENTITY], "d-server": []}
    # The directory's own order, as the system lists it.
    traits = [t for name in os.listdir(tmp_path / "crates") for t in per_crate[name]]
    r = run_tamsel("validate", "corvel", str(tmp_path))
    assert (r.out, r.err, r.status) == corvel_run(str(tmp_path), ALL_FIVE, traits)


def test_path_that_is_not_utf8_is_shown_lossily(tmp_path):
    name = b"c\xff"
    os.mkdir(os.path.join(bytes(tmp_path), name))
    r = run_tamsel("validate", "corvel", name.decode("utf-8", "surrogateescape"), cwd=tmp_path)
    assert r.status == 1
    assert r.out.startswith(status("info", "Validating corvel at: c\ufffd") + "\n")


HEAD = status("info", "Validating corvel at: c") + "\n"

# (id, tree, stdout before the error, error report) -- the command stops without a summary.
FAILURE_CASES = [
    ("crates is a plain file", {"Cargo.toml": "", "crates": "not a dir"},
     HEAD + status("ok", "Cargo.toml found") + status("ok", "crates/ directory found"),
     "Error: Not a directory (os error 20)\n"),
    ("lib.rs is not UTF-8", {"Cargo.toml": "", "crates/x-core/src/lib.rs": b"CorvelHealth \xff"},
     HEAD + status("ok", "Cargo.toml found") + status("ok", "crates/ directory found")
     + status("ok", "Core crate found") + status("info", "Checking trait implementations..."),
     "Error: stream did not contain valid UTF-8\n"),
    ("lib.rs is a directory", {"Cargo.toml": "", "crates/x-core/src/lib.rs": DIR},
     HEAD + status("ok", "Cargo.toml found") + status("ok", "crates/ directory found")
     + status("ok", "Core crate found") + status("info", "Checking trait implementations..."),
     "Error: Is a directory (os error 21)\n"),
    # Opens fine but fails to read, even for root: tamsel's own memory at address 0.
    ("lib.rs fails to read", {"Cargo.toml": "", "crates/x-core/src/lib.rs": ("link", "/proc/self/mem")},
     HEAD + status("ok", "Cargo.toml found") + status("ok", "crates/ directory found")
     + status("ok", "Core crate found") + status("info", "Checking trait implementations..."),
     "Error: Input/output error (os error 5)\n"),
]


@pytest.mark.parametrize("case", FAILURE_CASES, ids=[c[0] for c in FAILURE_CASES])
def test_file_system_failures_end_the_command(tmp_path, case):
    _, tree, out, err = case
    lay_out(tmp_path / "c", tree)
    r = run_tamsel("validate", "corvel", "c", cwd=tmp_path)
    assert (r.out, r.err, r.status) == (out, err, 1)


@pytest.mark.skipif(os.geteuid() == 0, reason="root can list a directory without read permission")
def test_unreadable_crates_directory(tmp_path):
    lay_out(tmp_path / "c", {"Cargo.toml": "", "crates/x-core": DIR})
    (tmp_path / "c" / "crates").chmod(0)
    try:
        r = run_tamsel("validate", "corvel", "c", cwd=tmp_path)
    finally:
        (tmp_path / "c" / "crates").chmod(0o755)
    assert r.status == 1
    assert r.err == "Error: Permission denied (os error 13)\n"


# --- validate monobin -------------------------------------------------------------------------------------------

BIN = '[[bin]]\nname = "alpha"\npath = "src/main.rs"\n'

# (id, Cargo.toml, Ok lines, errors, warnings)
MONOBIN_CASES = [
    ("one [[bin]]", "[package]\nname = \"alpha\"\n\n" + BIN, ["Single binary defined"], [], []),
    ("no [[bin]]", "[workspace]\nmembers = [\"crates/*\"]\n", [], [], ["No [[bin]] section found"]),
    ("two [[bin]]", BIN + "\n" + BIN, [], ["Multiple binaries defined (should be one MonoBin)"], []),
    ("[[bin]] in a comment counts", "# [[bin]] comes later\n", ["Single binary defined"], [], []),
    ("overlapping brackets count once", "[[[bin]]]]\n", ["Single binary defined"], [], []),
]


@pytest.mark.parametrize("case", MONOBIN_CASES, ids=[c[0] for c in MONOBIN_CASES])
def test_validate_monobin(tmp_path, case):
    _, manifest, ok, errors, warnings = case
    lay_out(tmp_path / "c", {**SCAFFOLDED, "Cargo.toml": manifest})
    r = run_tamsel("validate", "monobin", "c", cwd=tmp_path)
    structure = corvel_run("c", ALL_FIVE, [LIFECYCLE, HEALTH])
    assert (r.out, r.err, r.status) == monobin_run("c", structure, ok, errors, warnings)


def test_monobin_stops_when_the_structure_check_fails(tmp_path):
    (tmp_path / "c").mkdir()
    r = run_tamsel("validate", "monobin", "c", cwd=tmp_path)
    s_out, s_err, _ = corvel_run("c", [], [], ["Missing Cargo.toml", "Missing crates/ directory"],
                                 ["Missing specs/ directory", "Missing README.md"])
    head = status("info", "Validating MonoBin at: c") + "\n" + status("info", "Running basic corvel validation...")
    assert (r.out, r.err, r.status) == (head + s_out, s_err, 1)
    assert "Checking MonoBin compliance" not in r.out


@pytest.mark.parametrize("manifest,error", [
    (b"[[bin]] \xff", "Error: stream did not contain valid UTF-8\n"),
    (DIR, "Error: Is a directory (os error 21)\n"),
], ids=["not UTF-8", "a directory"])
def test_unreadable_manifest_ends_monobin(tmp_path, manifest, error):
    lay_out(tmp_path / "c", {**SCAFFOLDED, "Cargo.toml": manifest})
    r = run_tamsel("validate", "monobin", "c", cwd=tmp_path)
    s_out, _, _ = corvel_run("c", ALL_FIVE, [LIFECYCLE, HEALTH])
    head = status("info", "Validating MonoBin at: c") + "\n" + status("info", "Running basic corvel validation...")
    assert (r.out, r.err, r.status) == (head + s_out + "\n" + status("info", "Checking MonoBin compliance..."),
                                        error, 1)


def test_bundled_example_passes():
    example = os.path.join(os.path.dirname(__file__), "..", "fixtures", "example", "corvel")
    r = run_tamsel("validate", "corvel", example)
    assert (r.out, r.err, r.status) == corvel_run(example, ALL_FIVE, [LIFECYCLE, HEALTH])

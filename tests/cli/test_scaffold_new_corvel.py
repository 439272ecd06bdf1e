"""scaffold new-corvel: where the workspace goes, what it holds, the closing lines and the failures.

The generated Rust itself is built, linted and run in test_generated_rust.py."""
import datetime
import os

import pytest

from conftest import run_tamsel, status

TREE = [
    "Cargo.toml",
    "crates/{l}-core/Cargo.toml",
    "crates/{l}-core/src/error.rs",
    "crates/{l}-core/src/env_keys.rs",
    "crates/{l}-core/src/lifecycle.rs",
    "crates/{l}-core/src/health.rs",
    "crates/{l}-core/src/lib.rs",
    "crates/{l}-server/Cargo.toml",
    "crates/{l}-server/src/main.rs",
    "crates/{l}-server/src/server.rs",
    "crates/{l}-server/src/dispatch.rs",
    "crates/{l}-server/src/method_gate.rs",
    "crates/{l}-server/src/announce.rs",
    "deny.toml",
    ".github/workflows/ci.yml",
    ".github/workflows/notify-quaybin.yml",
    ".github/workflows/release.yml",
    "config/capability_registry.toml",
    "specs/{u}_SPECIFICATION.md",
    "README.md",
    "CONVENTIONS.md",
]

MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
          "November", "December"]


def files_under(root):
    found = []
    for d, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(d, n), root) for n in names]
    return sorted(found)


def snapshot(root):
    """Every path under `root`, links as links, with the bytes of files and the targets of links."""
    found = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        found[rel] = os.readlink(p) if p.is_symlink() else None if p.is_dir() else p.read_bytes()
    return found


def closing(name, shown):
    return (status("info", f"Creating new corvel: {name}") + status("ok", f"Created corvel '{name}' at {shown}")
            + status("info", "Next steps:") + f"  cd {shown}\n  cargo build\n  cargo test\n")


def test_default_target_is_a_sibling_named_after_the_corvel(tmp_path):
    (tmp_path / "a").mkdir()
    r = run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", cwd=tmp_path / "a")
    assert (r.status, r.err, r.out) == (0, "", closing("myCorvel", "../myCorvel"))
    assert files_under(tmp_path / "myCorvel") == sorted(p.format(l="mycorvel", u="MYCORVEL") for p in TREE)
    assert os.listdir(tmp_path / "a") == []


@pytest.mark.parametrize("name,lower,upper", [("MyCorvel", "mycorvel", "MYCORVEL"),
                                              ("my-corvel", "my-corvel", "MY-CORVEL"),
                                              ("my_corvel", "my_corvel", "MY_CORVEL")])
def test_output_is_the_workspace_itself(tmp_path, name, lower, upper):
    out = tmp_path / "x"
    r = run_tamsel("scaffold", "new-corvel", name, "Edge relay", "-o", str(out))
    assert (r.status, r.err, r.out) == (0, "", closing(name, str(out)))
    assert files_under(out) == sorted(p.format(l=lower, u=upper) for p in TREE)


def test_stub_date_is_local_with_english_month_names(tmp_path):
    # Twelve hours west of UTC and a German locale: the date is still the local one, in English.
    env = {"TZ": "Etc/GMT+12", "LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}
    before = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=-12))).date()
    r = run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(tmp_path / "w"), env=env)
    after = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=-12))).date()
    assert r.status == 0, r.err
    stub = (tmp_path / "w/specs/MYCORVEL_SPECIFICATION.md").read_text().split("\n")
    allowed = {f"**Date**: {MONTHS[d.month - 1]} {d.day:02}, {d.year}" for d in (before, after)}
    assert stub[3] in allowed and stub[22] == stub[3]


def test_running_twice_rewrites_the_same_bytes_and_keeps_the_users_files(tmp_path):
    ws = tmp_path / "w"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(ws)).status == 0
    first = snapshot(ws)
    (ws / "crates/mycorvel-core/src/mine.rs").write_text("// mine\n")
    (ws / "README.md").write_text("edited\n")
    r = run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(ws))
    assert (r.status, r.err) == (0, "")
    second = snapshot(ws)
    assert second.pop("crates/mycorvel-core/src/mine.rs") == b"// mine\n"
    stub = "specs/MYCORVEL_SPECIFICATION.md"
    assert {k: v for k, v in second.items() if k != stub} == {k: v for k, v in first.items() if k != stub}


def test_target_that_is_a_file_fails_before_writing(tmp_path):
    (tmp_path / "taken").write_text("x")
    r = run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(tmp_path / "taken"))
    assert (r.status, r.out) == (1, status("info", "Creating new corvel: myCorvel"))
    assert r.err == "Error: Failed to create corvel directory\n\nCaused by:\n    Not a directory (os error 20)\n"
    assert files_under(tmp_path) == ["taken"]


def test_failure_midway_keeps_earlier_files_and_prints_no_closing_lines(tmp_path):
    ws = tmp_path / "w"
    # A directory where the stub goes: the writes before it stand, nothing after it is made.
    (ws / "specs/MYCORVEL_SPECIFICATION.md").mkdir(parents=True)
    r = run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(ws))
    assert (r.status, r.out) == (1, status("info", "Creating new corvel: myCorvel"))
    assert r.err == "Error: Is a directory (os error 21)\n"
    assert (ws / "config/capability_registry.toml").is_file()
    assert not (ws / "README.md").exists()


def test_a_crate_folder_that_cannot_be_made_is_the_bare_error(tmp_path):
    ws = tmp_path / "w"
    (ws / "crates").mkdir(parents=True)
    (ws / "crates/mycorvel-core").write_text("in the way\n")
    r = run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(ws))
    assert (r.status, r.out, r.err) == (1, status("info", "Creating new corvel: myCorvel"),
                                        "Error: Not a directory (os error 20)\n")
    assert files_under(ws) == ["Cargo.toml", "crates/mycorvel-core"]


RULE = ("a name must start with an ASCII letter, hold only ASCII letters, digits and single '-' or '_' between them, "
        "and be at most 64 characters long, so that its crates build, link and pass their lints")


@pytest.mark.parametrize("name", ["", "1st", "my corvel", "odd.v2", "../../x", "a/b", "caf\u00e9", "_x", "a-",
                                  "my--corvel", "x" * 65])
def test_names_that_cannot_make_crates_are_refused_before_anything_is_written(tmp_path, name):
    (tmp_path / "a").mkdir()
    r = run_tamsel("scaffold", "new-corvel", name, "Edge relay", cwd=tmp_path / "a")
    assert (r.status, r.out) == (1, "")
    assert r.err == f'Error: Invalid corvel name "{name}": {RULE}\n'

    assert files_under(tmp_path) == [] and os.listdir(tmp_path) == ["a"]


def test_a_name_cargo_reserves_for_its_own_folders_is_refused(tmp_path):
    r = run_tamsel("scaffold", "new-corvel", "Deps", "Edge relay", "-o", str(tmp_path / "w"))
    assert (r.status, r.out) == (1, "")
    assert r.err == ('Error: Invalid corvel name "Deps": cargo reserves \'deps\' and refuses it as the name of the '
                     "server binary\n")
    assert not (tmp_path / "w").exists()


def test_fresh_workspace_passes_validate_corvel(tmp_path):
    ws = tmp_path / "w"
    assert run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(ws)).status == 0
    r = run_tamsel("validate", "corvel", str(ws))
    assert (r.status, r.err) == (0, "")
    assert "\u2717" not in r.out and "\u26a0" not in r.out
    assert r.out.endswith(status("ok", "All checks passed!"))


def link_readme(ws, outside):
    (ws / "README.md").symlink_to(outside / "precious.txt")
    return ws / "README.md"


def link_conventions_dangling(ws, outside):
    (ws / "CONVENTIONS.md").symlink_to(outside / "new.txt")
    return ws / "CONVENTIONS.md"


def link_specs(ws, outside):
    (ws / "specs").symlink_to(outside)
    return ws / "specs"


# (id, lays a link inside the existing tree and returns it): nothing may be written anywhere.
LINKS_IN_THE_TREE = [
    ("a file linked outside", link_readme),
    ("a dangling link", link_conventions_dangling),
    ("a folder linked outside", link_specs),
]


@pytest.mark.parametrize("case", LINKS_IN_THE_TREE, ids=[c[0] for c in LINKS_IN_THE_TREE])
def test_links_inside_an_existing_tree_are_refused_before_anything_is_written(tmp_path, case):
    _, make = case
    outside, ws = tmp_path / "outside", tmp_path / "ws"
    outside.mkdir()
    ws.mkdir()
    (outside / "precious.txt").write_text("precious\n")
    link = make(ws, outside)
    before = snapshot(tmp_path)
    r = run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(ws))
    assert (r.status, r.err) == (1, f"Error: {link} is a symbolic link: refusing to write through it\n")
    assert snapshot(tmp_path) == before


def test_the_output_folder_itself_may_be_a_link(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "ws").symlink_to(tmp_path / "real")
    r = run_tamsel("scaffold", "new-corvel", "myCorvel", "Edge relay", "-o", str(tmp_path / "ws"))
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "real" / "Cargo.toml").is_file()

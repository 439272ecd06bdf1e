"""layout: triple directories, flat binaries, Tier 1 warnings, and the closing lines."""
import os

import pytest

from conftest import run_tamsel, status

TIER1 = ["x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl", "armv7-unknown-linux-musleabihf",
         "aarch64-linux-android"]
DASH = "\u2014"


def make(root, rels):
    """Creates each relative path; a trailing "/" makes a directory."""
    for rel in rels:
        path = os.path.join(root, rel)
        if rel.endswith("/"):
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()


def expected(shown, triples, flat_errors_after, errors, none_found=False):
    """stdout and stderr of a scan that gets past the listing."""
    out = status("info", f"Validating triple-first layout: {shown}") + "\n"
    if triples:
        out += status("ok", f"Found {len(triples)} triple directories: {', '.join(triples)}")
    if none_found:
        out += status("warn", "No binaries or triple directories found")
    for t in TIER1:
        if t not in triples:
            out += status("warn", f"Missing Tier 1 triple: {t}")
    out += "\n"
    all_errors = errors + [f"Flat binary '{n}' {DASH} should be under a triple directory" for n in flat_errors_after]
    if all_errors:
        err = "".join(status("fail", e) for e in all_errors)
        return out, err + f"Error: Layout validation failed with {len(all_errors)} error(s)\n"
    return out + status("ok", "Layout validation passed"), ""


def listed(path, names):
    """`names` in the order the system lists `path`."""
    return [n for n in os.listdir(path) if n in names]


def run_layout(tmp_path, *args):
    return run_tamsel("layout", *args, cwd=tmp_path)


def test_empty_directory_passes_with_warnings(tmp_path):
    make(tmp_path, ["corvels/"])
    r = run_layout(tmp_path)
    assert (r.status, r.out, r.err) == (0, *expected("corvels", [], [], [], none_found=True))


def test_one_triple_directory_with_a_file(tmp_path):
    make(tmp_path, ["corvels/x86_64-unknown-linux-musl/mycorvel"])
    r = run_layout(tmp_path)
    assert (r.status, r.out, r.err) == (0, *expected("corvels", ["x86_64-unknown-linux-musl"], [], []))
    assert "Found 1 triple directories: x86_64-unknown-linux-musl\n" in r.out


def test_all_tier1_and_ignored_entries(tmp_path):
    make(tmp_path, [f"dist/{t}/app" for t in TIER1] + [
        "dist/README.md", "dist/mycorvel.sig", "dist/trailing.", "dist/aarch64-apple-darwin/", "dist/musl-static/x"])
    r = run_layout(tmp_path, "dist")
    triples = listed(tmp_path / "dist", TIER1)
    assert (r.status, r.out, r.err) == (0, *expected("dist", triples, [], []))
    assert "Missing Tier 1" not in r.out


def test_flat_binary_next_to_triples_fails(tmp_path):
    make(tmp_path, ["corvels/x86_64-unknown-linux-musl/a", "corvels/x86_64-pc-windows-msvc/a.exe", "corvels/mycorvel"])
    r = run_layout(tmp_path)
    triples = listed(tmp_path / "corvels", ["x86_64-unknown-linux-musl", "x86_64-pc-windows-msvc"])
    assert (r.status, r.out, r.err) == (1, *expected("corvels", triples, ["mycorvel"], []))


def test_empty_triple_errors_come_before_flat_binaries(tmp_path):
    make(tmp_path, ["corvels/one", "corvels/.hidden", "corvels/aarch64-linux-android/sub/app",
                    "corvels/riscv64gc-unknown-linux-gnu/"])
    r = run_layout(tmp_path)
    d = tmp_path / "corvels"
    triples = listed(d, ["aarch64-linux-android", "riscv64gc-unknown-linux-gnu"])
    flat = listed(d, ["one", ".hidden"])  # a leading dot is not an extension
    empties = [f"Triple directory '{t}' is empty" for t in triples]
    assert (r.status, r.out, r.err) == (1, *expected("corvels", triples, flat, empties))
    assert "with 4 error(s)" in r.err


def test_links_are_followed(tmp_path):
    make(tmp_path, ["store/bin", "store/triple/app", "corvels/"])
    d = tmp_path / "corvels"
    os.symlink(tmp_path / "store" / "triple", d / "x86_64-unknown-linux-musl")
    os.symlink(tmp_path / "store" / "bin", d / "linked-bin")
    os.symlink(tmp_path / "nowhere", d / "dangling")
    # A triple directory holding only a link to a file counts it.
    make(tmp_path, ["corvels/aarch64-unknown-linux-musl/"])
    os.symlink(tmp_path / "store" / "bin", d / "aarch64-unknown-linux-musl" / "app")
    r = run_layout(tmp_path)
    triples = listed(d, ["x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl"])
    assert (r.status, r.out, r.err) == (1, *expected("corvels", triples, ["linked-bin"], []))


@pytest.mark.parametrize("setup,arg,err", [
    (None, "corvels", "Error: Directory not found: corvels\n"),
    ("file", "corvels", "Error: Cannot read directory: corvels\n\nCaused by:\n    Not a directory (os error 20)\n"),
], ids=["missing", "a file"])
def test_directory_failures(tmp_path, setup, arg, err):
    if setup == "file":
        make(tmp_path, ["corvels"])
    r = run_layout(tmp_path, arg)
    assert (r.status, r.out, r.err) == (1, status("info", f"Validating triple-first layout: {arg}"), err)


def test_path_shown_as_given(tmp_path):
    make(tmp_path, ["a/b/"])
    r = run_layout(tmp_path, "./a//b/")
    assert r.out.startswith(status("info", "Validating triple-first layout: ./a//b/"))
    assert r.status == 0


@pytest.mark.skipif(os.geteuid() == 0, reason="root lists directories whatever their mode")
def test_unreadable_triple_directory_is_an_error_not_an_abort(tmp_path):
    make(tmp_path, ["corvels/x86_64-unknown-linux-musl/app"])
    os.chmod(tmp_path / "corvels" / "x86_64-unknown-linux-musl", 0)
    try:
        r = run_layout(tmp_path)
    finally:
        os.chmod(tmp_path / "corvels" / "x86_64-unknown-linux-musl", 0o755)
    assert (r.status, r.out, r.err) == (1, *expected("corvels", ["x86_64-unknown-linux-musl"], [], [
        "Cannot read triple directory 'x86_64-unknown-linux-musl': Permission denied (os error 13)"]))


def test_bundled_example_passes():
    here = os.path.dirname(__file__)
    fixture = os.path.join(here, "..", "fixtures", "example", "corvels")
    r = run_tamsel("layout", fixture)
    triples = listed(fixture, TIER1)
    assert (r.status, r.out, r.err) == (0, *expected(fixture, triples, [], []))
    assert len(triples) == 2

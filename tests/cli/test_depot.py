"""validate depot: which binaries are found, the reference time, and the table and JSON output."""
import json
import os
import time

import pytest

from conftest import run_tamsel, status

TRIPLE = "x86_64-unknown-linux-musl"
HEADER = f"  {'Corvel':20} {'Triple':35} {'Size':>10}  Status\n" + "  " + "-" * 80 + "\n"


def put(root, rel, size=3, age=100.0, ns=None):
    """A file of `size` bytes modified `age` seconds ago (or at `ns` nanoseconds after the epoch)."""
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    if ns is None:
        ns = time.time_ns() - int(age * 1e9)
    os.utime(path, ns=(ns, ns))
    return path


def table(info, rows, closing):
    out = status("info", info) + "\n" + HEADER
    for name, triple, size, state in rows:
        out += f"  {name:<20} {triple:<35} {size:>10}  {state}\n"
    return out + "\n" + closing


def audit(*args, cwd):
    return run_tamsel("validate", "depot", *args, cwd=cwd)


def test_empty_depot(tmp_path):
    (tmp_path / "corvels").mkdir()
    r = audit(cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == table("Depot audit (0 binaries, reference: 48h threshold)", [],
                          status("ok", "All 0 depot binaries are fresh"))
    r = audit("--json", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (0, "[]\n", "")


def test_only_foreign_targets_and_documents(tmp_path):
    put(tmp_path, "corvels/x86_64-pc-windows-msvc/corvel-a.exe")
    put(tmp_path, "corvels/x86_64-pc-windows-msvc/corvel-b")
    put(tmp_path, "corvels/aarch64-apple-darwin/corvel-c")
    put(tmp_path, "corvels/README.md")
    r = audit("--json", cwd=tmp_path)
    assert (r.status, r.out) == (0, "[]\n")


def test_what_counts_as_a_binary(tmp_path):
    d = tmp_path / "corvels"
    for rel in ["alpha", "Zeta", f"{TRIPLE}/alpha", "aarch64-linux-android/beta", "--linux/gamma"]:
        put(d, rel)
    # Ignored: names with a dot anywhere, links, subdirectories of triple directories, non-triple directories.
    for rel in [".hidden", "run.sh", "trailing.", f"{TRIPLE}/.hidden", f"{TRIPLE}/run.sh", f"{TRIPLE}/sub/delta",
                "archive/epsilon", "linux-only/zeta"]:
        put(d, rel)
    os.symlink(d / "alpha", d / "linked")
    os.symlink(d / "alpha", d / TRIPLE / "linked")
    os.symlink(d / TRIPLE, d / "aarch64-unknown-linux-gnu")
    (d / "riscv64gc-unknown-linux-gnu").mkdir()
    os.mkfifo(d / "fifo")
    r = audit("--json", cwd=tmp_path)
    assert r.status == 0, r.err
    got = [(o["corvel"], o["triple"]) for o in json.loads(r.out)]
    # Byte order: upper case before lower case; for equal names "flat" before the triple.
    assert got == [("Zeta", "flat"), ("alpha", "flat"), ("alpha", TRIPLE), ("beta", "aarch64-linux-android"),
                   ("gamma", "--linux")]


def test_table_rows_sizes_and_states(tmp_path):
    d = tmp_path / "corvels"
    put(d, "corvel-a", size=1023, age=3000)
    put(d, f"{TRIPLE}/corvel-a", size=1024, age=7300)
    put(d, "aarch64-unknown-linux-musl/corvel-b", size=1048576, age=3 * 86400 + 100)
    put(d, "corvel-c", size=1536, age=-5000)  # modified in the future
    put(d, "a-very-long-corvel-name-indeed", size=512, age=100)
    put(d, "\u00e9mber", size=1, age=100)  # padded by characters, not bytes
    r = audit("--stale-hours", "1", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == table("Depot audit (6 binaries, reference: 1h threshold)", [
        ("a-very-long-corvel-name-indeed", "flat", "512B", "fresh (1m ago)"),
        ("corvel-a", "flat", "1023B", "fresh (50m ago)"),
        ("corvel-a", TRIPLE, "1.0K", "STALE (2h ago)"),
        ("corvel-b", "aarch64-unknown-linux-musl", "1.0M", "STALE (3d ago)"),
        ("corvel-c", "flat", "1.5K", "fresh (0m ago)"),
        ("\u00e9mber", "flat", "1B", "fresh (1m ago)"),
    ], status("warn", "2/6 depot binaries are stale"))
    assert "  \u00e9mber" + " " * 16 + "flat " in r.out
    # The long name is not cut: it pushes the rest of its row to the right.
    assert "  a-very-long-corvel-name-indeed flat " in r.out


def test_json_members_order_and_layout(tmp_path):
    d = tmp_path / "corvels"
    put(d, "corvel-a", size=2048, age=3000)
    put(d, f"{TRIPLE}/corvel-a", size=7, age=7300)
    put(d, "future", size=0, age=-5000)
    os.makedirs(d / "aarch64-unknown-linux-gnu")
    with open(os.path.join(os.fsencode(d / "aarch64-unknown-linux-gnu"), b"bin\xff"), "wb") as f:
        f.write(b"x")
    before = time.time()
    r = audit("--json", "--stale-hours", "1", cwd=tmp_path)
    after = time.time()
    assert (r.status, r.err) == (0, "")
    doc = json.loads(r.out)
    ages = [o["age_secs"] for o in doc]
    assert 0 <= ages[0] <= 1 + after - before + 60   # the invalid-UTF-8 name was written just now
    assert 3000 <= ages[1] <= 3001 + after - before
    assert 7300 <= ages[2] <= 7301 + after - before
    assert ages[3] == 0
    want = [
        {"age_secs": ages[0], "corvel": "bin\ufffd", "size_bytes": 1, "stale": False,
         "triple": "aarch64-unknown-linux-gnu"},
        {"age_secs": ages[1], "corvel": "corvel-a", "size_bytes": 2048, "stale": False, "triple": "flat"},
        {"age_secs": ages[2], "corvel": "corvel-a", "size_bytes": 7, "stale": True, "triple": TRIPLE},
        {"age_secs": 0, "corvel": "future", "size_bytes": 0, "stale": False, "triple": "flat"},
    ]
    assert r.out == json.dumps(want, indent=2, ensure_ascii=False) + "\n"


def test_threshold_zero_makes_everything_stale(tmp_path):
    put(tmp_path / "corvels", "corvel-a", age=1)
    put(tmp_path / "corvels", "corvel-b", age=90000)
    r = audit("--stale-hours", "0", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == table("Depot audit (2 binaries, reference: 0h threshold)", [
        ("corvel-a", "flat", "3B", "STALE (0m ago)"),
        ("corvel-b", "flat", "3B", "STALE (1d ago)"),
    ], status("warn", "2/2 depot binaries are stale"))


@pytest.mark.parametrize("hours", ["18446744073709551615", "2562047788015215", "5124095576030431"])
def test_threshold_beyond_the_clock_leaves_everything_fresh(tmp_path, hours):
    put(tmp_path / "corvels", "corvel-a", age=1)
    put(tmp_path / "corvels", "corvel-b", age=90000)
    r = audit("--stale-hours", hours, cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == table(f"Depot audit (2 binaries, reference: {hours}h threshold)", [
        ("corvel-a", "flat", "3B", "fresh (0m ago)"),
        ("corvel-b", "flat", "3B", "fresh (1d ago)"),
    ], status("ok", "All 2 depot binaries are fresh"))


def test_source_tree_is_the_reference(tmp_path):
    src_ns = time.time_ns() - 7200 * 10**9
    put(tmp_path, "src/a/b/c/lib.rs", ns=src_ns)
    put(tmp_path, "src/old.rs", ns=src_ns - 10**9)
    put(tmp_path, "corvels/older", ns=src_ns - 1)
    put(tmp_path, "corvels/same", ns=src_ns)      # exactly as old as the reference: fresh
    put(tmp_path, "corvels/newer", ns=src_ns + 1)
    r = audit("--source", "src", "--stale-hours", "0", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == table("Depot audit (3 binaries, reference: source mtime)", [
        ("newer", "flat", "3B", "fresh (2h ago)"),
        ("older", "flat", "3B", "STALE (2h ago)"),
        ("same", "flat", "3B", "fresh (2h ago)"),
    ], status("warn", "1/3 depot binaries are stale"))
    # Far newer sources make even a recent binary stale, whatever the hours.
    put(tmp_path, "src/new.rs", age=-3600)
    r = audit("--source", "src", "--stale-hours", "100000", "--json", cwd=tmp_path)
    assert [o["stale"] for o in json.loads(r.out)] == [True, True, True]


@pytest.mark.parametrize("files", [
    [],
    ["src/target/debug/build.rs"],
    ["src/node_modules/x.js", "src/.git/HEAD"],
    ["src/a/b/c/d/deep.rs"],
], ids=["empty", "only target", "only skipped dirs", "only too deep"])
def test_source_without_visible_files_falls_back_to_the_threshold(tmp_path, files):
    os.makedirs(tmp_path / "src")
    for rel in files:
        put(tmp_path, rel, age=-3600)
    put(tmp_path, "corvels/corvel-a", age=100)
    r = audit("--source", "src", cwd=tmp_path)
    assert r.out.startswith(status("info", "Depot audit (1 binaries, reference: 48h threshold)"))
    assert r.out.endswith(status("ok", "All 1 depot binaries are fresh"))


def test_missing_source_falls_back_to_the_threshold(tmp_path):
    put(tmp_path, "corvels/corvel-a", age=100)
    r = audit("--source", "nowhere", "--stale-hours", "5", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out.startswith(status("info", "Depot audit (1 binaries, reference: 5h threshold)"))


def test_depot_reached_through_a_link(tmp_path):
    put(tmp_path, "real/corvel-a")
    os.symlink(tmp_path / "real", tmp_path / "corvels")
    r = audit("--json", cwd=tmp_path)
    assert [o["corvel"] for o in json.loads(r.out)] == ["corvel-a"]


@pytest.mark.parametrize("make_it,arg,err", [
    (None, "corvels", "Error: Depot directory not found: corvels\n"),
    (None, "gone/", "Error: Depot directory not found: gone/\n"),
    ("file", "corvels", "Error: Cannot read depot: corvels\n\nCaused by:\n    Not a directory (os error 20)\n"),
    ("dangling", "corvels", "Error: Depot directory not found: corvels\n"),
], ids=["missing", "missing with slash", "a file", "dangling link"])
@pytest.mark.parametrize("json_flag", [[], ["--json"]], ids=["text", "json"])
def test_depot_failures(tmp_path, make_it, arg, err, json_flag):
    if make_it == "file":
        put(tmp_path, "corvels")
    elif make_it == "dangling":
        os.symlink(tmp_path / "nowhere", tmp_path / "corvels")
    r = audit(arg, *json_flag, cwd=tmp_path)
    assert (r.status, r.out, r.err) == (1, "", err)


@pytest.mark.skipif(os.geteuid() == 0, reason="root lists directories whatever their mode")
def test_unreadable_triple_directory_and_source_are_skipped(tmp_path):
    put(tmp_path, f"corvels/{TRIPLE}/hidden-away")
    put(tmp_path, "corvels/corvel-a")
    put(tmp_path, "src/sub/new.rs", age=-3600)
    os.chmod(tmp_path / "corvels" / TRIPLE, 0)
    os.chmod(tmp_path / "src" / "sub", 0)
    try:
        r = audit("--source", "src", cwd=tmp_path)
    finally:
        os.chmod(tmp_path / "corvels" / TRIPLE, 0o755)
        os.chmod(tmp_path / "src" / "sub", 0o755)
    assert (r.status, r.err) == (0, "")
    assert r.out.startswith(status("info", "Depot audit (1 binaries, reference: 48h threshold)"))

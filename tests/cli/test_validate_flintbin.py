"""`validate flintbin`: binary mode against the real `file` and `ldd`, project mode against real cargo
and against a stand-in cargo whose answers are fixed."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from cargo_support import find_cargo, rust_missing
from conftest import run_tamsel, status
from structure_expect import ALL_FIVE, DIR, HEALTH, LIFECYCLE, corvel_run, lay_out, monobin_run, summary

BUDGET = 52428800


def ok(text):
    return status("ok", text)


def info(text):
    return status("info", text)


def binary_run(path, size, body, errors=(), warnings=()):
    """Expected (stdout, stderr, status) of binary mode; `body` is everything after the "Size:" line."""
    out = info(f"Validating flintBin binary: {path}") + "\n" + info(f"Size: {size // 1024} KB") + body + "\n"
    s_out, s_err = summary(list(errors), list(warnings))
    return out + s_out, s_err, 1 if errors else 0


def within(size):
    return ok(f"Size within budget ({size // 1024} KB < 50 MB)")


LDD_OK = ok("ldd confirms static binary (no dynamic deps)")
DYNAMIC = "Dynamically linked (flintBin requires static)"
NOT_STRIPPED = "Binary is not stripped (release builds should strip)"
UNDECIDED = "Could not determine linking type from `file` output"
NO_FILE = "`file` command not available"
NO_LDD = "`ldd` not available (cannot verify static linking)"


@pytest.fixture(scope="module")
def binaries(tmp_path_factory):
    """Real binaries: static stripped and unstripped (musl), static-pie and dynamic (glibc)."""
    d = tmp_path_factory.mktemp("bins")
    src = d / "m.c"
    src.write_text("int main(void) { return 0; }\n")
    builds = {
        "static": ["musl-gcc", "-static", "-s", "-O2"],
        "static-unstripped": ["musl-gcc", "-static", "-O2"],
        "static-pie": ["gcc", "-static-pie", "-s", "-O2"],
        "dynamic-unstripped": ["gcc", "-O2"],
    }
    for name, cmd in builds.items():
        subprocess.run([*cmd, "-o", str(d / name), str(src)], check=True)
    return d


def masked(text):
    """ldd lines carry load addresses that change from run to run."""
    return re.sub(r"\(0x[0-9a-f]+\)", "(ADDR)", text)


def ldd_details(path):
    """The error and detail lines the real ldd output should give."""
    lines = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout.splitlines()
    return f"ldd found {len(lines)} dynamic dependencies (flintBin must be static)", \
        "".join(f"    {line}\n" for line in lines[:5])


def path_with(tmp_path, **tools):
    """A directory to serve as the whole PATH: tool name -> real program to link, or a shell script text."""
    d = tmp_path / "bin"
    d.mkdir(exist_ok=True)
    for name, target in tools.items():
        if target.startswith("#!"):
            (d / name).write_text(target)
            (d / name).chmod(0o755)
        else:
            os.symlink(target, d / name)
    return str(d)


def test_static_stripped(binaries):
    p = binaries / "static"
    size = p.stat().st_size
    r = run_tamsel("validate", "flintbin", str(p))
    body = within(size) + ok("Statically linked") + ok("Stripped") + ok("ELF binary detected") + LDD_OK
    assert (r.out, r.err, r.status) == binary_run(p, size, body)


def test_static_unstripped_passes_with_a_warning(binaries):
    p = binaries / "static-unstripped"
    size = p.stat().st_size
    r = run_tamsel("validate", "flintbin", str(p))
    body = within(size) + ok("Statically linked") + ok("ELF binary detected") + LDD_OK
    assert (r.out, r.err, r.status) == binary_run(p, size, body, warnings=[NOT_STRIPPED])


def test_static_pie_matches_neither_linking_phrase(binaries):
    p = binaries / "static-pie"
    assert "static-pie linked" in subprocess.run(["file", str(p)], capture_output=True, text=True).stdout
    size = p.stat().st_size
    r = run_tamsel("validate", "flintbin", str(p))
    body = within(size) + ok("Stripped") + ok("ELF binary detected") + LDD_OK
    assert (r.out, r.err, r.status) == binary_run(p, size, body, warnings=[UNDECIDED])


@pytest.mark.parametrize("which", ["dynamic-unstripped", "/usr/bin/file"])
def test_dynamic_binaries_fail_with_their_ldd_lines(binaries, which):
    p = binaries / which if not which.startswith("/") else Path(which)
    size = p.stat().st_size
    stripped = which.startswith("/")  # Debian strips what it ships
    ldd_error, details = ldd_details(p)
    r = run_tamsel("validate", "flintbin", str(p))
    body = within(size) + (ok("Stripped") if stripped else "") + ok("ELF binary detected") + details
    expected = binary_run(p, size, body, [DYNAMIC, ldd_error], [] if stripped else [NOT_STRIPPED])
    assert (masked(r.out), r.err, r.status) == (masked(expected[0]), expected[1], expected[2])


def test_seven_dependencies_show_five(binaries):
    # /usr/bin/file links five libraries, the vDSO and the loader here; the list is cut at five lines.
    lines = subprocess.run(["ldd", "/usr/bin/file"], capture_output=True, text=True).stdout.splitlines()
    if len(lines) <= 5:
        pytest.skip(f"ldd lists only {len(lines)} lines for /usr/bin/file on this host")
    r = run_tamsel("validate", "flintbin", "/usr/bin/file")
    assert f"  \u2717 ldd found {len(lines)} dynamic dependencies (flintBin must be static)\n" in r.out
    assert len([line for line in r.out.splitlines() if line.startswith("    \t")]) == 5


# (id, PATH tools, expected body after the size line minus the size Ok line, warnings)
TOOL_CASES = [
    ("file missing", {"ldd": "/usr/bin/ldd"}, LDD_OK, [NO_FILE]),
    ("file and ldd missing", {}, "", [NO_FILE, NO_LDD]),
    ("file fails", {"file": "#!/bin/sh\necho 'x: ELF statically linked, stripped'\nexit 1\n", "ldd": "/usr/bin/ldd"},
     LDD_OK, ["`file` command failed"]),
    ("ldd fails without its phrase", {"file": "/usr/bin/file", "ldd": "#!/bin/sh\necho oops >&2\nexit 1\n"},
     ok("Statically linked") + ok("Stripped") + ok("ELF binary detected"), []),
]


@pytest.mark.parametrize("case", TOOL_CASES, ids=[c[0] for c in TOOL_CASES])
def test_missing_or_failing_tools_are_warnings(binaries, tmp_path, case):
    _, tools, body, warnings = case
    p = binaries / "static"
    size = p.stat().st_size
    r = run_tamsel("validate", "flintbin", str(p), env={"PATH": path_with(tmp_path, **tools)})
    assert (r.out, r.err, r.status) == binary_run(p, size, within(size) + body, warnings=warnings)


@pytest.mark.parametrize("size", [BUDGET, BUDGET + 1])
def test_size_budget_is_inclusive(tmp_path, size):
    p = tmp_path / "blob"
    with open(p, "wb") as f:
        f.truncate(size)  # sparse: `file` calls it data, ldd not a dynamic executable
    r = run_tamsel("validate", "flintbin", str(p))
    not_elf = "Not an ELF executable: data"
    if size == BUDGET:
        expected = binary_run(p, size, ok("Size within budget (51200 KB < 50 MB)") + LDD_OK, [not_elf], [UNDECIDED])
    else:
        expected = binary_run(p, size, LDD_OK, ["Binary too large: 51200 KB (budget: 50 MB)", not_elf], [UNDECIDED])
    assert (r.out, r.err, r.status) == expected


def test_names_that_look_like_options_and_links(binaries, tmp_path):
    shutil.copy(binaries / "static", tmp_path / "-x")
    os.symlink(binaries / "static", tmp_path / "link")
    size = (binaries / "static").stat().st_size
    body = within(size) + ok("Statically linked") + ok("Stripped") + ok("ELF binary detected") + LDD_OK
    r = run_tamsel("validate", "flintbin", "--", "-x", cwd=tmp_path)
    assert (r.out, r.err, r.status) == binary_run("-x", size, body)
    # A link is judged by what it points to.
    r = run_tamsel("validate", "flintbin", "link", cwd=tmp_path)
    assert (r.out, r.err, r.status) == binary_run("link", size, body)


def make_empty(d):
    p = d / "empty"
    p.write_bytes(b"")
    return p


def make_script(d):
    p = d / "run.sh"
    p.write_text("#!/bin/sh\necho hi\n")
    p.chmod(0o755)
    return p


def make_text(d):
    p = d / "notes.txt"
    p.write_text("not a program\n")
    return p


# (id, the file, what `file` says of it): none of them is a program, so none passes.
NOT_PROGRAMS = [
    ("empty file", make_empty, "empty"),
    ("/dev/null", lambda d: Path("/dev/null"), "character special (1/3)"),
    ("shell script", make_script, "POSIX shell script, ASCII text executable"),
    ("text file", make_text, "ASCII text"),
]


def test_an_elf_executable_cut_short_fails(binaries, tmp_path):
    whole = (binaries / "static").read_bytes()
    for size in (64, len(whole) // 2, len(whole) - 1):
        p = tmp_path / f"cut-{size}"
        p.write_bytes(whole[:size])
        r = run_tamsel("validate", "flintbin", str(p))
        assert r.status == 1, (size, r.out)
        assert re.search(r"  \u2717 ELF file is cut short: its headers reach byte \d+, the file has %d\n" % size, r.out)


@pytest.mark.parametrize("case", NOT_PROGRAMS, ids=[c[0] for c in NOT_PROGRAMS])
def test_a_file_that_is_not_a_program_fails(tmp_path, case):
    _, make, said = case
    p = make(tmp_path)
    assert subprocess.run(["file", "-b", "-L", str(p)], capture_output=True, text=True).stdout.strip() == said
    r = run_tamsel("validate", "flintbin", str(p))
    assert r.status == 1, r.out
    assert f"  \u2717 Not an ELF executable: {said}\n" in r.out
    assert "ELF binary detected" not in r.out and "Validation passed" not in r.out + r.err


# --- project mode -------------------------------------------------------------------------------------------------

def project_run(path, tree, deny, fmt, clippy, errors):
    """Expected run of project mode on a tree that passes the MonoBin check (see PROJECT)."""
    structure = corvel_run(path, ALL_FIVE, [LIFECYCLE, HEALTH])
    m_out, m_err, _ = monobin_run(path, structure, ["Single binary defined"])
    out = info(f"Validating flintBin project: {path}") + "\n" + m_out + "\n"
    out += info("Checking flintBin compliance (Pure Rust)...") + info("Checking dependency tree for C dependencies...")
    out += tree + info("Checking cargo-deny configuration...") + deny
    out += info("Checking cross-compilation readiness...") + "  (Full check requires building for all targets)\n\n"
    out += info("Checking code formatting...") + fmt + "\n" + info("Checking clippy lints...") + clippy + "\n"
    s_out, s_err = summary(errors, [])
    return out + s_out, m_err + s_err, 1 if errors else 0


DENY = '[bans]\ndeny = [{ name = "ring" }, { name = "openssl-sys" }]\n'
DENY_OK = ok("deny.toml present with ring ban") + ok("deny.toml bans OpenSSL")
NO_C_DEPS = ok("No known C dependencies found")

PROJECT = {
    "Cargo.toml": '[package]\nname = "demo"\nversion = "0.1.0"\nedition = "2021"\n\n'
                  '[[bin]]\nname = "demo"\npath = "src/main.rs"\n\n[workspace]\nmembers = ["crates/demo-core"]\n',
    "crates/demo-core/Cargo.toml": '[package]\nname = "demo-core"\nversion = "0.1.0"\nedition = "2021"\n',
    "crates/demo-core/src/lib.rs": "//! Implements CorvelLifecycle and CorvelHealth.\n\npub fn ready() -> bool {\n"
                                   "    true\n}\n",
    "src/main.rs": 'fn main() {\n    println!("{}", demo_answer());\n}\n\nfn demo_answer() -> i32 {\n    42\n}\n',
    "specs": DIR,
    "README.md": "# demo\n",
    "deny.toml": DENY,
}

# A stand-in cargo: logs its working directory and arguments, then answers per subcommand.
FAKE_CARGO = """#!/bin/sh
echo "$(pwd)|$*" >> "$CARGO_LOG"
case "$1" in
  tree) {tree} ;;
  fmt) {fmt} ;;
  clippy) {clippy} ;;
esac
"""
EIGHT = "".join(f"echo '{kind}: issue {i}' >&2; " for i, kind in enumerate(["error", "warning"] * 4, 1))

# (id, tree answer, fmt answer, clippy answer, deny.toml, expected tree/deny/fmt/clippy lines, errors)
FAKE_CASES = [
    ("all clean", "echo 'demo v0.1.0'", "exit 0", "exit 0", DENY,
     (NO_C_DEPS, DENY_OK, ok("Code is properly formatted"), ok("No clippy warnings")), []),
    ("C dependencies, weak policy, eight clippy lines",
     "echo 'demo v0.1.0'; echo '|-- libsqlite3-sys v0.28'; echo '`-- stringutil v1.0.0'",
     "exit 0", EIGHT + "exit 101", "[bans]\ndeny = [\"ring\"]\n",
     ("", ok("deny.toml present with ring ban"), ok("Code is properly formatted"),
      "".join(f"  {k}: issue {i}\n" for i, k in enumerate(["error", "warning"] * 4, 1) if i <= 5)
      + "  ... and 3 more\n"),
     ["Found C dependency: ring", "Found C dependency: libsqlite", "deny.toml does not ban OpenSSL",
      "Found 8 clippy issue(s)"]),
    ("failed tree is skipped, unformatted code, no deny.toml", "echo 'ring'; exit 1", "exit 1", "exit 0", None,
     ("", "", "", ok("No clippy warnings")),
     ["Missing deny.toml (required for flintBin compliance)", "Code formatting issues found (run cargo fmt)"]),
    ("unreadable deny.toml bans nothing", "exit 0", "exit 0", "exit 0", DIR,
     (NO_C_DEPS, "", ok("Code is properly formatted"), ok("No clippy warnings")),
     ["deny.toml exists but does not ban `ring`", "deny.toml does not ban OpenSSL"]),
    ("cargo gone after tree", '/bin/rm -f "$0"', "exit 0", "exit 0", DENY,
     (NO_C_DEPS, DENY_OK, "  \u26a0 Could not check formatting: No such file or directory (os error 2)\n",
      "  \u26a0 Could not run clippy: No such file or directory (os error 2)\n"), []),
]


@pytest.mark.parametrize("case", FAKE_CASES, ids=[c[0] for c in FAKE_CASES])
def test_project_mode_with_fixed_cargo_answers(tmp_path, case):
    _, tree, fmt, clippy, deny, lines, errors = case
    project = {**PROJECT, "deny.toml": deny} if deny is not None else {k: v for k, v in PROJECT.items()
                                                                          if k != "deny.toml"}
    lay_out(tmp_path / "p", project)
    bin_dir = path_with(tmp_path, cargo=FAKE_CARGO.format(tree=tree, fmt=fmt, clippy=clippy))
    log = tmp_path / "cargo.log"
    r = run_tamsel("validate", "flintbin", "p", cwd=tmp_path, env={"PATH": bin_dir, "CARGO_LOG": str(log)})
    assert (r.out, r.err, r.status) == project_run("p", *lines, errors)
    calls = ["tree", "fmt -- --check", "clippy -- -D warnings"]
    if "/bin/rm" in tree:
        calls = calls[:1]
    assert log.read_text().splitlines() == [f"{tmp_path / 'p'}|{c}" for c in calls]


def test_project_mode_without_cargo_fails(tmp_path):
    lay_out(tmp_path / "p", PROJECT)
    r = run_tamsel("validate", "flintbin", "p", cwd=tmp_path, env={"PATH": path_with(tmp_path)})
    out, err, _ = project_run("p", "", "", "", "", [])
    head = out[:out.index(info("Checking dependency tree for C dependencies...")) + len(
        info("Checking dependency tree for C dependencies..."))]
    assert (r.out, r.err, r.status) == (
        head, "Error: Failed to run cargo tree\n\nCaused by:\n    No such file or directory (os error 2)\n", 1)


def test_missing_path_runs_project_mode_and_fails_the_structure_check(tmp_path):
    r = run_tamsel("validate", "flintbin", "nope", cwd=tmp_path)
    s_out, s_err, _ = corvel_run("nope", [], [], ["Missing Cargo.toml", "Missing crates/ directory"],
                                 ["Missing specs/ directory", "Missing README.md"])
    out = (info("Validating flintBin project: nope") + "\n" + info("Validating MonoBin at: nope") + "\n"
           + info("Running basic corvel validation...") + s_out)
    assert (r.out, r.err, r.status) == (out, s_err, 1)


def test_monobin_failure_is_returned_unchanged(tmp_path):
    lay_out(tmp_path / "p", {**PROJECT, "Cargo.toml": PROJECT["Cargo.toml"] + "\n[[bin]]\nname = \"two\"\n"})
    r = run_tamsel("validate", "flintbin", "p", cwd=tmp_path, env={"PATH": path_with(tmp_path)})
    assert r.status == 1
    assert r.err.endswith("Error: Validation failed with 1 error(s)\n")
    assert "Checking flintBin compliance" not in r.out


# --- project mode against the real cargo -------------------------------------------------------------------------

CLIPPY_FAULTS = """fn answer(flag: bool) -> i32 {
    let n: i32 = 4;
    let m = n.clone();
    if flag == true {
        return m;
    }
    return n;
}

fn two() -> i32 {
    return 2;
}

fn main() {
    let v: Vec<i32> = Vec::new();
    println!("{} {} {}", v.len() == 0, answer(true), two());
}
"""

# (id, files changed from PROJECT (None removes), deny lines, fmt line, clippy: True if clean, errors)
REAL_CASES = [
    ("clean", {}, DENY_OK, ok("Code is properly formatted"), True, []),
    ("without deny.toml", {"deny.toml": None}, "", ok("Code is properly formatted"), True,
     ["Missing deny.toml (required for flintBin compliance)"]),
    ("formatting fault", {"src/main.rs": 'fn main(){println!("{}",demo_answer());}\nfn demo_answer() -> i32 {\n'
                                         '    42\n}\n'},
     DENY_OK, "", True, ["Code formatting issues found (run cargo fmt)"]),
    ("clippy warnings", {"src/main.rs": CLIPPY_FAULTS}, DENY_OK, ok("Code is properly formatted"), False, None),
]


@pytest.fixture(scope="module")
def real_cargo(tmp_path_factory):
    cargo = find_cargo()
    if not cargo:
        rust_missing("cargo is not installed (neither on PATH nor in ~/.cargo/bin)")
    for tool in (["clippy", "--version"], ["fmt", "--version"]):
        if subprocess.run([cargo, *tool], capture_output=True).returncode != 0:
            rust_missing(f"`cargo {tool[0]}` is not installed")
    base = tmp_path_factory.mktemp("proj")
    assert not any(name in str(base) for name in ("ring", "openssl", "libsqlite")), \
        f"the fixture path {base} would itself look like a C dependency in cargo tree output"
    env = {"PATH": f"{os.path.dirname(cargo)}:{os.environ.get('PATH', '')}", "CARGO_NET_OFFLINE": "true",
           "CARGO_TARGET_DIR": str(tmp_path_factory.mktemp("target")), "CARGO_TERM_COLOR": "never"}
    return base, env


@pytest.mark.parametrize("case", REAL_CASES, ids=[c[0] for c in REAL_CASES])
def test_project_mode_with_real_cargo(real_cargo, case):
    base, env = real_cargo
    _, changes, deny, fmt, clippy_clean, errors = case
    # One workspace shared by the cases, so cargo builds the unchanged parts once.
    project = base / "w"
    shutil.rmtree(project, ignore_errors=True)
    lay_out(project, {k: v for k, v in {**PROJECT, **changes}.items() if v is not None})
    r = run_tamsel("validate", "flintbin", "w", cwd=base, env=env)
    if clippy_clean:
        clippy = ok("No clippy warnings")
    else:
        # The real clippy is the oracle for which lines count as issues.
        full_env = {**os.environ, **env}
        again = subprocess.run(["cargo", "clippy", "--", "-D", "warnings"], cwd=project, env=full_env,
                               capture_output=True, text=True)
        issues = [line for line in again.stderr.split("\n") if "warning:" in line or "error:" in line]
        assert len(issues) > 5, again.stderr
        clippy = "".join(f"  {line}\n" for line in issues[:5]) + f"  ... and {len(issues) - 5} more\n"
        errors = [f"Found {len(issues)} clippy issue(s)"]
    assert (r.out, r.err, r.status) == project_run("w", NO_C_DEPS, deny, fmt, clippy, errors)

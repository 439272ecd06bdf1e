"""`validate glyphcipher`: the walk, the patterns, the grade, both output formats and the failures."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import TAMSEL, run_tamsel, status
from structure_expect import lay_out

SERVER = "let b = first[0];\nmatch b { 0xEC => clear(), 0xED => mito(), 0xEE => nuclear() }\ndetect_signal(b);\n"
CLIENT = "send_clear_signal(&mut stream).await?;\n"
SERVER_HITS = ["src/server.rs: clear signal byte constant", "src/server.rs: mito signal byte constant",
               "src/server.rs: nuclear signal byte constant", "src/server.rs: glyphCipher signal detection call"]
CLIENT_HITS = ["src/client.rs: glyphCipher client signal helper"]
UNMARKED = "legacy peek pattern WITHOUT deprecation log (WARN or ERROR required)"
MARKED = "legacy fallback with deprecation log (compliant)"
NO_SIGNAL = "No glyphCipher signal detection (0xEC/0xED/0xEE) in accept loop"
NO_CLIENT = "No client-side glyphCipher signal sending found"
NO_ACCEPT = "No accept loop / first-byte detection pattern found"
FAILURES = {"PARTIAL": "Error: glyphCipher compliance: PARTIAL \u2014 {} issue(s) remain\n",
            "NONE": "Error: glyphCipher compliance: NONE \u2014 no signal detection implemented\n"}


def glyph_run(name, path, level, signal=(), client=(), accept=False, legacy_warns=False, notes=(), issues=()):
    """Expected (stdout, stderr, status) in text mode."""
    out = status("info", f"Validating glyphCipher compliance: {name} ({path})") + "\n"
    out += f"\n  Corvel: {name}  |  Compliance: {level}\n\n"
    err = ""
    for entries, found, missing in [(signal, "Signal detection patterns found:", "No signal detection patterns found"),
                                    (client, "Client signal patterns found:", "No client signal patterns found")]:
        if entries:
            out += status("ok", found) + "".join(f"    {e}\n" for e in entries)
        else:
            err += status("fail", missing)
        out += "\n"
    if accept:
        out += status("ok", "Accept loop / first-byte detection found")
    else:
        err += status("fail", "No accept loop / first-byte detection found")
    if legacy_warns:
        out += status("ok", "Legacy paths have deprecation warnings")
    if notes:
        out += "\n" + status("info", "Notes:") + "".join(f"    {n}\n" for n in notes)
    if issues:
        out += "\n" + "".join(f"    \u2717 {i}\n" for i in issues)
        err += status("fail", "Issues:")
    out += "\n"
    if level == "FULL":
        return out, err, 0
    return out, err + FAILURES[level].format(len(issues)), 1


# (id, files under the corvel c, expected keyword arguments of glyph_run)
CASES = [
    ("server and client signalling, no legacy dispatch: FULL",
     {"src/server.rs": SERVER, "src/client.rs": CLIENT},
     dict(level="FULL", signal=SERVER_HITS, client=CLIENT_HITS, accept=True)),
    ("legacy dispatch without a deprecation log: PARTIAL",
     {"src/server.rs": SERVER, "src/client.rs": CLIENT, "src/legacy.rs": "b'{' => json(),"},
     dict(level="PARTIAL", signal=SERVER_HITS, client=CLIENT_HITS, accept=True,
          issues=[f"src/legacy.rs: {UNMARKED}"])),
    ("legacy dispatch with tracing::warn: FULL",
     {"src/server.rs": SERVER, "src/client.rs": CLIENT, "src/legacy.rs": "b'{' => { tracing::warn!(\"x\") }"},
     dict(level="FULL", signal=SERVER_HITS, client=CLIENT_HITS, accept=True, legacy_warns=True,
          notes=[f"src/legacy.rs: {MARKED}"])),
    ("one legacy file logs, another does not: its issue keeps the grade PARTIAL",
     {"src/server.rs": SERVER, "src/client.rs": CLIENT, "src/a_legacy.rs": "0x7B => rpc(), // DEPRECATED",
      "src/b_legacy.rs": "Protocol::JsonRpc => rpc(),"},
     dict(level="PARTIAL", signal=SERVER_HITS, client=CLIENT_HITS, accept=True, legacy_warns=True,
          notes=[f"src/a_legacy.rs: {MARKED}"], issues=[f"src/b_legacy.rs: {UNMARKED}"])),
    ("a client literal holds a signal byte too; without an accept loop: PARTIAL",
     {"src/client.rs": "stream.write_all(&[0xEC, 0x01]).await?;"},
     dict(level="PARTIAL", signal=["src/client.rs: clear signal byte constant"],
          client=["src/client.rs: clear JSON-RPC signal literal", "src/client.rs: manual signal write"],
          issues=[NO_ACCEPT])),
    ("no patterns at all: NONE",
     {"src/main.rs": "fn main() {}"},
     dict(level="NONE", issues=[NO_SIGNAL, NO_CLIENT, NO_ACCEPT])),
    ("SIGNAL_CLEAR counts for both sides; the files come sorted component by component",
     {"src/a/z.rs": "use glyph::SIGNAL_CLEAR;", "src/a-b.rs": "first_byte glyphCipher"},
     dict(level="FULL", signal=["src/a/z.rs: glyphCipher clear constant import",
                                "src/a-b.rs: glyphCipher reference (camelCase)"],
          client=["src/a/z.rs: signal constant for client prepend"], accept=True)),
    ("tests are skipped: by path, or by a text that begins with #[cfg(test)]",
     {"src/server.rs": SERVER, "src/client.rs": CLIENT, "src/test/a.rs": "b'{' =>", "src/x_tests.rs": "b'{' =>",
      "src/inline.rs": "#[cfg(test)]\nmod t { b'{' => }", "src/late.rs": "fn f() {}\n#[cfg(test)]\n0x7B =>"},
     dict(level="PARTIAL", signal=SERVER_HITS, client=CLIENT_HITS, accept=True,
          issues=[f"src/late.rs: {UNMARKED}"])),
    ("target, archive and hidden entries are never read",
     {"src/server.rs": SERVER, "src/client.rs": CLIENT, "src/target/t.rs": b"b'{' => \xff",
      "src/archive/a.rs": b"\xff", "src/.old/o.rs": b"\xff", "src/.hidden.rs": b"\xff"},
     dict(level="FULL", signal=SERVER_HITS, client=CLIENT_HITS, accept=True)),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_grades(tmp_path, case):
    _, tree, expected = case
    lay_out(tmp_path / "c", tree)
    r = run_tamsel("validate", "glyphcipher", "c", cwd=tmp_path)
    assert (r.out, r.err, r.status) == glyph_run("c", "c", **expected)


def test_client_only_lists_its_issues(tmp_path):
    lay_out(tmp_path / "c", {"src/client.rs": "send_clear_signal(s)"})
    r = run_tamsel("validate", "glyphcipher", "c", cwd=tmp_path)
    assert (r.out, r.err, r.status) == glyph_run("c", "c", "PARTIAL", client=CLIENT_HITS,
                                                 issues=[NO_SIGNAL, NO_ACCEPT])


def test_scan_root_crates_then_src_then_the_corvel(tmp_path):
    lay_out(tmp_path, {"a/crates/x/lib.rs": "detect_signal", "a/src/main.rs": "send_clear_signal",
                       "b/src/main.rs": "detect_signal", "b/other/x.rs": "send_clear_signal",
                       "c/lib/x.rs": "detect_signal"})
    got = {}
    for name in "abc":
        r = run_tamsel("validate", "glyphcipher", "--json", name, cwd=tmp_path)
        got[name] = json.loads(r.out)["signal_detection"] + json.loads(r.out)["client_signals"]
    assert got == {"a": ["crates/x/lib.rs: glyphCipher signal detection call"],
                   "b": ["src/main.rs: glyphCipher signal detection call"],
                   "c": ["lib/x.rs: glyphCipher signal detection call"]}


def test_a_corvel_below_a_tests_directory_is_all_tests(tmp_path):
    lay_out(tmp_path / "tests" / "c", {"src/server.rs": SERVER, "src/client.rs": CLIENT})
    path = str(tmp_path / "tests" / "c")
    r = run_tamsel("validate", "glyphcipher", path)
    assert (r.out, r.err, r.status) == glyph_run("c", path, "NONE", issues=[NO_SIGNAL, NO_CLIENT, NO_ACCEPT])


def test_missing_corvel_and_the_unknown_name(tmp_path):
    r = run_tamsel("validate", "glyphcipher", "missing", cwd=tmp_path)
    assert (r.out, r.err, r.status) == glyph_run("missing", "missing", "NONE", issues=["No Rust source files found"])
    lay_out(tmp_path, {"src/server.rs": SERVER, "src/client.rs": CLIENT})
    r = run_tamsel("validate", "glyphcipher", ".", cwd=tmp_path)
    assert (r.out, r.err, r.status) == glyph_run("unknown", ".", "FULL", signal=SERVER_HITS, client=CLIENT_HITS,
                                                 accept=True)


def test_json(tmp_path):
    lay_out(tmp_path / "c", {"src/server.rs": SERVER, "src/client.rs": CLIENT,
                             "src/l.rs": "Protocol::Binary log::warn"})
    r = run_tamsel("validate", "glyphcipher", "--json", "c", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == json.dumps({"accept_loop_found": True, "client_signals": CLIENT_HITS, "compliance": "FULL",
                                "issues": [], "legacy_warns": True, "notes": [f"src/l.rs: {MARKED}"],
                                "corvel": "c", "signal_detection": SERVER_HITS}, indent=2) + "\n"
    # NONE still prints the document, then fails.
    r = run_tamsel("validate", "glyphcipher", "--json", "missing", cwd=tmp_path)
    assert r.status == 1
    assert json.loads(r.out)["issues"] == ["No Rust source files found"]
    assert r.err == FAILURES["NONE"]


HEADER = status("info", "Validating glyphCipher compliance: c (c)") + "\n"


def test_a_source_that_is_not_utf8_stops_the_audit(tmp_path):
    # Test files are read too: reading comes before the test rule.
    lay_out(tmp_path / "c", {"src/server.rs": SERVER, "src/tests/bad.rs": b"b'{' => \xe9"})
    r = run_tamsel("validate", "glyphcipher", "c", cwd=tmp_path)
    assert (r.out, r.status) == (HEADER, 1)
    assert r.err == "Error: reading c/src/tests/bad.rs\n\nCaused by:\n    stream did not contain valid UTF-8\n"


def test_a_source_that_cannot_be_read_stops_the_audit(tmp_path):
    lay_out(tmp_path / "c", {"src/a.rs": SERVER, "src/b.rs": ("link", "gone.rs")})
    os.mkfifo(tmp_path / "c" / "src" / "c.rs")
    r = run_tamsel("validate", "glyphcipher", "c", cwd=tmp_path)
    assert (r.out, r.status) == (HEADER, 1)
    assert r.err == "Error: reading c/src/b.rs\n\nCaused by:\n    No such file or directory (os error 2)\n"
    os.remove(tmp_path / "c" / "src" / "b.rs")
    r = run_tamsel("validate", "glyphcipher", "c", cwd=tmp_path)
    assert r.err == "Error: reading c/src/c.rs\n\nCaused by:\n    not a regular file\n"


def without_dac_override(*args):
    """The command as a user whom permissions bind: root drops its override for the run."""
    if os.geteuid() != 0:
        return list(args)
    if shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv: permissions cannot be made to bind")
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *args]


def test_a_directory_that_cannot_be_listed_stops_the_audit(tmp_path):
    lay_out(tmp_path / "c", {"src/server.rs": SERVER, "src/locked/x.rs": ""})
    locked = tmp_path / "c" / "src" / "locked"
    locked.chmod(0)
    try:
        p = subprocess.run(without_dac_override(TAMSEL, "validate", "glyphcipher", "c"), cwd=tmp_path,
                           capture_output=True, text=True, timeout=60)
    finally:
        locked.chmod(0o755)
    assert (p.stdout, p.returncode) == (HEADER, 1)
    assert p.stderr == "Error: reading directory c/src/locked\n\nCaused by:\n    Permission denied (os error 13)\n"

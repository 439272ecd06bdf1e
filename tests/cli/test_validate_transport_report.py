"""`validate transport-report`: which corvels are audited, their grades, the two formats and the output file,
checked against an independent count written with plain substring tests."""
import json
import os
import random
import re

import pytest

from conftest import MARKS, run_tamsel, status
from structure_expect import lay_out
from write_faults import NO_SPACE, TOO_LARGE, fill_up, run_with_file_size_limit, small_tmpfs

GENERATED = re.compile(r"Generated: \d{4}-\d\d-\d\d \d\d:\d\d UTC\n")
HEADER = ("| Corvel | Status | Self-bind | Injection | Platform | Dep |\n"
          "|--------|--------|-----------|-----------|----------|-----|\n")
GLYPHS = {"compliant": "\u2713", "warnings": "\u26a0", "non_compliant": "\u2717", "skipped": "\u2014"}


def report(*args, cwd):
    return run_tamsel("validate", "transport-report", "--corvels-dir", *args, cwd=cwd)


def markdown(rows):
    """The report as printed after its Generated line, with the line feed added by printing: rows are
    JSON-like dicts in sorted order."""
    text = "\n" + HEADER
    for a in rows:
        dep = "\u26a0 tc" if a["has_tamsel_dep"] else "\u2014"
        text += (f"| {a['corvel']} | {GLYPHS[a['status']]} | {a['self_bind_count']} | {a['injection_count']} | "
                 f"{a['platform_issues']} | {dep} |\n")
    n = {s: sum(a["status"] == s for a in rows) for s in GLYPHS}
    text += (f"\n**Summary**: {n['compliant']} compliant, {n['warnings']} warnings, {n['non_compliant']} "
             f"non-compliant, {n['skipped']} exempt\n")
    dependent = [a["corvel"] for a in rows if a["has_tamsel_dep"]]
    if dependent:
        text += (f"\n**\u26a0 tamsel-core dependency violation**: {', '.join(dependent)}\n"
                 "Corvels must implement TransportEndpoint locally \u2014 the wire format is the contract.\n")
    return text + "\n"


def split_markdown(out, parent):
    """(report after its Generated line, closing lines) of a Markdown run, checking the parts around them."""
    head = status("info", f"Scanning corvels in: {parent}") + "\n# Transport Compliance Report\n\n"
    assert out.startswith(head)
    m = GENERATED.match(out, len(head))
    assert m, out
    body = out[m.end():]
    cut = body.index(f"\n\n{MARKS['info']} Summary: ")
    return body[:cut + 1], body[cut + 1:]


def closing(compliant, audited, exempt, total):
    return "\n" + status("info", f"Summary: {compliant}/{audited} compliant ({exempt} exempt, {total} total)")


def audit(name, status_, self_bind=0, injection=0, platform=0, dep=False):
    return {"has_tamsel_dep": dep, "injection_count": injection, "platform_issues": platform, "corvel": name,
            "self_bind_count": self_bind, "status": status_}


def test_exempt_missing_manifest_and_a_compliant_corvel(tmp_path):
    lay_out(tmp_path, {"hearthos/Cargo.toml": "", "notes/README.md": "", "demo/Cargo.toml": "",
                       "demo/src/main.rs": 'let e = std::env::var("TRANSPORT_ENDPOINT");\n'})
    rows = [audit("demo", "compliant", injection=1), audit("hearthos", "skipped")]
    r = report(".", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert split_markdown(r.out, ".") == (markdown(rows), closing(1, 1, 1, 2))
    r = report(".", "--json", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert r.out == json.dumps(rows, indent=2, ensure_ascii=False) + "\n"


@pytest.mark.parametrize("exempt, larkmesh", [(None, "skipped"), ("", "compliant"), ("other", "compliant"),
                                              ("LARKMESH", "skipped"), ("x,larkmesh", "skipped")])
def test_exempt_names_ignore_ascii_case(tmp_path, exempt, larkmesh):
    lay_out(tmp_path, {"LarkMesh/Cargo.toml": "", "LarkMesh/src/lib.rs": "TransportEndpoint"})
    args = [".", "--json"] + ([] if exempt is None else ["--exempt", exempt])
    r = report(*args, cwd=tmp_path)
    assert r.status == 0, r.err
    assert [a["status"] for a in json.loads(r.out)] == [larkmesh]


def test_what_counts_against_a_corvel(tmp_path):
    bind = 'TcpListener::bind("0.0.0.0:1")'
    lay_out(tmp_path, {
        # Generated code, scaffolding, migration sources and tests do not count for self-binding.
        "quiet/Cargo.toml": "", "quiet/crates/q/src/lib.rs": "TransportEndpoint",
        "quiet/crates/q/src/templates/server.rs": bind, "quiet/crates/q/src/scaffold/x.rs": bind,
        "quiet/crates/q/src/migrate.rs": bind, "quiet/crates/q/src/inline.rs": f"{bind}\n#[cfg(test)]\nmod t {{}}",
        "quiet/crates/q/tests/it.rs": bind,
        # Hits are (file, pattern) pairs: repeats in one file count once.
        "loud/Cargo.toml": "", "loud/src/main.rs": f"{bind} {bind} --port\nconnect_transport",
        "loud/src/other.rs": "UnixListener::bind",
        # Unix APIs: a bind-mode switch counts as a guard here; test files are left out.
        "unix/Cargo.toml": "", "unix/src/a.rs": "use std::os::unix;", "unix/src/b.rs": "std::os::unix bind_mode",
        "unix/src/c.rs": "tokio::net::UnixStream CORVEL_BIND_MODE", "unix/src/d_test.rs": "std::os::unix",
        "unix/src/e.rs": "tokio::net::UnixListener",
        # Cargo.toml but no sources anywhere: skipped; sources without .rs files: warnings.
        "bare/Cargo.toml": "", "empty/Cargo.toml": "", "empty/src/README.md": "",
    })
    r = report(".", "--json", "--exempt", "", cwd=tmp_path)
    assert r.status == 0, r.err
    assert json.loads(r.out) == [
        audit("bare", "skipped"), audit("empty", "warnings"), audit("loud", "non_compliant", 3, 1),
        audit("quiet", "compliant", 0, 1), audit("unix", "compliant", injection=1, platform=2)]


def test_dependency_on_the_core_crate(tmp_path):
    lay_out(tmp_path, {
        "a/Cargo.toml": "", "a/crates/a-server/Cargo.toml": '[dependencies]\ntamsel-core = "0.4"\n',
        "a/crates/a-server/src/main.rs": "TcpListener::bind",
        "b/Cargo.toml": '[workspace.dependencies]\ntamsel-core = { path = "x" }\n', "b/src/lib.rs": "",
        # Unreadable as text, so it names nothing.
        "c/Cargo.toml": b"tamsel-core = 1 \xff", "c/src/lib.rs": "",
        # Exempt corvels are never asked.
        "Tamsel/Cargo.toml": "tamsel-core", "Tamsel/src/lib.rs": "",
    })
    rows = [audit("Tamsel", "skipped"), audit("a", "non_compliant", self_bind=1, dep=True),
            audit("b", "warnings", dep=True), audit("c", "warnings")]
    r = report(".", cwd=tmp_path)
    assert r.status == 0, r.err
    assert split_markdown(r.out, ".") == (markdown(rows), closing(0, 3, 1, 4))


def test_sorted_by_name_in_byte_order_links_followed(tmp_path):
    for name in ["beta", "Zeta", "alpha", "_x", "\u00e9t\u00e9"]:
        lay_out(tmp_path / "p", {f"{name}/Cargo.toml": "", f"{name}/src/lib.rs": ""})
    os.symlink("alpha", tmp_path / "p" / "linked")
    (tmp_path / "p" / "file").write_text("")
    r = report("p", "--json", cwd=tmp_path)
    assert [a["corvel"] for a in json.loads(r.out)] == ["Zeta", "_x", "alpha", "beta", "linked", "\u00e9t\u00e9"]


def test_empty_parent(tmp_path):
    r = report(".", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert split_markdown(r.out, ".") == (markdown([]), closing(0, 0, 0, 0))
    r = report(".", "--json", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (0, "[]\n", "")


def test_report_written_to_a_file(tmp_path):
    lay_out(tmp_path, {"p/demo/Cargo.toml": "", "p/demo/src/main.rs": "TransportEndpoint"})
    r = report("p", "--json", "-o", "out.json", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "out.json").read_text() + "\n" == r.out

    (tmp_path / "report.md").write_text("old and longer than the new report " * 100)
    r = report("p", "--output", "report.md", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    written = (tmp_path / "report.md").read_text()
    assert r.out.startswith(status("info", "Scanning corvels in: p") + "\n" + written + "\n" +
                            status("ok", "Report written to: report.md") + f"\n{MARKS['info']} Summary: ")


@pytest.mark.parametrize("json_flag", [[], ["--json"]])
def test_report_file_in_a_missing_directory(tmp_path, json_flag):
    (tmp_path / "p").mkdir()
    r = report("p", *json_flag, "-o", "no/such/dir/r.md", cwd=tmp_path)
    assert r.status == 1
    assert r.err == ("Error: Cannot write report to: no/such/dir/r.md\n\nCaused by:\n"
                     "    No such file or directory (os error 2)\n")
    # The report was printed first; nothing was created.
    assert ("[]\n" if json_flag else "# Transport Compliance Report") in r.out
    assert not (tmp_path / "no").exists()


@pytest.mark.parametrize("fault", ["full tmpfs", "file size limit"])
def test_a_failed_write_keeps_the_earlier_report(tmp_path, fault):
    # More than a page of report: it cannot fit in the blocks that truncating the old one would free.
    lay_out(tmp_path, {f"p/corvel{i:02}/{name}": "" for i in range(40) for name in ["Cargo.toml", "src/main.rs"]})
    args = ["validate", "transport-report", "--corvels-dir", "p", "--json", "-o", "out/report.json"]
    old = b'[{"corvel": "earlier"}]\n'
    out = tmp_path / "out"
    if fault == "full tmpfs":
        with small_tmpfs(out):
            (out / "report.json").write_bytes(old)
            fill_up(out)
            r = run_tamsel(*args, cwd=tmp_path)
            left = {name: (out / name).read_bytes() for name in os.listdir(out) if name != "filler"}
        cause = NO_SPACE
    else:
        out.mkdir()
        (out / "report.json").write_bytes(old)
        r = run_with_file_size_limit(64, *args, cwd=tmp_path)
        left = {name: (out / name).read_bytes() for name in os.listdir(out)}
        cause = TOO_LARGE
    assert len(json.loads(r.out)) == 40
    assert (r.status, r.err) == (1, f"Error: Cannot write report to: out/report.json\n\nCaused by:\n    {cause}\n")
    # The earlier report byte for byte, and no temporary file beside it.
    assert left == {"report.json": old}


@pytest.mark.parametrize("json_flag", [[], ["--json"]])
def test_parent_that_cannot_be_listed(tmp_path, json_flag):
    (tmp_path / "file").write_text("")
    for parent, cause in [("missing", "No such file or directory (os error 2)"),
                          ("file", "Not a directory (os error 20)")]:
        r = report(parent, *json_flag, cwd=tmp_path)
        assert r.status == 1
        assert r.out == ("" if json_flag else status("info", f"Scanning corvels in: {parent}") + "\n")
        assert r.err == f"Error: Cannot read corvels directory: {parent}\n\nCaused by:\n    {cause}\n"


def test_default_parent_is_the_directory_above(tmp_path):
    lay_out(tmp_path, {"demo/Cargo.toml": "", "demo/src/lib.rs": "ipc.resolve"})
    r = run_tamsel("validate", "transport-report", "--json", cwd=tmp_path / "demo")
    assert json.loads(r.out) == [audit("demo", "compliant", injection=1)]


# ---------------------------------------------------------------------------------------------------------
# An independent count: the rules written out once more with Python's `in`, over a generated fleet.

SELF_BINDING = ["TcpListener::bind", "UnixListener::bind", '.bind("0.0.0.0', '.bind("127.0.0.1', "--port",
                "--socket"]
INJECTION = ["TransportEndpoint", "connect_transport", "TRANSPORT_ENDPOINT", "CORVEL_BIND_MODE", "ipc.resolve",
             "ipc.register"]
UNIX_API = ["tokio::net::UnixStream", "tokio::net::UnixListener", "std::os::unix"]
GUARDS = ["#[cfg(unix)]", "#[cfg(target_os", "cfg!(unix)", "CORVEL_BIND_MODE", "bind_mode"]
EXEMPT = ["hearthos", "larkmesh", "tamsel"]


def rs_files(root):
    found = []
    for name in sorted(os.listdir(root)):  # the order does not change any count
        p = os.path.join(root, name)
        if os.path.isdir(p):
            found += rs_files(p)
        elif name.rpartition(".")[2] == "rs" and name.rfind(".") > 0:
            found.append(p)
    return found


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return ""


def oracle(parent):
    audits = []
    for name in os.listdir(parent):
        d = os.path.join(parent, name)
        if not os.path.isdir(d) or not os.path.exists(os.path.join(d, "Cargo.toml")):
            continue
        a = audit(name, "skipped")
        crates = os.path.join(d, "crates")
        if os.path.isdir(crates) and any(os.path.exists(os.path.join(crates, c, "src")) for c in os.listdir(crates)):
            root = crates
        elif os.path.exists(os.path.join(d, "src")):
            root = os.path.join(d, "src")
        else:
            root = None
        if name.lower() in EXEMPT or root is None:
            audits.append(a)
            continue
        a["has_tamsel_dep"] = "tamsel-core" in read_text(os.path.join(d, "Cargo.toml")) or (
            os.path.isdir(crates) and any("tamsel-core" in read_text(os.path.join(crates, c, "Cargo.toml"))
                                          for c in os.listdir(crates)))
        for f in rs_files(root):
            text, rel = read_text(f), os.path.relpath(f, d)
            test = "/tests/" in rel or rel.startswith("tests/") or rel.endswith("_test.rs") or "#[cfg(test)]" in text
            if not test and not any(s in rel for s in ["templates/", "scaffold/", "migrate"]):
                a["self_bind_count"] += sum(p in text for p in SELF_BINDING)
            a["injection_count"] += sum(p in text for p in INJECTION)
            if not test and any(p in text for p in UNIX_API) and not any(g in text for g in GUARDS):
                a["platform_issues"] += 1
        a["status"] = ("non_compliant" if a["self_bind_count"] else
                       "warnings" if not a["injection_count"] else "compliant")
        audits.append(a)
    return sorted(audits, key=lambda a: a["corvel"].encode())


def generate_fleet(parent, seed, corvels):
    """Corvels of every kind: exempt names, no manifest, no source root, crates or src layouts; files with
    pattern fragments, near misses, non-UTF-8 bytes and names that are not sources."""
    rnd = random.Random(seed)
    words = (SELF_BINDING + INJECTION + UNIX_API + GUARDS + ["#[cfg(test)]", "#[cfg(tests)]", "TcpListener::", "bind",
             ".bind(\"0.0.0", "--por", "Transport", "std::os::", "cfg!(", "fn main() {}", "\n", " ", "\u00e9"])
    dirs = ["", "net", "tests", "templates", "scaffold", "migrate", ".hidden", "target"]
    for c in range(corvels):
        name = ["hearthOS", "larkmesh", "TAMSEL"][c] if c < 3 else rnd.choice(["corvel", "Corvel", "svc-"]) + str(c)
        d = os.path.join(parent, name)
        os.makedirs(d)
        if c % 17 == 5:
            continue  # no Cargo.toml: not a corvel
        with open(os.path.join(d, "Cargo.toml"), "w") as f:
            f.write("[workspace]\n" + ("tamsel-core = 1\n" if rnd.random() < 0.1 else ""))
        layout = rnd.choice(["crates", "src", "src", "other"])
        for k in range(rnd.randrange(0, 12)):
            crate = f"crates/k{k % 3}"
            base = {"crates": f"{crate}/src", "src": "src", "other": "lib"}[layout]
            sub = os.path.join(d, base, rnd.choice(dirs))
            os.makedirs(sub, exist_ok=True)
            if layout == "crates" and rnd.random() < 0.2:
                with open(os.path.join(d, crate, "Cargo.toml"), "w") as f:
                    f.write("tamsel-core" if rnd.random() < 0.5 else "")
            text = "".join(rnd.choice(words) for _ in range(rnd.randrange(0, 30))).encode()
            if rnd.random() < 0.05:
                text += b"\xff"
            suffix = rnd.choice([".rs", ".rs", ".rs", "_test.rs", ".RS", ".txt"])
            with open(os.path.join(sub, f"f{k}{suffix}"), "wb") as f:
                f.write(text)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_counts_agree_with_an_independent_count(tmp_path, seed):
    generate_fleet(tmp_path, seed, 60)
    r = report(str(tmp_path), "--json", cwd=tmp_path)
    assert r.status == 0, r.err
    assert json.loads(r.out) == oracle(str(tmp_path))

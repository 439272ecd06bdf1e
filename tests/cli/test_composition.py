"""validate composition: manifest discovery, member resolution, and the presence check."""
import os

import pytest

from conftest import run_tamsel, status

TOWER = ["ironfinch", "larkmesh", "mothvane"]
NEST = TOWER + ["burrowvault", "cinderlock", "ashframe", "fernthread"]
DASH = "\u2014"


def make(root, files):
    """Creates each relative path; a trailing "/" makes a directory."""
    for rel, text in files.items():
        path = os.path.join(root, rel)
        if rel.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def expected(arg, present_or_missing):
    """stdout and stderr of a run over (name, present) pairs that gets past manifest loading."""
    out = status("info", f"Validating composition '{arg}' ({len(present_or_missing)} corvels)") + "\n"
    err = ""
    for name, present in present_or_missing:
        if present:
            out += status("ok", name)
        else:
            err += status("fail", f"{name} {DASH} binary not found")
    n_present = sum(1 for _, p in present_or_missing if p)
    out += "\n" + status("info", f"Result: {n_present}/{len(present_or_missing)} corvels present")
    missing = [n for n, p in present_or_missing if not p]
    if missing:
        err += f"Error: Composition incomplete: {len(missing)} missing ({', '.join(missing)})\n"
    else:
        out += status("ok", "Composition is complete")
    return out, err


def bins(names, prefix="corvels/"):
    return {prefix + n: "bin" for n in names}


# (id, files, arguments, argument as printed, (name, present) pairs)
PRESENCE = [
    ("tower complete", bins(TOWER), ["tower"], "tower", [(n, True) for n in TOWER]),
    ("upper-case name", bins(TOWER), ["TOWER"], "TOWER", [(n, True) for n in TOWER]),
    ("list with blanks and empty pieces", bins(["ironfinch"]), ["ironfinch, Larkmesh ,,"],
     "ironfinch, Larkmesh ,,", [("ironfinch", True), ("larkmesh", False)]),
    ("only commas and blanks", {}, [" , ,"], " , ,", []),
    ("unknown name is a one-member list", bins(["ghost"]), ["Ghost"], "Ghost", [("ghost", True)]),
    ("nest missing last two", bins(NEST[:5]), ["nest"], "nest",
     [(n, n in NEST[:5]) for n in NEST]),
    ("corvels directory missing", {"other/": ""}, ["tower"], "tower", [(n, False) for n in TOWER]),
    ("a directory counts as present", {"corvels/ironfinch/": "", **bins(["larkmesh", "mothvane"])}, ["tower"],
     "tower", [(n, True) for n in TOWER]),
    ("triple dir without the flag", bins(TOWER, "corvels/x86_64-unknown-linux-musl/"), ["tower"], "tower",
     [(n, False) for n in TOWER]),
    ("triple dir with the flag", {**bins(["ironfinch"], "corvels/x86_64-unknown-linux-musl/"),
                                  **bins(["larkmesh"], "corvels/any-name/"), **bins(["mothvane"])},
     ["tower", "--triple-first"], "tower", [(n, True) for n in TOWER]),
    ("flag does not search files or deeper", {"corvels/x86_64-unknown-linux-musl/deep/ironfinch": "",
                                             "corvels/larkmesh.d": ""},
     ["ironfinch,larkmesh", "--triple-first"], "ironfinch,larkmesh", [("ironfinch", False), ("larkmesh", False)]),
]


@pytest.mark.parametrize("files,args,shown,pairs", [c[1:] for c in PRESENCE], ids=[c[0] for c in PRESENCE])
def test_presence(tmp_path, files, args, shown, pairs):
    make(tmp_path, files)
    r = run_tamsel("validate", "composition", *args, cwd=tmp_path)
    out, err = expected(shown, pairs)
    assert (r.out, r.err) == (out, err)
    assert r.status == (1 if any(not p for _, p in pairs) else 0)


@pytest.mark.parametrize("flags", [[], ["--triple-first"]])
def test_a_member_holding_nul_is_missing_and_shown_escaped(tmp_path, flags):
    make(tmp_path, {**bins(["ironfinch"]), **bins(["ironfinch"], "corvels/x86_64-unknown-linux-musl/"),
                    "m.toml": '[compositions.pair]\ncorvels = ["ironfinch", "ironfinch\\u0000-missing"]\n'})
    r = run_tamsel("validate", "composition", "pair", "--manifest", "m.toml", *flags, cwd=tmp_path)
    out, err = expected("pair", [("ironfinch", True), ("ironfinch\\u0000-missing", False)])
    assert (r.status, r.out, r.err) == (1, out, err)
    assert "\0" not in r.out + r.err


def test_triple_first_with_explicit_corvels_dir(tmp_path):
    make(tmp_path, bins(["ironfinch"], "dist/aarch64-unknown-linux-musl/"))
    r = run_tamsel("validate", "composition", "ironfinch", "--corvels-dir", str(tmp_path / "dist"),
                   "--triple-first")
    assert (r.status, r.out, r.err) == (0, *expected("ironfinch", [("ironfinch", True)]))


def manifest(name, members):
    return f"[compositions.{name}]\ncorvels = [{', '.join(repr(m).replace(chr(39), chr(34)) for m in members)}]\n"


# Which manifest wins: each defines "pick" with a different single member that is present.
@pytest.mark.parametrize("files,extra,member", [
    ({"corvels/compositions.toml": manifest("pick", ["inside"]),
      "compositions.toml": manifest("pick", ["beside"])}, [], "inside"),
    ({"compositions.toml": manifest("pick", ["beside"])}, [], "beside"),
    ({"corvels/compositions.toml": manifest("pick", ["inside"]),
      "compositions.toml": manifest("pick", ["beside"]),
      "mine.toml": manifest("pick", ["given"])}, ["--manifest", "mine.toml"], "given"),
], ids=["inside wins over beside", "beside", "--manifest wins over both"])
def test_manifest_precedence(tmp_path, files, extra, member):
    make(tmp_path, {**files, **bins(["inside", "beside", "given"])})
    r = run_tamsel("validate", "composition", "pick", *extra, cwd=tmp_path)
    assert (r.status, r.out, r.err) == (0, *expected("pick", [(member, True)]))


def test_discovered_manifest_beside_a_nested_corvels_dir(tmp_path):
    make(tmp_path, {"srv/compositions.toml": manifest("pick", ["one"]), "srv/corvels/one": "",
                    "compositions.toml": manifest("pick", ["other"])})
    for corvels in ["srv/corvels", "srv/corvels/", str(tmp_path / "srv" / "corvels")]:
        r = run_tamsel("validate", "composition", "pick", "--corvels-dir", corvels, cwd=tmp_path)
        assert (r.status, r.out, r.err) == (0, *expected("pick", [("one", True)])), corvels


def test_builtin_manifest_when_none_is_found(tmp_path):
    make(tmp_path, bins(["hearthos", "nutmoth", "lanternvox"]))
    r = run_tamsel("validate", "composition", "meta", cwd=tmp_path)
    wanted = expected("meta", [(n, True) for n in ["hearthos", "nutmoth", "lanternvox"]])
    assert (r.status, r.out, r.err) == (0, *wanted)
    r = run_tamsel("validate", "composition", "Niche-Rainmere", cwd=tmp_path)
    assert r.status == 1
    assert r.out.startswith(status("info", "Validating composition 'Niche-Rainmere' (12 corvels)"))
    assert r.err.endswith("Error: Composition incomplete: 9 missing (ironfinch, larkmesh, emberkiln, quillfish, "
                          "tidewall, burrowvault, cinderlock, ashframe, fernthread)\n")


NOT_TOML = "[compositions.tower\n"
NO_COMPOSITIONS = "[other]\nx = 1\n"
NO_CORVELS = "[compositions.tower]\nmembers = []\n"


# (id, files, extra arguments, message, start of the cause or None to skip it)
BAD_MANIFESTS = [
    ("explicit missing", {"compositions.toml": manifest("tower", ["a"])}, ["--manifest", "nope.toml"],
     "failed to read manifest: nope.toml", "No such file or directory (os error 2)"),
    ("explicit is a directory", {"dir.toml/": ""}, ["--manifest", "dir.toml"],
     "failed to read manifest: dir.toml", "Is a directory (os error 21)"),
    ("explicit not UTF-8", {}, ["--manifest", "latin1.toml"],
     "failed to read manifest: latin1.toml", "stream did not contain valid UTF-8"),
    ("explicit not TOML", {"bad.toml": NOT_TOML, "compositions.toml": manifest("tower", ["a"])},
     ["--manifest", "bad.toml"], "invalid manifest TOML: bad.toml", None),
    ("explicit without compositions", {"bad.toml": NO_COMPOSITIONS}, ["--manifest", "bad.toml"],
     "invalid manifest TOML: bad.toml", "missing field `compositions`"),
    ("explicit without corvels", {"bad.toml": NO_CORVELS}, ["--manifest", "bad.toml"],
     "invalid manifest TOML: bad.toml", "missing field `corvels` in `compositions.tower`"),
    ("inside not TOML", {"corvels/compositions.toml": NOT_TOML}, [],
     "invalid TOML: corvels/compositions.toml", None),
    ("beside without compositions", {"compositions.toml": NO_COMPOSITIONS}, [],
     "invalid TOML: compositions.toml", "missing field `compositions`"),
    ("inside is a directory", {"corvels/compositions.toml/": ""}, [],
     "failed to read corvels/compositions.toml", "Is a directory (os error 21)"),
    # Deep enough to exhaust the TOML parser's stack if it were let through.
    ("keys nested too deep", {"deep.toml": "a" + ".a" * 100000 + " = 1\n"}, ["--manifest", "deep.toml"],
     "invalid manifest TOML: deep.toml", "keys nested more than 256 levels deep (line 1, column 1)"),
    ("table header nested too deep", {"corvels/compositions.toml": "[" + "a." * 100000 + "a]\n"}, [],
     "invalid TOML: corvels/compositions.toml", "keys nested more than 256 levels deep (line 1, column 1)"),
    # A multi-line string closed by four quotes must not hide the deep key behind it.
    ("deep key behind a four-quote string", {"deep.toml": "k = { s = '''q'''', " + "a." * 120000 + "a = 1 }\n"},
     ["--manifest", "deep.toml"], "invalid manifest TOML: deep.toml",
     "keys nested more than 256 levels deep (line 1, column 1)"),
]


@pytest.mark.parametrize("files,extra,message,cause", [c[1:] for c in BAD_MANIFESTS],
                         ids=[c[0] for c in BAD_MANIFESTS])
def test_bad_manifest(tmp_path, files, extra, message, cause):
    make(tmp_path, files)
    (tmp_path / "latin1.toml").write_bytes(b"# caf\xe9\n[compositions]\n")
    r = run_tamsel("validate", "composition", "tower", *extra, cwd=tmp_path)
    assert r.status == 1
    assert r.out == ""
    head = f"Error: {message}\n\nCaused by:\n    "
    assert r.err.startswith(head), r.err
    if cause is not None:
        assert r.err == head + cause + "\n"
    else:
        assert len(r.err) > len(head) + 1


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_discovered_manifest(tmp_path):
    make(tmp_path, {"corvels/compositions.toml": manifest("tower", ["a"])})
    os.chmod(tmp_path / "corvels" / "compositions.toml", 0)
    r = run_tamsel("validate", "composition", "tower", cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err == ("Error: failed to read corvels/compositions.toml\n\nCaused by:\n"
                     "    Permission denied (os error 13)\n")

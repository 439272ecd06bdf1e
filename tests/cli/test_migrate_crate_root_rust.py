"""migrate transport --apply declares its module in main.rs so that the crate still compiles: rustc is the oracle.

A generated table of crate beginnings (byte order mark, shebang, the spellings of `#!`, inner attributes over lines
with a bracket in every kind of token, inner doc comments of both kinds, plain comments, items on the same line):
every one that rustc compiles before `tamsel migrate transport --apply` compiles after it, with a module file beside
main.rs. rustc only checks (`--emit=metadata`): nothing is generated, so a case costs a fraction of a second.
"""
import itertools
import os
import random
import subprocess
from concurrent.futures import ThreadPoolExecutor

from cargo_support import CARGO, require_cargo
from conftest import run_tamsel, status

require_cargo()

# The compiler of the toolchain whose cargo the other Rust tests use.
RUSTC = os.path.join(os.path.dirname(CARGO), "rustc") if CARGO else None
RUSTC_TIMEOUT = 120
# The real module needs serde_json, which a bare rustc does not have; any module that compiles shows the same.
MODULE = "pub fn f() {}\n"
ADDED = status("ok", "Added `mod transport_config;` to main.rs")

# Inner attributes, each valid at a crate root. The brackets inside strings, chars, comments and raw strings
# are there to end a naive bracket count early or never.
ATTRIBUTES = [
    "#![allow(unused)]",
    "#! [allow(dead_code)]",
    "#!\n[allow(unused_imports)]",
    "# ! [allow(unused_mut)]",
    "#/* ] */!/* [ */[allow(unused)]",
    "#!// ]\n[allow(unused)]",
    "#!\u2028[allow(unused)]",
    '#![doc = "a ] string"]',
    '#![doc = "an escaped \\" ] and a \\\\"]',
    '#![doc = "over\nlines ]"]',
    '#![doc = r"]"]',
    '#![doc = r#"a "] "#]',
    '#![doc = r###"]"## "###]',
    "#![doc = concat!(\n    ']',\n    \"x\"\n)]",
    "#![doc = stringify!('a [ 'b ] '\\'' '\"' b']' b'\\'')]",
    '#![cfg_attr(any(), x(b"]", br#"]"#, c"]", cr##"]"#"##))]',
    "#![cfg_attr(any(), x('[', \"[\", r\"[\", b'[', br\"[\", c\"[\"))]",
    "#![cfg_attr(any(), x(\n    // ]\n    /* ] /* [ */ */\n    r#type\n))]",
    "#![allow(\n    unused, // ]\n    reason = \"a ] in a string\"\n)]",
    "#![cfg_attr(any(), x('\\u{5d}', b'\\x5d', 'static, 'r#a, \"a\"suffix))]",
]
INNER_DOCS = [
    "//! Doc ] [\n",
    "/*! Doc [ */",
    "/*! a /* ] */ b */",
    "/*!\n * ] over lines\n */",
]
PLAIN_COMMENTS = [
    "// plain [\n",
    "/* plain [ */",
    "//// not a doc comment [\n",
    "/**/",
    "/***/",
    "/* a\n /* [ */ b */",
]
SHEBANGS = ["", "#!/usr/bin/env run-cargo-script\n", "#!/bin/true ] [\r\n"]
SEPARATORS = ["", " ", "\n", "\n\n", "\r\n", " /* c */ "]
TAILS = [
    "fn main() {}\n",
    " fn main() {\n}\n",
    "fn main() {}",
    "#[allow(unused)]\nfn main() {}\n",
    "/// Entry.\nfn main() {}\n",
    "/** Entry. */ fn main() {}\n",
    "// about main\nfn main() {}\n",
    "use std::io as _; fn main() {}\n",
]
# The three beginnings that once broke the build.
KNOWN = [
    "#![allow(unused)] fn main() {\n}\n",
    "/*! doc */ fn main() {\n}\n",
    "#![doc = concat!(\n    ']',\n    \"x\"\n)]\nfn main() {}\n",
]
CASES_WANTED = 320


def crate_beginnings():
    """The table: the known cases, then every attribute, doc comment and comment once in each position, then a
    seeded draw of combinations."""
    pieces = ATTRIBUTES + INNER_DOCS + PLAIN_COMMENTS
    cases = list(KNOWN)
    for piece, tail in zip(pieces, itertools.cycle(TAILS)):
        cases.append(piece + "\n" + tail)
        cases.append(piece + " " + tail)
    rng = random.Random(21)
    while len(cases) < CASES_WANTED:
        text = rng.choice(["", "\ufeff"]) + rng.choice(SHEBANGS)
        for _ in range(rng.randint(1, 4)):
            text += rng.choice(pieces) + rng.choice(SEPARATORS)
        text += rng.choice(TAILS)
        if text not in cases:
            cases.append(text)
    return cases


def compiles(src):
    # rustc puts its output in place by renaming over it, so the output is a file of the case's own, never a device.
    p = subprocess.run([RUSTC, "--edition", "2024", "--crate-type", "bin", "--emit=metadata", "-o",
                        str(src.parent / "main.rmeta"), "main.rs"], cwd=src, capture_output=True, text=True,
                       timeout=RUSTC_TIMEOUT)
    return p.returncode == 0, p.stderr


def check(case):
    """None when the case did not compile before or compiles after; otherwise what went wrong."""
    number, text, root = case
    corvel = root / f"case{number}"
    src = corvel / "src"
    src.mkdir(parents=True)
    (src / "main.rs").write_bytes(text.encode())
    if not compiles(src)[0]:
        return None, False
    r = run_tamsel("migrate", "transport", str(corvel), "--apply")
    after = (src / "main.rs").read_bytes().decode()
    if r.status != 0 or ADDED not in r.out:
        return f"case {number}: status {r.status}\n{r.out}{r.err}", True
    (src / "transport_config.rs").write_text(MODULE)
    ok, errors = compiles(src)
    return (None if ok else f"case {number}:\n--- before\n{text}\n--- after\n{after}\n--- rustc\n{errors}"), True


def test_every_crate_that_compiles_before_the_migration_compiles_after_it(tmp_path):
    cases = crate_beginnings()
    # rustc per case (inner attributes only work at a crate root), two at a time.
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(check, [(n, text, tmp_path) for n, text in enumerate(cases)]))
    compiled = sum(1 for _, did in results if did)
    failures = [failure for failure, _ in results if failure]
    assert failures == [], f"{len(failures)} of {compiled} cases that compiled before fail after:\n" + "\n".join(
        failures[:10])
    # The table stays a few hundred cases wide: a generator that only made broken crates would prove nothing.
    assert compiled >= 250, f"only {compiled} of {len(cases)} generated crate beginnings compile"

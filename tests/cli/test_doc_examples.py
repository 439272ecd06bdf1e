"""The examples of every manual page, run as a reader would: in order, in an empty folder, each exits 0.

What tamsel can make (a key pair, a corvel workspace) the examples make themselves; what only a build makes is
laid out here first, as stand-ins: flintBins where an example packs them, a tree of corvel binaries where one
checks it.
"""
import glob
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from cargo_support import CARGO, rust_missing
from conftest import TAMSEL
from help_support import BUILD_DIR

MAN_DIR = os.path.join(BUILD_DIR, "docs", "man")
PAGES = sorted(glob.glob(os.path.join(MAN_DIR, "*.1")))
FIXTURES = Path(__file__).resolve().parent.parent / "fixtures" / "example"
# Two triples of the layout, and the members of the composition the examples name.
TRIPLES = ["x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl"]
TOWER = ["ironfinch", "larkmesh", "mothvane"]


def unroff(text):
    """A roff text line as the reader sees it."""
    text = re.sub(r"\\\[u([0-9A-F]{4,6})\]", lambda m: chr(int(m.group(1), 16)), text)
    for escaped, plain in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(ga", "`"), ("\\&", ""),
                           ("\\e", "\\")):
        text = text.replace(escaped, plain)
    return text


def examples(page):
    """The command lines of the page's EXAMPLES, in order, as they are typed after the prompt."""
    with open(page, encoding="utf-8") as f:
        section = f.read().split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    return [unroff(line)[2:] for line in section.split("\n") if line.startswith("$ ")]


def words_after_tamsel(command):
    words = command.split()
    return words[words.index("tamsel") + 1:] if "tamsel" in words else []


def lay_out_build_outputs(commands, work):
    """Stand-in flintBins in every folder an example packs, a binary tree in every folder one checks."""
    for command in commands:
        words = words_after_tamsel(command)
        if "--flintbins" in words:
            flintbins = work / words[words.index("--flintbins") + 1]
            flintbins.mkdir(parents=True, exist_ok=True)
            for stand_in in (FIXTURES / "flintbins").iterdir():
                shutil.copy(stand_in, flintbins)
        # The tree is the first positional of layout and validate depot, or the default corvels/.
        if words[:1] == ["layout"] or words[:2] == ["validate", "depot"]:
            positionals = [w for w in words[1 if words[0] == "layout" else 2:] if not w.startswith("-")]
            tree = work / (positionals[0] if positionals else "corvels")
        elif words[:2] == ["validate", "composition"]:
            tree = work / "corvels"
        else:
            continue
        for triple in TRIPLES:
            (tree / triple).mkdir(parents=True, exist_ok=True)
            for corvel in TOWER:
                (tree / triple / corvel).write_text(f"#!/bin/sh\necho {corvel} {triple}\n")


def reader(tmp_path):
    """An empty working folder, a home of its own, tamsel and the Rust toolchain on PATH: (folder, env)."""
    work, home, bin_dir = tmp_path / "work", tmp_path / "home", tmp_path / "bin"
    for d in (work, home, bin_dir):
        d.mkdir()
    (bin_dir / "tamsel").symlink_to(TAMSEL)
    real_home = Path.home()
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "HEARTHOS_SOCKET_DIR", "XDG_RUNTIME_DIR")}
    path = [str(bin_dir)] + ([os.path.dirname(CARGO)] if CARGO else []) + [env.get("PATH", "/usr/bin:/bin")]
    # rustup's proxies find their toolchains through these, not through the home the examples write into.
    env.update(HOME=str(home), PATH=":".join(path), RUSTUP_HOME=env.get("RUSTUP_HOME", str(real_home / ".rustup")),
               CARGO_HOME=env.get("CARGO_HOME", str(real_home / ".cargo")))
    return work, env


@pytest.mark.parametrize("page", PAGES, ids=os.path.basename)
def test_every_example_of_the_page_runs_in_order_in_an_empty_folder(page, tmp_path):
    commands = examples(page)
    assert commands, page
    if CARGO is None and any(words_after_tamsel(c)[:1] == ["doctor"] for c in commands):
        rust_missing("doctor checks the Rust toolchain, and cargo is not installed")
    work, env = reader(tmp_path)
    lay_out_build_outputs(commands, work)
    failed = []
    for command in commands:
        r = subprocess.run(["bash", "-c", command], cwd=work, env=env, capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            failed.append((command, r.returncode, r.stdout + r.stderr))
    assert failed == []


"""The three source scanners on odd trees: bytes and names that are not UTF-8, empty and very large files,
link cycles, pipes, files gone before they are read, directories that cannot be listed, trees deeper than any
whole path (read by the migration too). None of them may crash or hang; each gives the findings its rules call for."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import TAMSEL
from structure_expect import lay_out

BIG = 30 * 1024 * 1024


def run(*args, cwd, timeout=120):
    p = subprocess.run([TAMSEL, *args], cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


@pytest.fixture
def odd_corvel(tmp_path):
    """c/src with every oddity that the transport rules read as no text or walk past."""
    src = tmp_path / "c" / "src"
    lay_out(tmp_path / "c", {
        "Cargo.toml": "", "src/empty.rs": "", "src/latin1.rs": b"TcpListener::bind caf\xe9",
        "src/loop": ("link", ".."), "src/self": ("link", "."), "src/gone.rs": ("link", "missing.rs"),
        "src/deep/er/back": ("link", "../.."),
    })
    with open(os.path.join(bytes(src), b"caf\xe9.rs"), "w") as f:
        f.write("TRANSPORT_ENDPOINT")
    os.mkfifo(src / "pipe.rs")
    with open(src / "big.rs", "w") as f:
        f.write("--port\n")
        f.write(("// filler line without any pattern in it at all\n" * (BIG // 48 + 1))[:BIG])
        f.write("use std::os::unix;\n")
    return tmp_path


def test_validate_transport(odd_corvel):
    status, out, err = run("validate", "transport", "c", cwd=odd_corvel)
    assert status == 0, err
    hits = {line.strip() for line in out.splitlines() if line.startswith("  src/")}
    assert hits == {"src/big.rs: CLI port flag (transport should be injected) (`--port`)",
                    "src/caf\ufffd.rs: accepts injected endpoint env var",
                    "src/big.rs: Unix-only APIs without #[cfg(unix)] guard"}


def test_validate_transport_report(odd_corvel):
    status, out, err = run("validate", "transport-report", "--corvels-dir", ".", "--json", cwd=odd_corvel)
    assert status == 0, err
    assert json.loads(out) == [{"has_tamsel_dep": False, "injection_count": 1, "platform_issues": 1, "corvel": "c",
                                "self_bind_count": 1, "status": "non_compliant"}]


def test_validate_glyphcipher(odd_corvel):
    # Here a file that cannot be read ends the audit, in sorted order: gone.rs comes before pipe.rs.
    status, out, err = run("validate", "glyphcipher", "c", cwd=odd_corvel)
    assert status == 1
    assert err == "Error: reading c/src/gone.rs\n\nCaused by:\n    No such file or directory (os error 2)\n"
    for name in ["gone.rs", "pipe.rs", "latin1.rs"]:
        os.remove(odd_corvel / "c" / "src" / name)
    status, out, err = run("validate", "glyphcipher", "--json", "c", cwd=odd_corvel)
    assert json.loads(out)["issues"] == ["No glyphCipher signal detection (0xEC/0xED/0xEE) in accept loop",
                                         "No client-side glyphCipher signal sending found",
                                         "No accept loop / first-byte detection pattern found"]


def test_a_directory_that_cannot_be_listed_is_left_out(tmp_path):
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        pytest.skip("running as root without setpriv: permissions cannot be made to bind")
    prefix = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
    lay_out(tmp_path, {"c/Cargo.toml": "", "c/src/lib.rs": "TransportEndpoint",
                       "c/src/locked/x.rs": "TcpListener::bind",
                       "d/Cargo.toml": "", "d/crates/x/src/lib.rs": "TransportEndpoint", "d/src/lib.rs": ""})
    locked = [tmp_path / "c/src/locked", tmp_path / "d/crates"]
    for p in locked:
        p.chmod(0)
    try:
        transport = subprocess.run(prefix + [TAMSEL, "validate", "transport", "c"], cwd=tmp_path, capture_output=True,
                                   text=True, timeout=60)
        report = subprocess.run(prefix + [TAMSEL, "validate", "transport-report", "--corvels-dir", ".", "--json"],
                                cwd=tmp_path, capture_output=True, text=True, timeout=60)
    finally:
        for p in locked:
            p.chmod(0o755)
    assert transport.returncode == 0, transport.stderr
    assert "locked" not in transport.stdout
    assert "No self-binding anti-patterns found in business logic" in transport.stdout
    # d's crates cannot be listed: no source root at all, even with src beside it.
    assert [(a["corvel"], a["status"]) for a in json.loads(report.stdout)] == [("c", "compliant"), ("d", "skipped")]


DEPTH = 1500
DEEP = "ddd/" * DEPTH  # 6,000 bytes: deeper than any path the kernel takes whole (PATH_MAX, 4,096)
# Self-binding for the transport checks and the migration, legacy dispatch without a log for glyphCipher.
BOTTOM = "let l = TcpListener::bind(addr)?;\nmatch b { b'{' => json(), _ => {} }\n"


def descend(top, depth):
    """A handle on the directory `depth` levels of ddd below top, taken one level at a time."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        fd, parent = os.open("ddd", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), fd
        os.close(parent)
    return fd


@pytest.fixture
def deep_chain():
    """make(top, depth, text) puts x.rs holding text (a named pipe for None) at the bottom of a ddd chain under
    top; no whole path reaches it, so the chain is built and removed one level at a time (shutil.rmtree cannot
    take it down)."""
    made = []

    def make(top, depth, text):
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(depth):
            os.mkdir("ddd", dir_fd=fd)
            fd, parent = os.open("ddd", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), fd
            os.close(parent)
        made.append((top, depth))
        if text is None:
            os.mkfifo("x.rs", dir_fd=fd)
            os.close(fd)
            return
        with os.fdopen(os.open("x.rs", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
            f.write(text)
        os.close(fd)

    yield make
    for top, depth in made:
        fd = descend(top, depth)
        os.unlink("x.rs", dir_fd=fd)
        for _ in range(depth):
            fd, child = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), fd
            os.close(child)
            os.rmdir("ddd", dir_fd=fd)
        os.close(fd)


def test_glyphcipher_grades_a_legacy_file_deeper_than_path_max_partial(tmp_path, deep_chain):
    from test_validate_glyphcipher import CLIENT, CLIENT_HITS, SERVER, SERVER_HITS, UNMARKED, glyph_run
    lay_out(tmp_path / "c", {"src/server.rs": SERVER, "src/client.rs": CLIENT})
    deep_chain(tmp_path / "c" / "src", DEPTH, "match b { b'{' => json(), _ => {} }\n")
    p = subprocess.run([TAMSEL, "validate", "glyphcipher", "c"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert (p.stdout, p.stderr, p.returncode) == glyph_run(
        "c", "c", "PARTIAL", signal=SERVER_HITS, client=CLIENT_HITS, accept=True,
        issues=[f"src/{DEEP}x.rs: {UNMARKED}"])


# Each reader of the walk sees the file at the bottom of the chain as it sees it one level down.
DEEP_RUNS = [
    ("validate", "transport", "c"),
    ("validate", "transport-report", "--corvels-dir", ".", "--json"),
    ("validate", "glyphcipher", "--json", "c"),
    ("migrate", "transport", "c"),
]


@pytest.mark.parametrize("args", DEEP_RUNS, ids=[" ".join(a[:2]) for a in DEEP_RUNS])
def test_a_source_deeper_than_path_max_is_read_like_a_shallow_one(tmp_path, deep_chain, args):
    runs = {}
    for depth in (1, DEPTH):
        top = tmp_path / str(depth)
        lay_out(top / "c", {"Cargo.toml": "", "src/lib.rs": "TransportEndpoint\n"})
        deep_chain(top / "c" / "src", depth, BOTTOM)
        runs[depth] = run(*args, cwd=top)
    shallow = runs[1][0], runs[1][1].replace("src/ddd/x.rs", "src/x.rs"), runs[1][2]
    deep = runs[DEPTH][0], runs[DEPTH][1].replace(f"src/{DEEP}x.rs", "src/x.rs"), runs[DEPTH][2]
    assert deep == shallow
    # The shallow run did find the file: self-binding counted, or the legacy issue listed.
    assert "src/x.rs" in shallow[1] or '"self_bind_count": 1' in shallow[1]


LEVELS = 20


@pytest.mark.parametrize("args", DEEP_RUNS, ids=[" ".join(a[:2]) for a in DEEP_RUNS])
def test_a_diamond_of_links_is_walked_once_per_directory(tmp_path, args):
    """src/top leads to d0, and each d_i holds f.rs and two links, a and b, to d_{i+1}: 2^20 paths to the bottom,
    21 directories. Walked once each, under the first path listed, it reads as the same tree with the link
    listed second taken out (a plain chain), and as fast."""
    layout = {"Cargo.toml": "", "src/lib.rs": "TransportEndpoint\n", "src/top": ("link", "../levels/d0")}
    for i in range(LEVELS + 1):
        layout[f"levels/d{i}/f.rs"] = BOTTOM
        if i < LEVELS:
            layout.update({f"levels/d{i}/{name}": ("link", f"../d{i + 1}") for name in "ab"})
    lay_out(tmp_path / "c", layout)
    diamond = run(*args, cwd=tmp_path, timeout=10)
    kept = []
    for i in range(LEVELS):
        level = tmp_path / "c" / "levels" / f"d{i}"
        first, second = [n for n in os.listdir(level) if n in ("a", "b")]
        os.remove(level / second)
        kept.append(first)
    chain = run(*args, cwd=tmp_path)
    assert diamond == chain
    # Every level was read: the bottom file is named, or all 21 files counted.
    assert f"src/top/{'/'.join(kept)}/f.rs" in chain[1] or '"self_bind_count": 21' in chain[1]


@pytest.mark.parametrize("args, context", [(("validate", "glyphcipher", "c"), "reading"),
                                           (("migrate", "transport", "c"), "read")], ids=["glyphcipher", "migrate"])
def test_a_source_deeper_than_path_max_that_cannot_be_read_is_named(tmp_path, deep_chain, args, context):
    lay_out(tmp_path / "c", {"src/lib.rs": "TransportEndpoint\n"})
    deep_chain(tmp_path / "c" / "src", DEPTH, None)
    status, _, err = run(*args, cwd=tmp_path)
    assert (status, err) == (1, f"Error: {context} c/src/{DEEP}x.rs\n\nCaused by:\n    not a regular file\n")

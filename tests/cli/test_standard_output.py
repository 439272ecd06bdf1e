"""Standard output that does not take what is written: a full device, a closed descriptor, a file-size limit, a
non-blocking pipe read slowly, a reader that goes away. Lost output fails the run; a reader that leaves ends it
quietly, after the same clean-up as an interrupt. Shell redirections are bash's own."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import TAMSEL, run_tamsel

REPORT = ("validate", "transport-report", "--corvels-dir", "fleet", "--json")


@pytest.fixture
def fleet(tmp_path):
    """A fleet whose JSON report (about 370 KB) is far more than a pipe holds; returns the report's bytes."""
    for i in range(1400):
        d = tmp_path / "fleet" / f"corvel-{i:04}-{'x' * 120}"
        d.mkdir(parents=True)
        (d / "Cargo.toml").write_bytes(b"")
    r = run_tamsel(*REPORT, cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert len(json.loads(r.out_bytes)) == 1400 and len(r.out_bytes) > 360_000
    return r.out_bytes


def in_bash(script, *args, cwd):
    """Runs tamsel with `args` as "$@" of a bash script, which sets up its standard output."""
    return subprocess.run(["bash", "-c", script, "bash", TAMSEL, *args], cwd=cwd, capture_output=True, timeout=300)


@pytest.mark.parametrize("redirect,cause,kept", [
    ('exec "$@" > /dev/full', "No space left on device (os error 28)", None),
    ('exec "$@" >&-', "Bad file descriptor (os error 9)", None),
    # 64 KiB arrive, then the file-size limit refuses the rest (its signal ignored, so the write fails).
    ("ulimit -f 64; trap '' XFSZ; exec \"$@\" > out.json", "File too large (os error 27)", 64 << 10),
])
def test_output_that_is_lost_fails_the_run(tmp_path, fleet, redirect, cause, kept):
    r = in_bash(redirect, *REPORT, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, f"Error: writing standard output: {cause}\n".encode())
    if kept is not None:
        assert (tmp_path / "out.json").read_bytes() == fleet[:kept]


def test_help_that_is_lost_fails_too(tmp_path):
    r = in_bash('exec "$@" > /dev/full', "--help", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, b"Error: writing standard output: No space left on device (os error 28)\n")


def test_a_full_non_blocking_pipe_is_waited_for(tmp_path, fleet):
    # Some parents leave the pipe non-blocking; a slow reader then fills it again and again.
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    p = subprocess.Popen([TAMSEL, *REPORT], cwd=tmp_path, stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        time.sleep(0.3)
        got = bytearray()
        while chunk := os.read(read_end, 8192):
            got += chunk
            time.sleep(0.002)
    finally:
        os.close(read_end)
    assert (p.wait(timeout=60), p.stderr.read()) == (0, b"")
    assert bytes(got) == fleet


def test_a_reader_that_leaves_ends_the_run_quietly_even_with_sigpipe_ignored(tmp_path, fleet):
    # `true` reads nothing: the report fills the pipe and meets a closed reader, a broken pipe (EPIPE) here.
    r = in_bash("trap '' PIPE; \"$@\" | true; exit \"${PIPESTATUS[0]}\"", *REPORT, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (141, b"", b"")


@pytest.mark.parametrize("sigpipe", ["", "trap '' PIPE;"])
def test_create_piped_into_head_leaves_no_temporary_files(tmp_path, sigpipe):
    # Big enough that the build is still running when head has its five lines and leaves.
    (tmp_path / "dist").mkdir()
    (tmp_path / "dist" / "alpha-x86_64").write_bytes(os.urandom(48 << 20))
    (tmp_path / "tmp").mkdir()
    r = in_bash(f'{sigpipe} TMPDIR="$PWD/tmp" "$@" | head -n 5 > head.out; exit "${{PIPESTATUS[0]}}"',
                "cradlebin", "create", "--corvel", "alpha", "--version", "1", "--flintbins", "dist", "-o", "out.cradle",
                cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (141, b"", b"")
    assert len((tmp_path / "head.out").read_bytes().splitlines()) == 5
    # Ended before the cradleBin was in place, or after: never with the scratch directory or a temporary left.
    assert sorted(os.listdir(tmp_path)) in (["dist", "head.out", "tmp"], ["dist", "head.out", "out.cradle", "tmp"])
    assert os.listdir(tmp_path / "tmp") == []


def test_a_create_killed_by_its_file_size_limit_leaves_no_temporary_files(tmp_path):
    # SIGXFSZ at its default action: the run ends by the signal, after the clean-up.
    (tmp_path / "dist").mkdir()
    (tmp_path / "dist" / "alpha-x86_64").write_bytes(os.urandom(1 << 20))
    (tmp_path / "tmp").mkdir()
    r = in_bash('ulimit -f 64; TMPDIR="$PWD/tmp" exec "$@"', "cradlebin", "create", "--corvel", "alpha", "--version",
                "1", "--flintbins", "dist", "-o", "out.cradle", cwd=tmp_path)
    assert r.returncode == -signal.SIGXFSZ
    assert sorted(os.listdir(tmp_path)) == ["dist", "tmp"]
    assert os.listdir(tmp_path / "tmp") == []

"""Ways to make tamsel's writes fail part-way, for the cases that check what a failed write leaves behind:
a small tmpfs filled to the last block (needs the right to mount), or a file-size limit."""
import contextlib
import errno
import os
import resource
import signal
import subprocess

import pytest

from conftest import TAMSEL, Run

NO_SPACE = "No space left on device (os error 28)"
TOO_LARGE = "File too large (os error 27)"


@contextlib.contextmanager
def small_tmpfs(path, size="256k", mode="0755"):
    """A tmpfs (256 KiB unless told) mounted at `path` for the duration; skipped where mounting is not allowed."""
    path.mkdir()
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode={mode}", "tmpfs", str(path)],
                       capture_output=True, text=True)
    if p.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {p.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


def fill_up(directory):
    """Writes a filler file into `directory` until its file system has no block left."""
    with open(directory / "filler", "wb", buffering=0) as f:
        chunk = b"\0" * 4096
        try:
            while True:
                f.write(chunk)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    # A single byte more must not fit either, or the next write of tamsel might.
    with pytest.raises(OSError):
        with open(directory / "filler", "ab", buffering=0) as f:
            f.write(b"\0" * 4096)


def run_with_file_size_limit(limit, *args, cwd):
    """tamsel with RLIMIT_FSIZE at `limit` bytes and SIGXFSZ ignored, so that writing past it fails with EFBIG."""
    def limit_child():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    p = subprocess.run([TAMSEL, *args], cwd=cwd, env=env, capture_output=True, preexec_fn=limit_child, timeout=600)
    return Run(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"),
               p.stdout, p.stderr)

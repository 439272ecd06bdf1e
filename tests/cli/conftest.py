"""Shared helpers for the end-to-end cases: they run the built tamsel binary."""
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

# Absolute, so that cases running in another working directory find it too.
TAMSEL = os.path.abspath(os.environ.get("TAMSEL_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "src", "tamsel"))

ESC = "\x1b"
MARKS = {
    "info": f"{ESC}[1m{ESC}[34m\u2139{ESC}[39m{ESC}[0m",
    "ok": f"{ESC}[1m{ESC}[32m\u2713{ESC}[39m{ESC}[0m",
    "warn": f"{ESC}[1m{ESC}[33m\u26a0{ESC}[39m{ESC}[0m",
    "fail": f"{ESC}[1m{ESC}[31m\u2717{ESC}[39m{ESC}[0m",
}


def status(mark, message):
    """One status line as tamsel writes it."""
    return f"{MARKS[mark]} {message}\n"


@dataclass
class Run:
    status: int
    out: str
    err: str
    out_bytes: bytes
    err_bytes: bytes


def run_tamsel(*args, cwd=None, env=None, input_bytes=None):
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    if env:
        full_env.update(env)
    p = subprocess.run([TAMSEL, *args], cwd=cwd, env=full_env, capture_output=True,
                       input=input_bytes, timeout=600)
    return Run(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"),
               p.stdout, p.stderr)


@pytest.fixture
def tamsel():
    return run_tamsel


@pytest.fixture
def short_tmp():
    """A short directory: Unix socket paths are limited to about 100 bytes."""
    d = tempfile.mkdtemp(prefix="tsl-")
    yield Path(d)
    shutil.rmtree(d, ignore_errors=True)

"""Running cargo for the tests that build the Rust tamsel generates."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

# Outside the clone, so that later runs reuse what was compiled.
TARGET_DIR = os.environ.get("CARGO_TARGET_DIR") or str(Path.home() / ".cache" / "tamsel-cargo-target")
CARGO_TIMEOUT = 1800


def find_cargo():
    found = shutil.which("cargo")
    if found:
        return found
    home = Path.home() / ".cargo" / "bin" / "cargo"
    return str(home) if home.exists() else None


CARGO = find_cargo()
# `CI=true`, as .ci/run sees it.
IN_CI = os.environ.get("CI") == "true"


def rust_missing(reason):
    """A Rust tool a test needs is not installed: the test (or, at a module's top, the module) is skipped on a
    developer's machine but fails in CI, so that a green CI run always means the generated Rust was built."""
    if IN_CI:
        pytest.fail(f"{reason}; CI runs every Rust test: install the toolchain with rustup "
                    "(see scripts/install-deps.sh)", pytrace=False)
    pytest.skip(reason, allow_module_level=True)


def require_cargo():
    """Called at the top of the modules that build Rust."""
    if CARGO is None:
        rust_missing("cargo is not installed (neither on PATH nor in ~/.cargo/bin): the generated Rust cannot be "
                     "built")


def cargo(directory, *args):
    env = {**os.environ, "PATH": f"{os.path.dirname(CARGO)}:{os.environ.get('PATH', '')}",
           "CARGO_TARGET_DIR": TARGET_DIR, "CARGO_TERM_COLOR": "never"}
    return subprocess.run([CARGO, *args], cwd=directory, env=env, capture_output=True, text=True,
                          timeout=CARGO_TIMEOUT)

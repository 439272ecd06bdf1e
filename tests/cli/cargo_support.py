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
# For the modules that need it: `pytestmark = needs_cargo`.
needs_cargo = pytest.mark.skipif(CARGO is None, reason="cargo is not installed: the generated Rust cannot be built")


def cargo(directory, *args):
    env = {**os.environ, "PATH": f"{os.path.dirname(CARGO)}:{os.environ.get('PATH', '')}",
           "CARGO_TARGET_DIR": TARGET_DIR, "CARGO_TERM_COLOR": "never"}
    return subprocess.run([CARGO, *args], cwd=directory, env=env, capture_output=True, text=True,
                          timeout=CARGO_TIMEOUT)

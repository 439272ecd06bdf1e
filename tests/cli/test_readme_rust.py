"""The README's first steps with tamsel, run as a new user would: in order, from an empty folder, each exits 0.

They build the corvel they scaffold with the real cargo. The README's setup, test and install commands are the
repository's own and install Debian packages, so they are left to CI and to test_packaging.py.
"""
import os
import re
import subprocess
from pathlib import Path

from cargo_support import CARGO, CARGO_TIMEOUT, TARGET_DIR, require_cargo
from conftest import TAMSEL

README = Path(__file__).resolve().parent.parent.parent / "README.md"

require_cargo()


def first_steps():
    """The lines of the shell block under "First steps with tamsel"."""
    section = README.read_text(encoding="utf-8").split("\n## First steps with tamsel\n", 1)[1].split("\n## ", 1)[0]
    block = re.search(r"^```sh\n(.*?)^```$", section, re.S | re.M).group(1)
    return [line for line in block.split("\n") if line.strip()]


def test_the_first_steps_run_in_order_from_an_empty_folder(tmp_path):
    steps = first_steps()
    assert any(s.startswith("tamsel ") for s in steps)
    work, bin_dir = tmp_path / "work", tmp_path / "bin"
    work.mkdir()
    bin_dir.mkdir()
    (bin_dir / "tamsel").symlink_to(TAMSEL)
    # One shell, as typed: a `cd` holds for the lines after it. Each line that fails names itself.
    script = "".join(f"{{ {step}\n}} || {{ echo 'step {i} failed' >&2; exit 1; }}\n" for i, step in enumerate(steps))
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "HEARTHOS_SOCKET_DIR")}
    # A target folder of its own: the README's corvel has the name of other suites' corvels, and cargo puts every
    # binary of one name at the same path of a shared target folder, so one suite would run another's server.
    env.update(PATH=f"{bin_dir}:{os.path.dirname(CARGO)}:{env.get('PATH', '/usr/bin:/bin')}",
               CARGO_TARGET_DIR=os.path.join(TARGET_DIR, "readme-first-steps"), CARGO_TERM_COLOR="never")
    r = subprocess.run(["bash", "-c", script], cwd=work, env=env, capture_output=True, text=True,
                       timeout=CARGO_TIMEOUT, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, (steps, r.stdout[-4000:], r.stderr[-4000:])
    # The workspace went where the README says.
    assert (tmp_path / "myCorvel" / "Cargo.toml").is_file()

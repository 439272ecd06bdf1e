"""The front end: log lines (format, level, colour) next to the status lines of a real command."""
import os
import re
import shutil

import pytest

from conftest import MARKS, run_tamsel

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "example", "flintbins")
PLAIN_LOG = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S")
COLOUR_LOG = re.compile(r"^\x1b\[2m\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\x1b\[0m \x1b\[3\dm( INFO|DEBUG)\x1b\[0m \S")


def create(tmp_path, *flags, no_color=None):
    shutil.copytree(FIXTURE, tmp_path / "dist")
    env = {} if no_color is None else {"NO_COLOR": no_color}
    return run_tamsel(*flags, "cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0",
                      "--flintbins", "dist", "-o", "alpha.cradle", cwd=tmp_path, env=env)


def split(out):
    lines = out.splitlines()
    status_lines = [l for l in lines if l.startswith(tuple(MARKS.values()))]
    return status_lines, [l for l in lines if l not in status_lines]


@pytest.mark.parametrize("flags,no_color,levels", [
    ((), "1", {" INFO"}),
    (("-v",), "1", {" INFO", "DEBUG"}),
    (("-v", "-q"), "1", {" INFO", "DEBUG"}),
    (("-q",), "1", set()),
    ((), "", {" INFO"}),
    ((), None, {" INFO"}),
    ((), os.fsdecode(b"\xff"), {" INFO"}),  # not valid UTF-8: as if unset
])
def test_log_lines_follow_level_and_colour_settings(tmp_path, flags, no_color, levels):
    r = create(tmp_path, *flags, no_color=no_color)
    assert (r.status, r.err) == (0, "")
    status_lines, logs = split(r.out)
    # Status lines are the same at every level, coloured marks always.
    assert len(status_lines) == 3
    pattern = PLAIN_LOG if no_color == "1" else COLOUR_LOG
    for line in logs:
        assert pattern.match(line), line
    found = {m.group(1) for m in map(pattern.match, logs)}
    assert found == levels


def test_failed_command_reports_on_stderr_only_and_exits_1(tmp_path):
    r = run_tamsel("verify", "missing.bin", cwd=tmp_path)
    assert (r.status, r.out, r.err) == (1, "", "Error: File not found: missing.bin\n")
    (tmp_path / "app").write_bytes(b"x")
    r = run_tamsel("sign", "app", cwd=tmp_path)
    assert (r.status, r.out) == (1, "")
    assert r.err == ("Error: Signing key not found: signing.key\n"
                     "Run `tamsel sign --generate-key` to create a keypair, or specify --key <path>\n")

"""doctor: its lines and streams, driven by fake tools placed on PATH, and one run against the real toolchain."""
import os
import shutil
import signal
import socket
import stat
import subprocess
import time

import pytest

from cargo_support import rust_missing
from conftest import TAMSEL, run_tamsel, status

VERSION = os.environ.get("TAMSEL_VERSION", "0.4.0")

HEAD = (status("info", "Tamsel Health Check") + "\n" + status("info", "Checking Tamsel binary...")
        + f"  Version: {VERSION}\n" + status("ok", "Binary OK") + status("info", "Checking Rust toolchain..."))
TAIL = "\n" + status("ok", "All checks passed!")


def tool(bin_dir, name, body):
    path = bin_dir / name
    path.write_bytes(b"#!/bin/sh\n" + (body.encode() if isinstance(body, str) else body) + b"\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


GOOD = {
    "rustc": "echo 'rustc 1.99.0 (fake 2026-01-01)'",
    "cargo": "echo 'cargo 1.99.0 (fake)'",
    "git": "echo 'git version 9'",
}


def doctor(tmp_path, tools, *args, env=None):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    for name, body in tools.items():
        tool(bin_dir, name, body)
    return run_tamsel("doctor", *args, env={"PATH": str(bin_dir), **(env or {})})


def toolchain_ok(rustc="rustc 1.99.0 (fake 2026-01-01)", cargo="cargo 1.99.0 (fake)"):
    text = f"  rustc: {rustc}\n" + status("ok", "Rust toolchain OK")
    return text + (f"  cargo: {cargo}\n" if cargo else "")


def common(git="  \u2713 git (Version control)\n"):
    return (status("info", "Checking common tools...") + git
            + "  \u26a0 cargo-llvm-cov (Code coverage) - not found\n")


def test_plain_run_prints_exactly_the_short_report(tmp_path):
    r = doctor(tmp_path, GOOD)
    assert (r.status, r.err) == (0, "")
    assert r.out == HEAD + toolchain_ok() + common() + TAIL


@pytest.mark.parametrize("tools,out_after,err", [
    # Not startable: the system's error, nothing after the header.
    ({}, "", "Error: No such file or directory (os error 2)\n"),
    ({"rustc": "exit 1"}, "", status("fail", "rustc not found") + "Error: Rust compiler not found\n"),
    ({"rustc": GOOD["rustc"]}, toolchain_ok(cargo=None), "Error: No such file or directory (os error 2)\n"),
])
def test_the_three_failing_outcomes(tmp_path, tools, out_after, err):
    r = doctor(tmp_path, tools)
    assert (r.status, r.out, r.err) == (1, HEAD + out_after, err)


@pytest.mark.parametrize("tools,middle", [
    ({**GOOD, "cargo": "exit 1"}, toolchain_ok(cargo=None) + common()),
    ({**GOOD, "git": "exit 2"}, toolchain_ok() + common("  \u26a0 git (Version control) - not found\n")),
    ({**GOOD, "cargo-llvm-cov": "echo cargo-llvm-cov 0.6"},
     toolchain_ok() + status("info", "Checking common tools...") + "  \u2713 git (Version control)\n"
     + "  \u2713 cargo-llvm-cov (Code coverage)\n"),
    # Output is decoded lossily and trimmed.
    ({**GOOD, "rustc": b"printf '  \\n\\trustc \\377 odd  \\n\\n'"}, toolchain_ok(rustc="rustc \ufffd odd") + common()),
    ({**GOOD, "cargo": "printf 'cargo\\n1'"}, toolchain_ok(cargo="cargo\n1") + common()),
])
def test_tools_that_fail_or_answer_oddly_do_not_fail_the_run(tmp_path, tools, middle):
    r = doctor(tmp_path, tools)
    assert (r.status, r.err) == (0, "")
    assert r.out == HEAD + middle + TAIL


# The ten-second limit itself is the process runner's (its unit test); here the doctor's wait is shortened.
SHORT_LIMIT = {"TAMSEL_DOCTOR_TIME_LIMIT_MS": "300"}


def test_a_tool_that_hangs_is_ended_and_counts_as_failed(tmp_path):
    # The sleeping child would hold the doctor for a minute; the time limit ends it.
    started = time.monotonic()
    r = doctor(tmp_path, {**GOOD, "git": "/bin/sleep 60"}, env=SHORT_LIMIT)
    assert (r.status, r.err) == (0, "")
    assert r.out == HEAD + toolchain_ok() + common("  \u26a0 git (Version control) - not found\n") + TAIL
    r = doctor(tmp_path, {**GOOD, "rustc": "/bin/sleep 60"}, env=SHORT_LIMIT)
    assert (r.status, r.err) == (1, status("fail", "rustc not found") + "Error: Rust compiler not found\n")
    assert time.monotonic() - started < 30


@pytest.mark.parametrize("value", ["", "0", "-5", "1.5", "abc", "99999999999999999999999"])
def test_a_time_limit_setting_that_is_not_a_number_of_milliseconds_keeps_the_default(tmp_path, value):
    # A quick tool is not cut short by a setting that means nothing.
    r = doctor(tmp_path, {**GOOD, "git": "/bin/sleep 0.5; echo 'git version 9'"},
               env={"TAMSEL_DOCTOR_TIME_LIMIT_MS": value})
    assert (r.status, r.err, r.out) == (0, "", HEAD + toolchain_ok() + common() + TAIL)


def process_gone(pid):
    """Ended: no such process, or only a zombie left for whoever adopted it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("sig,ctrl_c", [(signal.SIGINT, True), (signal.SIGTERM, False), (signal.SIGHUP, False),
                                         (signal.SIGQUIT, True)])
def test_a_signal_ends_the_tool_being_waited_for_too(tmp_path, sig, ctrl_c):
    # The tool runs in a process group of its own, so a Ctrl-C at the terminal (SIGINT to our group) misses it.
    pid_file = tmp_path / "rustc.pid"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    tool(bin_dir, "rustc", f"echo $$ > {pid_file}.part && /bin/mv {pid_file}.part {pid_file} && exec /bin/sleep 300")
    # A signal ignored by whoever started the suite (SIGHUP under nohup) would stay ignored in the tool.
    p = subprocess.Popen([TAMSEL, "doctor"], env={"PATH": str(bin_dir)}, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True,
                         preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    fake = None
    try:
        for _ in range(1000):
            if pid_file.exists():
                break
            time.sleep(0.01)
        fake = int(pid_file.read_text())
        if ctrl_c:
            os.killpg(p.pid, sig)
        else:
            p.send_signal(sig)
        out, err = p.communicate(timeout=60)
        assert (p.returncode, out.decode(), err) == (-sig, HEAD, b"")
        for _ in range(300):
            if process_gone(fake):
                break
            time.sleep(0.01)
        assert process_gone(fake)
    finally:
        if fake is not None and not process_gone(fake):
            os.kill(fake, signal.SIGKILL)
        if p.poll() is None:
            p.kill()
            p.wait()


def comprehensive_block(targets, sockets):
    return ("\n" + status("info", "Running comprehensive checks...")
            + status("info", "Checking cross-compilation targets...") + targets
            + status("info", "Checking cradleBin tools (built in, no external tools needed)...")
            + "  Platform: linux/x86_64/gnu\n  Target triple: x86_64-unknown-linux-gnu\n"
            + status("ok", "Platform detection OK")
            + "  \u2713 Archive operations (GNU tar writer of our own, gzip through libdeflate)\n"
            + "  \u2713 Checksum (BLAKE3, the official C implementation)\n"
            + "  \u2713 Metadata (TOML through toml++)\n  \u2713 Signing (Ed25519 through libsodium)\n"
            + status("info", "Checking hearthOS socket directory...") + sockets
            + status("ok", "cradleBin tooling OK"))


@pytest.mark.skipif(os.uname().machine != "x86_64", reason="the expected platform lines are x86_64's")
def test_comprehensive_targets_by_substring_and_sockets_by_exact_extension(tmp_path):
    sockets = tmp_path / "sockets"
    sockets.mkdir()
    held = []
    for name in ["a.sock", "c.sock"]:
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(sockets / name))
        held.append(s)
    for name in ["b.txt", "x.sock", ".sock", "a.SOCK", "dir.sock.d"]:
        (sockets / name).write_text("")
    (sockets / "sub.sock").mkdir()  # any kind of entry counts
    found = [n for n in os.listdir(sockets) if n in ("a.sock", "c.sock", "x.sock", "sub.sock")]
    tools = {**GOOD, "rustup": "echo 'x86_64-unknown-linux-musl (installed)'"}
    r = doctor(tmp_path, tools, "--comprehensive", env={"HEARTHOS_SOCKET_DIR": str(sockets)})
    for s in held:
        s.close()
    assert (r.status, r.err) == (0, "")
    targets = ("  \u2713 x86_64-unknown-linux-musl\n  \u26a0 aarch64-unknown-linux-musl - not installed\n"
               "  \u26a0 armv7-unknown-linux-musleabihf - not installed\n"
               "  \u26a0 aarch64-linux-android - not installed\n")
    listing = f"  \u2713 {sockets} (4 socket(s) found)\n" + "".join(f"    \u2022 {n}\n" for n in found)
    assert r.out == HEAD + toolchain_ok() + common() + comprehensive_block(targets, listing) + TAIL


@pytest.mark.parametrize("env,line", [
    ({"XDG_RUNTIME_DIR": "{t}/run"}, "  \u26a0 {t}/run/hearthos does not exist (no corvels running locally)\n"),
    ({"HEARTHOS_SOCKET_DIR": "{t}/empty"}, "  \u26a0 {t}/empty exists but no .sock files found\n"),
    ({"HEARTHOS_SOCKET_DIR": "{t}/nothere", "XDG_RUNTIME_DIR": "{t}/run"},
     "  \u26a0 {t}/nothere does not exist (no corvels running locally)\n"),
    # Empty values count as set, as in the generated server's socket_dir: the texts are joined as they are.
    ({"HEARTHOS_SOCKET_DIR": "", "XDG_RUNTIME_DIR": "{t}/run"},
     "  \u26a0  does not exist (no corvels running locally)\n"),
    ({"XDG_RUNTIME_DIR": ""}, "  \u26a0 /hearthos does not exist (no corvels running locally)\n"),
])
@pytest.mark.skipif(os.uname().machine != "x86_64", reason="the expected platform lines are x86_64's")
def test_socket_directory_resolution(tmp_path, env, line):
    (tmp_path / "empty").mkdir()
    env = {k: v.format(t=tmp_path) for k, v in env.items()}
    # No rustup: nothing is printed for the targets.
    r = doctor(tmp_path, GOOD, "--comprehensive", env=env)
    assert (r.status, r.err) == (0, "")
    assert r.out == HEAD + toolchain_ok() + common() + comprehensive_block("", line.format(t=tmp_path)) + TAIL


def test_socket_directory_from_a_variable_that_is_not_utf8_is_ignored(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, body in GOOD.items():
        tool(bin_dir, name, body)
    env = dict(os.environ)
    env.pop("XDG_RUNTIME_DIR", None)
    env = {k.encode(): v.encode() for k, v in env.items()}
    env.update({b"PATH": str(bin_dir).encode(), b"HEARTHOS_SOCKET_DIR": b"/x\xff"})
    p = subprocess.run([TAMSEL, "doctor", "--comprehensive"], env=env,
                       capture_output=True, timeout=60)
    assert p.returncode == 0
    assert b"/tmp/hearthos" in p.stdout and b"/x\xff" not in p.stdout


def test_real_toolchain(tmp_path):
    if shutil.which("rustc") is None:
        rust_missing("no Rust toolchain on PATH")
    r = run_tamsel("doctor", "--comprehensive")
    assert (r.status, r.err) == (0, "")
    assert "  rustc: rustc " in r.out and r.out.endswith(TAIL)

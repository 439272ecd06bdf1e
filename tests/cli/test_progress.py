"""The progress line of long work: drawn on standard error when it is a terminal, nowhere else."""
import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import termios
import threading
import time
import tty

import pytest

from conftest import TAMSEL, run_tamsel

TIMESTAMP = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z")
# One drawing of the line, and the erasing that comes before any other output and at the end.
DRAWN = re.compile(rb"\r([^\r\n\x1b]+)\x1b\[K")
ERASED = b"\r\x1b[K"


SAME_TIME = {"SOURCE_DATE_EPOCH": "1700000000"}


def run_on_terminal(args, cwd, env=None, columns=200):
    """Standard error on a pseudo-terminal, standard output to a pipe: (status, stdout, terminal bytes)."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # no \n -> \r\n translation: the bytes as the tool wrote them
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    full_env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    full_env["TERM"] = "xterm"
    full_env.update(env or {})
    p = subprocess.Popen([TAMSEL, *args], cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []

    def drain():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO once the last writer is gone
                return
            if not data:
                return
            chunks.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    out = p.stdout.read()
    status = p.wait(timeout=600)
    reader.join(timeout=60)
    os.close(master)
    return status, out, b"".join(chunks)


def assert_erased_before_anything_else(terminal):
    """A drawing is followed only by another drawing or by the erasing, never by other output."""
    assert re.search(rb"\r[^\r\n\x1b]*\x1b\[K(?!\r)(?=.)", terminal, re.S) is None, terminal


def without_progress(terminal):
    """The terminal's bytes with every drawing and erasing of the progress line taken out."""
    return DRAWN.sub(b"", terminal).replace(ERASED, b"")


@pytest.fixture(scope="module")
def big_dist(tmp_path_factory):
    # Random bytes do not compress, so packing takes long enough for the line to be drawn.
    root = tmp_path_factory.mktemp("progress")
    (root / "dist").mkdir()
    for target in ("x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl"):
        with open(root / "dist" / f"alpha-{target}", "wb") as f:
            for _ in range(150):
                f.write(os.urandom(1 << 20))
    return root


def create_args(out):
    return ["cradlebin", "create", "--corvel", "alpha", "--version", "1.0.0", "--flintbins", "dist", "-o", out]


def test_cradlebin_create_draws_progress_only_on_a_terminal(big_dist):
    status, out, terminal = run_on_terminal(create_args("tty.cradle"), big_dist, env=SAME_TIME)
    assert status == 0, terminal
    drawn = DRAWN.findall(terminal)
    assert drawn, terminal
    assert all(re.fullmatch(rb"Packing [\d.]+ [KMG]?i?B / 300\.0 MiB \(\d+%\)(  \S+ \S+/s(  \d+:\d\d left)?)?", d)
               for d in drawn), drawn
    assert terminal.endswith(ERASED)  # nothing left on the screen
    assert without_progress(terminal) == b""
    assert_erased_before_anything_else(terminal)

    # The same run with standard error to a pipe: the bytes a script sees, exactly as before.
    piped = run_tamsel(*create_args("pipe.cradle"), cwd=big_dist, env=SAME_TIME)
    assert piped.status == 0 and piped.err_bytes == b""
    assert TIMESTAMP.sub(b"T", piped.out_bytes) == TIMESTAMP.sub(b"T", out.replace(b"tty.cradle", b"pipe.cradle"))
    assert (big_dist / "tty.cradle").read_bytes() == (big_dist / "pipe.cradle").read_bytes()



def test_cradlebin_test_draws_progress_while_it_reads(tmp_path):
    # Holes read as zeros: a gigabyte that packs small but takes a while to unpack.
    (tmp_path / "dist").mkdir()
    for target in ("x86_64-unknown-linux-musl", "aarch64-unknown-linux-musl"):
        with open(tmp_path / "dist" / f"alpha-{target}", "wb") as f:
            f.truncate(512 << 20)
    assert run_tamsel(*create_args("zeros.cradle"), cwd=tmp_path).status == 0

    status, out, terminal = run_on_terminal(["cradlebin", "test", "zeros.cradle"], tmp_path)
    assert status == 0, terminal
    drawn = DRAWN.findall(terminal)
    assert drawn and all(re.fullmatch(rb"Checking [\d.]+ [KMG]?i?B / [\d.]+ MiB \(\d+%\).*", d) for d in drawn), drawn
    assert without_progress(terminal) == b""
    assert_erased_before_anything_else(terminal)
    piped = run_tamsel("cradlebin", "test", "zeros.cradle", cwd=tmp_path)
    assert piped.err_bytes == b""
    assert TIMESTAMP.sub(b"T", piped.out_bytes) == TIMESTAMP.sub(b"T", out)


def test_quiet_and_dumb_terminals_get_no_progress(big_dist):
    for extra, env in ((["-q"], None), ([], {"TERM": "dumb"})):
        status, _, terminal = run_on_terminal([*extra, *create_args("q.cradle")], big_dist, env=env)
        assert status == 0
        assert terminal == b"", (extra, env)


def test_transport_report_on_a_terminal_keeps_its_output(tmp_path):
    fleet = tmp_path / "fleet"
    for i in range(300):
        src = fleet / f"corvel{i:03}" / "src"
        src.mkdir(parents=True)
        (fleet / f"corvel{i:03}" / "Cargo.toml").write_text(f'[package]\nname = "corvel{i:03}"\n')
        (src / "main.rs").write_text("use std::net::TcpListener;\nfn main() {}\n" * 200)
    status, out, terminal = run_on_terminal(["validate", "transport-report", "--corvels-dir", str(fleet)], tmp_path)
    piped = run_tamsel("validate", "transport-report", "--corvels-dir", str(fleet), cwd=tmp_path)
    assert status == piped.status
    assert all(re.fullmatch(rb"Scanning corvels \d+ / 300 \(\d+%\)", d) for d in DRAWN.findall(terminal))
    assert without_progress(terminal) == piped.err_bytes
    assert_erased_before_anything_else(terminal)
    strip_date = re.compile(rb"\d{4}-\d\d-\d\d[ T]\d\d:\d\d(:\d\d)?\S*")
    assert strip_date.sub(b"D", out) == strip_date.sub(b"D", piped.out_bytes)


ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


class TmuxPane:
    """tamsel alone in a pane of a tmux server of its own: a terminal that reflows its rows when narrowed, as
    tmux, VTE and kitty do, with a real line discipline (Ctrl-C echoes ^C and sends SIGINT)."""

    def __init__(self, tmp_path, args, cwd, env, columns):
        conf = tmp_path / "tmux.conf"
        # The pane outlives tamsel, so its last screen can be read.
        conf.write_text("set -g remain-on-exit on\nset -g history-limit 1000\n")
        self.base = ["tmux", "-S", str(tmp_path / "tmux.sock"), "-f", str(conf)]
        command = " ".join(["exec", "env", *(f"{k}={v}" for k, v in env.items()), TAMSEL, *args])
        subprocess.run([*self.base, "new-session", "-d", "-x", str(columns), "-y", "50", "-c", str(cwd), command],
                       check=True, env={k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TMUX")})

    def tmux(self, *args):
        return subprocess.run([*self.base, *args], check=True, capture_output=True, text=True).stdout

    def value(self, name):
        return self.tmux("display-message", "-p", "#{" + name + "}").strip()

    def screen(self):
        """The rows as shown, wrapped rows joined, the note of the dead pane and the blank rows left out."""
        rows = self.tmux("capture-pane", "-p", "-J", "-S", "-").split("\n")
        return "\n".join(r for r in rows if not r.startswith("Pane is dead")).rstrip("\n").split("\n")

    def wait_for(self, ready, what):
        deadline = time.monotonic() + 60
        while not ready():
            assert time.monotonic() < deadline, (what, self.screen())
            time.sleep(0.01)

    def pid(self):
        return int(self.value("pane_pid"))

    def pty_columns(self):
        """The width the pane's pty tells its program, which tmux may set a moment after its own."""
        fd = os.open(self.value("pane_tty"), os.O_RDONLY | os.O_NOCTTY)
        try:
            return struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8))[1]
        finally:
            os.close(fd)

    def ended(self):
        """(exit status, signal) once tmux has read all of the output and tamsel has ended, else None."""
        if self.value("pane_dead") != "1":
            return None
        status, sig = self.value("pane_dead_status"), self.value("pane_dead_signal")
        if status or sig:
            return int(status or -1), int(sig or 0)
        # tmux now and then leaves its child unreaped for good; the zombie tells its status itself.
        try:
            with open(f"/proc/{self.pid()}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            return None  # reaped meanwhile: tmux has the status on the next look
        if fields[0] != "Z":
            return None
        code = int(fields[-1])
        return (-1, os.WTERMSIG(code)) if os.WIFSIGNALED(code) else (os.WEXITSTATUS(code), 0)

    def wait_dead(self):
        self.wait_for(lambda: self.ended() is not None, "the end of the run")
        return self.ended()

    def close(self):
        subprocess.run([*self.base, "kill-server"], capture_output=True)


@pytest.fixture
def pane(tmp_path):
    opened = []

    def open_pane(args, cwd, env=None, columns=120):
        opened.append(TmuxPane(tmp_path, args, cwd, env or {}, columns))
        return opened[-1]

    yield open_pane
    for p in opened:
        p.close()


def piped_lines(args, cwd, env=None):
    """What the same run prints with nothing drawn, as a terminal shows it."""
    piped = run_tamsel(*args, cwd=cwd, env=env)
    assert piped.status == 0 and piped.err == ""
    return untimed(ANSI.sub("", piped.out).rstrip("\n").split("\n"))


def untimed(rows):
    return [re.sub(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z", "T", r) for r in rows]


def drawn_whole(pane):
    """A progress line with its time left: drawn at the full width, not cut."""
    return any("Packing" in r and r.endswith(" left") for r in pane.screen())


def test_a_line_drawn_wide_is_erased_whole_after_the_terminal_narrows(big_dist, pane):
    p = pane(create_args("narrowed.cradle"), big_dist, env=SAME_TIME, columns=120)
    p.wait_for(lambda: drawn_whole(p), "a progress line")
    pid = p.pid()
    # Held while the terminal narrows, so the next drawing and the last erasing meet the reflowed rows.
    os.kill(pid, signal.SIGSTOP)
    p.tmux("resize-window", "-x", "40")
    p.wait_for(lambda: p.pty_columns() == 40, "the narrower terminal")
    os.kill(pid, signal.SIGCONT)
    assert p.wait_dead() == (0, 0)
    assert untimed(p.screen()) == piped_lines(create_args("narrowed.cradle"), big_dist, env=SAME_TIME)


# At 40 columns the line is cut to the terminal, and the echoed ^C must still fit on its row.
@pytest.mark.parametrize("stop,columns", [("C-c", 120), ("C-c", 40), ("SIGTERM", 120)])
def test_a_signal_erases_the_line_before_the_run_ends(big_dist, pane, stop, columns):
    out = f"stopped-{stop}-{columns}.cradle"
    p = pane(create_args(out), big_dist, env=SAME_TIME, columns=columns)
    p.wait_for(lambda: any(r.startswith("Packing") for r in p.screen()), "a progress line")
    if stop == "C-c":
        p.tmux("send-keys", "C-c")  # echoed as ^C after the line, then SIGINT
    else:
        os.kill(p.pid(), signal.SIGTERM)
    assert p.wait_dead()[1] == (signal.SIGINT if stop == "C-c" else signal.SIGTERM)
    assert not (big_dist / out).exists()
    screen = untimed(p.screen())
    # What was printed before the line stays; nothing of the line, nor the ^C, is left after it.
    assert screen == piped_lines(create_args(out), big_dist, env=SAME_TIME)[:len(screen)]

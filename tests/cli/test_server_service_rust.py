"""The generated server run as a service: memory bounded as a whole, a log that cannot stop it, fair admission, a
stop that loses nothing that arrived, one server per socket path, the unit's log level.

A workspace from the real `tamsel scaffold new-corvel`, built with cargo; real sockets, signals, pipes, `prlimit`
and `strace` (to widen a start-up race) are the oracles. Every wait is bounded, so a server that hangs fails a case
instead of stalling the run.
"""
import contextlib
import fcntl
import json
import os
import re
import resource
import select
import selectors
import shutil
import signal
import socket
import subprocess
import termios
import threading
import time
from pathlib import Path

import pytest

from cargo_support import require_cargo
from server_support import (ALIVE, LIVENESS, WAIT, assert_answered_quickly, closed_by_server, connect_when_ready,
                            memory_kib, read_lines, read_until_closed, request, reset, result, running,
                            send_in_background, server_bin_fixture, serving, socket_path_of)

NAME, LOWER, UPPER = "edgeRelay", "edgerelay", "EDGERELAY"
MiB = 1024 * 1024
HANDSHAKE = b"\xec\x01"
SERVER_BUSY = {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Server busy"}}
# The memory the unit that `scaffold systemd` writes allows (MemoryMax=128M), as a data limit.
DATA_LIMIT = ["prlimit", f"--data={128 * MiB}"]
GRACE = 5  # seconds the server gives requests in flight once a stop begins

require_cargo()

needs_prlimit = pytest.mark.skipif(shutil.which("prlimit") is None, reason="prlimit (util-linux) is not installed")

server_bin = server_bin_fixture(NAME, LOWER)


@pytest.fixture
def many_descriptors():
    """Room for a few thousand sockets in this process and in the servers it starts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 4096 if hard == resource.RLIM_INFINITY else min(4096, hard)
    if wanted < 2200:
        pytest.skip(f"the hard descriptor limit {hard} leaves no room for two thousand sockets")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Victim(threading.Thread):
    """An ordinary client beside the load: a fresh connection and one request every 100 ms."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.stopped = server, threading.Event()
        self.probes, self.slowest, self.failures = 0, 0.0, []

    def run(self):
        while not self.stopped.is_set():
            started = time.monotonic()
            try:
                with socket.socket(self.server.family, socket.SOCK_STREAM) as s:
                    s.settimeout(5)
                    s.connect(self.server.address)
                    s.sendall(HANDSHAKE + LIVENESS)
                    assert read_lines(s, 1) == [ALIVE]
            except (OSError, AssertionError) as e:
                self.failures.append(repr(e))
            self.slowest = max(self.slowest, time.monotonic() - started)
            self.probes += 1
            self.stopped.wait(0.1)

    def assert_always_answered_within(self, seconds=1.0):
        assert self.failures == [], f"{len(self.failures)} of {self.probes} probes failed: {self.failures[:3]}"
        assert self.slowest < seconds
        assert self.probes >= 3


@contextlib.contextmanager
def probing(server):
    victim = Victim(server)
    victim.start()
    try:
        yield victim
    finally:
        victim.stopped.set()
        victim.join(WAIT)


def exchange_all(clients, payloads, deadline):
    """Sends each client its payload and reads what comes back, all at once on non-blocking sockets, until every
    client has sent everything or been closed, or until `deadline` (monotonic). Returns, per client, the bytes it
    received and how it ended: "open", "closed" (end of stream or reset) or "pending" (still sending)."""
    selector = selectors.DefaultSelector()
    state = {}
    for s, payload in zip(clients, payloads, strict=True):
        s.setblocking(False)
        state[s] = {"data": b"", "left": memoryview(payload), "end": "pending"}
        selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    busy = len(clients)
    while busy and time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.1):
            s, st = key.fileobj, state[key.fileobj]
            try:
                if events & selectors.EVENT_READ:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise ConnectionResetError
                    st["data"] += chunk
                if events & selectors.EVENT_WRITE and st["left"]:
                    st["left"] = st["left"][s.send(st["left"][:256 * 1024]):]
                    if not st["left"]:
                        st["end"] = "open"
                        busy -= 1
                        selector.modify(s, selectors.EVENT_READ)
            except (BrokenPipeError, ConnectionResetError):
                # A closed connection can still hold the line the server wrote before closing.
                with contextlib.suppress(OSError):
                    while chunk := s.recv(65536):
                        st["data"] += chunk
                if st["end"] == "pending":
                    busy -= 1
                st["end"] = "closed"
                selector.unregister(s)
    selector.close()
    for s in clients:
        s.setblocking(True)
        s.settimeout(WAIT)
    return [state[s] for s in clients]


def first_lines(clients, deadline, got=None):
    """Reads from every client at once until each has a whole line or is closed, or until `deadline`
    (monotonic); returns per client the bytes read, or None for one still waiting."""
    got = list(got or [b""] * len(clients))
    waiting = {i for i, data in enumerate(got) if b"\n" not in data}
    with selectors.DefaultSelector() as selector:
        for i in waiting:
            selector.register(clients[i], selectors.EVENT_READ, i)
        while waiting and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.1):
                try:
                    chunk = key.fileobj.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                got[key.data] += chunk
                if not chunk or b"\n" in got[key.data]:
                    selector.unregister(key.fileobj)
                    waiting.discard(key.data)
    return [None if i in waiting else data for i, data in enumerate(got)]


def nested_request(id_, size=MiB - 64):
    """A liveness request of about `size` bytes whose params nest 120 deep (inside serde_json's 128) and end in
    an array of tiny objects: built as a tree, it takes over 100 times its size."""
    depth = 118  # the request object, 118 levels of params, the array and its items
    head = f'{{"jsonrpc":"2.0","id":{id_},"method":"health.liveness","params":' + '{"":' * depth + "["
    tail = "]" + "}" * depth + "}\n"
    count = (size - len(head) - len(tail) + 1) // 7
    return (head + ",".join(['{"":0}'] * count) + tail).encode()


# --- memory ------------------------------------------------------------------------------------------------

@needs_prlimit
def test_nested_requests_at_once_fit_the_units_memory(server_bin, short_tmp):
    requests = [nested_request(i) for i in range(16)]
    assert all(len(r) <= MiB for r in requests)
    with serving(server_bin, short_tmp, "unix", wrapper=DATA_LIMIT) as (server, connect), \
            contextlib.ExitStack() as held:
        assert_answered_quickly(connect, within=WAIT)
        clients = [held.enter_context(connect()) for _ in requests]
        with probing(server) as victim:
            seen = exchange_all(clients, [HANDSHAKE + r for r in requests], time.monotonic() + WAIT)
            answers = first_lines(clients, time.monotonic() + WAIT, [st["data"] for st in seen])
            time.sleep(0.5)
        assert server.proc.poll() is None, f"the server ended with {server.proc.returncode}"
        for i, answer in enumerate(answers):
            assert answer is not None, f"request {i} was never answered"
            answer = json.loads(answer)
            assert answer == result(i, {"alive": True}) or "error" in answer, i
        victim.assert_always_answered_within(1.0)
        # The trees are gone once answered, not kept by the allocator: well under the limit.
        assert memory_kib(server.proc.pid, "VmRSS") < 64 * 1024


@needs_prlimit
def test_a_thousand_partial_lines_fit_the_units_memory(server_bin, short_tmp, many_descriptors):
    opening = HANDSHAKE + b'{"jsonrpc":"2.0","id":1,"method":"health.liveness","params":"'
    partial = opening + b"x" * (MiB - 16 - len(opening))  # just under the line bound, and no line feed
    with serving(server_bin, short_tmp, "unix", wrapper=[*DATA_LIMIT, "--nofile=2048"]) as (server, connect), \
            contextlib.ExitStack() as held:
        assert_answered_quickly(connect, within=WAIT)
        clients = [held.enter_context(connect()) for _ in range(1024)]
        with probing(server) as victim:
            seen = exchange_all(clients, [partial] * len(clients), time.monotonic() + WAIT)
            time.sleep(1)
        for s, st in zip(clients, seen, strict=True):
            if st["end"] == "open":  # a refusal can come after the last byte was sent
                s.setblocking(False)
                with contextlib.suppress(OSError):
                    while chunk := s.recv(65536):
                        st["data"] += chunk
        assert server.proc.poll() is None, f"the server ended with {server.proc.returncode}"
        stuck = sum(1 for st in seen if st["end"] == "pending")
        assert stuck == 0, f"{stuck} clients could neither send their line nor were refused"
        refused = [(s, st["data"]) for s, st in zip(clients, seen, strict=True) if st["data"]]
        assert refused, "no client was told the server is busy"
        for s, data in refused:
            assert data.endswith(b"\n") and json.loads(data) == SERVER_BUSY, data[:200]
            s.setblocking(True)
            assert closed_by_server(s, within=5)
        victim.assert_always_answered_within(1.0)


def send_queues(pid):
    """The bytes waiting in the kernel's send queue of each established TCP socket of the process."""
    rows = subprocess.run(["ss", "-Htnp", "state", "established"], capture_output=True, text=True, check=True).stdout
    # Without a state column: Recv-Q, Send-Q, local and peer address, process.
    return [int(row.split()[1]) for row in rows.splitlines() if f"pid={pid}," in row]


@pytest.mark.skipif(shutil.which("ss") is None, reason="ss (iproute2) is not installed")
def test_peers_that_never_read_hold_a_bounded_send_queue(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "tcp") as (server, connect), contextlib.ExitStack() as held:
        for _ in range(4):
            send_in_background(held.enter_context(connect()), HANDSHAKE + LIVENESS * 400_000)
        largest = 0
        for _ in range(10):
            time.sleep(0.2)
            largest = max([largest, *send_queues(server.proc.pid)])
        assert server.proc.poll() is None
    # The kernel's own ceiling is 4 MiB a socket; a peer that stops reading is worth a fraction of it.
    assert 64 * 1024 < largest < MiB


# --- the log -----------------------------------------------------------------------------------------------

def read_pipe_until(fd, marker, server):
    data = b""
    deadline = time.monotonic() + WAIT
    while marker not in data:
        assert server.proc.poll() is None, f"server ended early:\n{data.decode(errors='replace')}"
        assert time.monotonic() < deadline, f"no {marker!r} in {data!r}"
        if select.select([fd], [], [], 0.1)[0]:
            data += os.read(fd, 65536)
    return data


def pipe_full(read_end):
    capacity = fcntl.fcntl(read_end, getattr(fcntl, "F_GETPIPE_SZ", 1032))
    pending = int.from_bytes(fcntl.ioctl(read_end, termios.FIONREAD, b"\0\0\0\0"), "little")
    return pending >= capacity


def stop_and_expect(server, status, within):
    server.proc.send_signal(signal.SIGTERM)
    try:
        assert server.proc.wait(timeout=within) == status
    except subprocess.TimeoutExpired:
        pytest.fail(f"SIGTERM did not end the server within {within} s")


def bad_first_byte(connect):
    with connect() as s:
        s.sendall(b"\x00" + LIVENESS)
        assert closed_by_server(s, within=WAIT)


def test_a_log_reader_that_goes_away_costs_nothing(server_bin, short_tmp):
    read_end, write_end = os.pipe()
    try:
        with serving(server_bin, short_tmp, "tcp", output=write_end) as (server, connect):
            os.close(write_end)
            write_end = None
            read_pipe_until(read_end, b"Listening on", server)
            os.close(read_end)
            read_end = None
            # Peers that each cause a log line, to a stdout and stderr nobody reads any more.
            for _ in range(20):
                reset(connect())
            for _ in range(20):
                bad_first_byte(connect)
            time.sleep(0.5)
            assert server.proc.poll() is None, f"the server ended with {server.proc.returncode}"
            assert_answered_quickly(connect)
            stop_and_expect(server, 0, within=GRACE + 2)
    finally:
        for fd in (read_end, write_end):
            if fd is not None:
                os.close(fd)


def test_a_stalled_log_reader_stalls_no_request_and_no_signal(server_bin, short_tmp):
    read_end, write_end = os.pipe()

    def fill():
        # Blocks once the pipe is full, as a journal that stopped reading would leave the server's writes.
        with contextlib.suppress(OSError):
            os.write(write_end, b"-" * (1024 * 1024))

    filler = threading.Thread(target=fill, daemon=True)
    try:
        with serving(server_bin, short_tmp, "tcp", output=write_end) as (server, connect):
            read_pipe_until(read_end, b"Listening on", server)
            filler.start()
            deadline = time.monotonic() + WAIT
            while not pipe_full(read_end):
                assert time.monotonic() < deadline, "the pipe never filled"
                time.sleep(0.01)
            with probing(server) as victim:
                for _ in range(400):
                    reset(connect())
                time.sleep(1)
            victim.assert_always_answered_within(1.0)
            assert server.proc.poll() is None, f"the server ended with {server.proc.returncode}"
            stop_and_expect(server, 0, within=GRACE + 2)
    finally:
        os.close(read_end)  # the filler's write fails and its thread ends
        if filler.is_alive():
            filler.join(WAIT)
        os.close(write_end)


def close_after(data):
    def peer(connect):
        with connect() as s:
            s.sendall(data)
    return peer


# "{time} {LEVEL} [{spans}: ]{target}: {text}": the second, the level and the text before its first colon (its kind)
LOG_LINE = re.compile(r"(\S{19})\S*\s+([A-Z]+)\s+(?:\S*\}:\s+)?[\w:]+:\s+([^:]*)")
# (id, what each peer does; every one is worth a log line at most)
PEER_EVENTS = [
    ("connect and reset", lambda connect: reset(connect())),
    ("reset after the signal", lambda connect: reset_after(connect(), HANDSHAKE + LIVENESS[:10])),
    ("bad first byte", close_after(b"\x00" + LIVENESS)),
    ("unsupported protocol type", close_after(b"\xec\x07" + LIVENESS)),
    ("unsignalled (legacy) connection", close_after(LIVENESS)),
]


def reset_after(s, data):
    s.sendall(data)
    time.sleep(0.001)
    reset(s)


@pytest.mark.parametrize("case", PEER_EVENTS, ids=[c[0] for c in PEER_EVENTS])
def test_a_flood_of_peers_costs_a_handful_of_log_lines(server_bin, short_tmp, case):
    _, peer = case
    with serving(server_bin, short_tmp, "tcp") as (server, connect):
        assert_answered_quickly(connect, within=WAIT)
        time.sleep(0.2)
        before = len(server.log().splitlines())
        for _ in range(300):
            peer(connect)
        time.sleep(1.5)  # every connection read and ended
        assert_answered_quickly(connect)
        added = server.log().splitlines()[before:]
    assert len(added) < 100, "\n".join(added[:5] + ["…"] + added[-3:])
    # At most 10 a second of each kind; one second of the clock can hold the ends of two windows of the limit.
    per_second_and_kind = {}
    for line in added:
        fields = LOG_LINE.match(line)
        key = fields.group(1, 2, 3) if fields else line[:40]
        per_second_and_kind[key] = per_second_and_kind.get(key, 0) + 1
    assert max(per_second_and_kind.values(), default=0) <= 20, per_second_and_kind


# --- admission ---------------------------------------------------------------------------------------------

def test_a_thousand_idle_keep_alive_clients_do_not_lock_out_a_newcomer(server_bin, short_tmp, many_descriptors):
    with serving(server_bin, short_tmp, "unix", {"CORVEL_MAX_CONNECTIONS": "1024"}) as (server, connect), \
            contextlib.ExitStack() as held:
        clients = []
        for _ in range(1024):
            s = held.enter_context(connect())
            s.sendall(HANDSHAKE + LIVENESS)
            assert read_lines(s, 1) == [ALIVE]
            clients.append(s)
        newcomer = held.enter_context(connect())
        newcomer.settimeout(5)
        started = time.monotonic()
        newcomer.sendall(HANDSHAKE + LIVENESS)
        assert read_lines(newcomer, 1) == [ALIVE]
        assert time.monotonic() - started < 1
        # The one idle longest made room; the one idle shortest is still served.
        assert closed_by_server(clients[0], within=2)
        clients[-1].sendall(LIVENESS)
        assert read_lines(clients[-1], 1) == [ALIVE]


def test_a_newcomer_that_finds_every_slot_busy_is_refused_not_left_waiting(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "unix", {"CORVEL_MAX_CONNECTIONS": "2"}) as (server, connect), \
            connect() as first, connect() as second, connect() as newcomer:
        for s in (first, second):
            s.sendall(HANDSHAKE + LIVENESS[:20])  # a request begun: not idle
        time.sleep(0.2)
        newcomer.sendall(HANDSHAKE + LIVENESS)
        started = time.monotonic()
        newcomer.settimeout(GRACE + 5)
        try:
            got = read_until_closed(newcomer)
        except ConnectionResetError:
            got = b""
        except socket.timeout:
            pytest.fail(f"the newcomer was neither served nor refused within {GRACE + 5} s")
        assert got == b""
        assert time.monotonic() - started < GRACE + 3
        # Refusing it took nothing from the busy ones.
        for s in (first, second):
            s.sendall(LIVENESS[20:])
            assert read_lines(s, 1) == [ALIVE]


@needs_prlimit
def test_under_systemds_default_descriptor_limit_every_client_is_answered_or_closed(server_bin, short_tmp,
                                                                                   many_descriptors):
    with serving(server_bin, short_tmp, "tcp", wrapper=["prlimit", "--nofile=1024"]) as (server, connect), \
            contextlib.ExitStack() as held:
        assert_answered_quickly(connect, within=WAIT)
        clients = []
        for i in range(1100):
            s = held.enter_context(socket.create_connection(server.address, timeout=WAIT))
            s.sendall(HANDSHAKE + request(i, "health.liveness"))
            clients.append(s)
        answers = first_lines(clients, time.monotonic() + 15)
        pending = [i for i, answer in enumerate(answers) if answer is None]
        assert not pending, f"{len(pending)} clients neither answered nor closed within 15 s"
        for i, answer in enumerate(answers):
            assert answer == b"" or json.loads(answer) == result(i, {"alive": True}), (i, answer)
        assert server.proc.poll() is None
        accept_errors = server.log().count("Accept error")
    assert accept_errors <= 2


# --- stopping ----------------------------------------------------------------------------------------------

def test_a_stop_answers_every_request_that_had_arrived(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "unix") as (server, connect), contextlib.ExitStack() as held:
        clients = [held.enter_context(connect()) for _ in range(200)]
        for s in clients:
            s.sendall(HANDSHAKE + LIVENESS)
            assert read_lines(s, 1) == [ALIVE]
        # Stopped, the server finds every next request in its socket and the signal pending when it resumes.
        server.proc.send_signal(signal.SIGSTOP)
        for i, s in enumerate(clients):
            s.sendall(request(i + 2, "health.liveness"))
        server.proc.send_signal(signal.SIGTERM)
        server.proc.send_signal(signal.SIGCONT)
        lost = []
        for i, s in enumerate(clients):
            try:
                got = read_until_closed(s)
            except ConnectionResetError:
                got = b"(reset)"
            if got != b"" and got.count(b"\n") == 1 and got.endswith(b"\n"):
                if json.loads(got) == result(i + 2, {"alive": True}):
                    continue
            lost.append(got)
        assert lost == [], f"{len(lost)} of 200 lost their answer: {lost[:3]}"
        assert server.proc.wait(timeout=WAIT) == 0
    assert not os.path.lexists(socket_path_of(server_bin, short_tmp))


# (id, first signal, second signal)
SECOND_SIGNALS = [
    ("SIGTERM twice", signal.SIGTERM, signal.SIGTERM),
    ("SIGHUP then SIGINT", signal.SIGHUP, signal.SIGINT),
]


@pytest.mark.parametrize("case", SECOND_SIGNALS, ids=[c[0] for c in SECOND_SIGNALS])
def test_a_second_signal_exits_at_once_and_still_removes_the_socket(server_bin, short_tmp, case):
    _, first, second = case
    with serving(server_bin, short_tmp, "unix") as (server, connect), connect() as flooding:
        # It never reads: the stop waits on its answers for the whole grace.
        send_in_background(flooding, HANDSHAKE + LIVENESS * 100_000)
        time.sleep(0.3)
        server.proc.send_signal(first)
        time.sleep(0.5)
        assert server.proc.poll() is None, f"the first signal ended the server with {server.proc.returncode}"
        server.proc.send_signal(second)
        sent = time.monotonic()
        assert server.proc.wait(timeout=WAIT) == 1
        assert time.monotonic() - sent < 2
    assert not os.path.lexists(socket_path_of(server_bin, short_tmp))


# --- one server per socket path ----------------------------------------------------------------------------

def kill_tracee(proc):
    """Kills the process strace started: strace's own end would leave it running, detached."""
    with contextlib.suppress(FileNotFoundError, ProcessLookupError):
        for pid in Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split():
            os.kill(int(pid), signal.SIGKILL)


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_two_servers_started_together_over_a_stale_socket_one_listens(server_bin, short_tmp):
    socket_dir = short_tmp / "sock"
    socket_dir.mkdir()
    path = socket_dir / f"{LOWER}.sock"
    with socket.socket(socket.AF_UNIX) as stale:
        stale.bind(str(path))  # the file stays; nobody listens on it
    env = {"HEARTHOS_SOCKET_DIR": str(socket_dir)}
    with contextlib.ExitStack() as stack:
        servers = []
        for name in ("a", "b"):
            (short_tmp / name).mkdir()
            # Each unlink waits a second: both servers find the file stale before either replaces it.
            slow_unlink = ["strace", "-f", "-qq", "-o", str(short_tmp / name / "strace.log"),
                           "-e", "trace=unlink,unlinkat", "-e", "inject=unlink,unlinkat:delay_enter=1000000"]
            server = stack.enter_context(running(server_bin, short_tmp / name, env, wrapper=slow_unlink))
            stack.callback(kill_tracee, server.proc)
            servers.append(server)
        deadline = time.monotonic() + 15
        while all(s.proc.poll() is None for s in servers) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(3)  # the other one's delayed unlink and bind
        statuses = [s.proc.poll() for s in servers]
        assert sorted(statuses, key=str) == [1, None], f"exit statuses {statuses}:\n" + "\n---\n".join(
            s.log() for s in servers)
        loser, winner = sorted(servers, key=lambda s: s.proc.poll() is None)
        assert f"Error: already running: a server is listening on {path}" in loser.log()
        assert "Listening on" not in loser.log()
        assert_answered_quickly(lambda: connect_when_ready(winner, socket.AF_UNIX, str(path)), within=WAIT)


# --- the unit's settings -----------------------------------------------------------------------------------

# (id, environment, whether INFO lines appear)
LOG_LEVELS = [
    ("the unit's level alone", {f"{UPPER}_LOG_LEVEL": "error"}, False),
    ("RUST_LOG wins", {f"{UPPER}_LOG_LEVEL": "error", "RUST_LOG": "info"}, True),
]


@pytest.mark.parametrize("case", LOG_LEVELS, ids=[c[0] for c in LOG_LEVELS])
def test_the_units_log_level_applies_when_rust_log_is_unset(server_bin, short_tmp, case):
    _, env, info_lines = case
    with serving(server_bin, short_tmp, "unix", env) as (server, connect):
        assert_answered_quickly(connect, within=WAIT)
        bad_first_byte(connect)
        stop_and_expect(server, 0, within=WAIT)
        log = server.log()
    assert "DEPRECATED: unsignalled connection (first byte 0x00)" in log  # an ERROR line
    assert (" INFO " in log) == info_lines, log

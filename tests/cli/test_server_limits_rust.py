"""The generated server as a service: no peer stalls the others, every peer is bounded, it stops cleanly.

A workspace from the real `tamsel scaffold new-corvel`, built with cargo; real sockets, signals, `prlimit`,
`ss` and /proc are the oracles.
"""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from cargo_support import require_cargo
from server_support import (ALIVE, LIVENESS, WAIT, FakePeer, assert_answered_quickly, closed_by_server,
                            connect_when_ready, memory_kib, read_lines, read_until_closed, request, result, running,
                            send_in_background, server_bin_fixture, serving)

NAME, LOWER = "edgeRelay", "edgerelay"
TOO_LONG = {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Request too long"}}
PARSE_ERROR = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
MiB = 1024 * 1024

require_cargo()


server_bin = server_bin_fixture(NAME, LOWER)


# (id, what the staller sends; it then stays connected and never reads)
STALLERS = [
    ("connects and sends nothing", b""),
    ("sends only the signal", b"\xec"),
    ("sends the signal and half a line", b"\xec\x01" + LIVENESS[:10]),
    ("sends requests and never reads the answers", b"\xec\x01" + LIVENESS * 100_000),
]


@pytest.mark.parametrize("transport", ["tcp", "unix"])
def test_a_stalled_peer_holds_up_no_one(server_bin, short_tmp, transport):
    with serving(server_bin, short_tmp, transport) as (server, connect), contextlib.ExitStack() as stalled:
        for case_id, sent in STALLERS:
            staller = stalled.enter_context(connect())
            send_in_background(staller, sent)
            time.sleep(0.2)
            assert_answered_quickly(connect), case_id
        # A peer sending a byte a second is no different.
        slow = stalled.enter_context(connect())
        for byte in b"\xec\x01{":
            slow.send(bytes([byte]))
            assert_answered_quickly(connect)
        assert server.proc.poll() is None


def test_silent_and_idle_peers_are_closed(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "tcp", {"CORVEL_IDLE_TIMEOUT_SECS": "1"}) as (server, connect):
        with connect() as silent, connect() as idle, connect() as slow_line:
            idle.sendall(b"\xec\x01" + LIVENESS)
            assert read_lines(idle, 1) == [ALIVE]
            slow_line.sendall(b"\xec\x01" + LIVENESS[:5])  # a request line must arrive within the idle time too
            assert closed_by_server(idle, within=3)
            assert closed_by_server(slow_line, within=3)
            assert closed_by_server(silent, within=8)  # the signal is due within a few seconds
        assert_answered_quickly(connect)


def test_past_the_connection_cap_the_longest_idle_client_makes_room(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "unix", {"CORVEL_MAX_CONNECTIONS": "2"}) as (server, connect):
        with connect() as first, connect() as second:
            for s in (first, second):
                s.sendall(b"\xec\x01" + LIVENESS)
                assert read_lines(s, 1) == [ALIVE]
            with connect() as newcomer:
                started = time.monotonic()
                newcomer.settimeout(5)
                newcomer.sendall(b"\xec\x01" + LIVENESS)
                assert read_lines(newcomer, 1) == [ALIVE]
                assert time.monotonic() - started < 1
                assert closed_by_server(first, within=2)
                second.sendall(LIVENESS)
                assert read_lines(second, 1) == [ALIVE]


def test_an_endless_line_is_refused_and_memory_stays_bounded(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "tcp") as (server, connect), contextlib.ExitStack() as idle:
        for _ in range(200):
            idle.enter_context(connect()).sendall(b"\xec\x01")
        with connect() as s:
            s.sendall(b"\xec\x01")
            sender = send_in_background(s, b"x" * (64 * MiB))
            assert read_lines(s, 1) == [TOO_LONG]
            assert closed_by_server(s, within=WAIT)
            sender.join(WAIT)
        assert memory_kib(server.proc.pid) < 64 * 1024
        assert_answered_quickly(connect)


def test_idle_connections_give_back_a_large_requests_buffer(server_bin, short_tmp):
    big = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "health.liveness", "params": "x" * 1_000_000}).encode()
    with serving(server_bin, short_tmp, "unix") as (server, connect), contextlib.ExitStack() as idle:
        for _ in range(64):
            s = idle.enter_context(connect())
            s.sendall(b"\xec\x01" + big + b"\n")
            assert read_lines(s, 1) == [ALIVE]
        # 64 buffers of 1 MB would be 64 MB.
        assert memory_kib(server.proc.pid, "VmRSS") < 24 * 1024


def test_unreadable_lines_and_ids_beyond_64_bits(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "tcp") as (server, connect), connect() as s:
        s.sendall(b"\xec\x01" + b"\xff\xfe{}\n" + LIVENESS
                  + b'{"jsonrpc":"2.0","id":18446744073709551616,"method":"health.liveness"}\n')
        data = b""
        while data.count(b"\n") < 3:
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
        lines = data.split(b"\n")
        assert [json.loads(line) for line in lines[:2]] == [PARSE_ERROR, ALIVE]
        assert lines[2] == b'{"id":18446744073709551616,"jsonrpc":"2.0","result":{"alive":true}}'


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_running_out_of_descriptors_does_not_end_the_server(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "tcp") as (server, connect):
        assert_answered_quickly(connect, within=WAIT)
        time.sleep(0.2)  # the first connection's descriptor is closed
        room = open_descriptors(server.proc.pid) + 2
        subprocess.run(["prlimit", f"--pid={server.proc.pid}", f"--nofile={room}:{room}"], check=True)
        with contextlib.ExitStack() as held:
            for _ in range(6):
                held.enter_context(connect()).sendall(b"\xec\x01" + LIVENESS)
            server.wait_for_log("Accept error: ")
            assert server.proc.poll() is None
        # The held connections are gone: descriptors are free again, and a new client is served.
        with connect() as s:
            s.sendall(b"\xec\x01" + LIVENESS)
            assert read_lines(s, 1) == [ALIVE]
        assert server.proc.poll() is None


def test_an_os_chosen_port_is_logged(server_bin, short_tmp):
    with running(server_bin, short_tmp, {"CORVEL_BIND_MODE": "tcp_only"}) as server:
        server.wait_for_log("Bound to tcp://127.0.0.1:")
        log = server.log()
        assert "Listening on tcp://127.0.0.1:0\n" in log
        port = int(log.split("Bound to tcp://127.0.0.1:")[1].split()[0])
        assert_answered_quickly(lambda: connect_when_ready(server, socket.AF_INET, ("127.0.0.1", port)), within=WAIT)


@pytest.mark.parametrize("transport", ["tcp", "unix"])
def test_the_listen_backlog_is_the_systems(server_bin, short_tmp, transport):
    if shutil.which("ss") is None:
        pytest.skip("ss (iproute2) is not installed")
    with serving(server_bin, short_tmp, transport) as (server, connect):
        assert_answered_quickly(connect, within=WAIT)
        listening = subprocess.run(["ss", "-Hlnp", "-t" if transport == "tcp" else "-x"], capture_output=True,
                                   text=True, check=True).stdout
        row = next(line for line in listening.splitlines() if f"pid={server.proc.pid}," in line)
        # Send-Q of a listening socket is its backlog; ss puts the socket type first for Unix sockets.
        backlog = int(row.split()[2 if transport == "tcp" else 3])
        with open("/proc/sys/net/core/somaxconn") as f:
            assert backlog == int(f.read())


# (id, what is at the socket path before the server starts, expected message); the server must refuse
# to start and leave the path as it was.
def make_file(p):
    p.write_text("precious")


def make_directory(p):
    p.mkdir()
    (p / "inside").write_text("precious")


def make_link(p):
    p.symlink_to(p.parent / "elsewhere")


PATH_OCCUPIED = [
    ("regular file", make_file),
    ("directory", make_directory),
    ("dangling link", make_link),
]


@pytest.mark.parametrize("case", PATH_OCCUPIED, ids=[c[0] for c in PATH_OCCUPIED])
def test_a_socket_path_held_by_another_file_is_left_alone(server_bin, short_tmp, case):
    _, make = case
    socket_path = short_tmp / "sock" / f"{LOWER}.sock"
    socket_path.parent.mkdir()
    make(socket_path)
    before = os.lstat(socket_path)
    with running(server_bin, short_tmp, {"HEARTHOS_SOCKET_DIR": str(socket_path.parent)}) as server:
        assert server.proc.wait(timeout=WAIT) == 1
        log = server.log()
    assert f"{socket_path} exists and is not a socket; refusing to replace it" in log
    after = os.lstat(socket_path)
    assert (after.st_ino, after.st_mode, after.st_mtime_ns) == (before.st_ino, before.st_mode, before.st_mtime_ns)
    assert "Listening on" not in log


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a directory to another user needs root")
def test_a_socket_directory_of_another_user_is_refused(server_bin, short_tmp):
    socket_dir = short_tmp / "theirs"
    socket_dir.mkdir(mode=0o777)
    os.chown(socket_dir, 65534, 65534)
    with running(server_bin, short_tmp, {"HEARTHOS_SOCKET_DIR": str(socket_dir)}) as server:
        assert server.proc.wait(timeout=WAIT) == 1
        log = server.log()
    assert f"the socket directory {socket_dir} belongs to another user (uid 65534); refusing to listen there" in log
    assert list(socket_dir.iterdir()) == []


def test_an_empty_socket_path_is_refused(server_bin, short_tmp):
    env = {"TRANSPORT_ENDPOINT": json.dumps({"transport": "uds", "path": ""})}
    with running(server_bin, short_tmp, env) as server:
        assert server.proc.wait(timeout=WAIT) == 1
        assert "the Unix socket path is empty" in server.log()


def test_a_second_server_on_a_live_socket_refuses_to_start(server_bin, short_tmp):
    with serving(server_bin, short_tmp, "unix") as (first, connect):
        assert_answered_quickly(connect, within=WAIT)
        second_dir = short_tmp / "second"
        second_dir.mkdir()
        with running(server_bin, second_dir, {"HEARTHOS_SOCKET_DIR": str(short_tmp / "sock")}) as second:
            assert second.proc.wait(timeout=WAIT) == 1
            assert f"already running: a server is listening on {short_tmp / 'sock' / LOWER}.sock" in second.log()
        # The first server still owns its socket.
        assert_answered_quickly(connect)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_a_signal_answers_every_request_that_arrived_then_stops(server_bin, short_tmp, signum):
    # Each answer is one write; a peer that does not read stops the server part-way through the requests.
    pipelined = b"".join(request(i, "health.liveness") for i in range(1000))
    with serving(server_bin, short_tmp, "unix") as (server, connect):
        socket_path = short_tmp / "sock" / f"{LOWER}.sock"
        with connect() as busy, connect() as idle, connect() as silent:
            idle.sendall(b"\xec\x01" + LIVENESS)
            assert read_lines(idle, 1) == [ALIVE]
            busy.sendall(b"\xec\x01" + pipelined)  # in the server's socket once sent: a Unix socket has no send queue
            time.sleep(0.2)
            server.proc.send_signal(signum)
            # Between requests, or before the first: closed at once.
            assert closed_by_server(idle, within=2)
            assert closed_by_server(silent, within=2)
            answers = read_until_closed(busy)
            answered = time.monotonic()
            assert answers.endswith(b"\n")
            assert [json.loads(line) for line in answers.splitlines()] == [result(i, {"alive": True})
                                                                          for i in range(1000)]
            assert server.proc.wait(timeout=WAIT) == 0
            assert time.monotonic() - answered < 2  # nothing left to wait for
        log = server.log()
    assert f"{LOWER} stopped" in log
    assert not os.path.lexists(socket_path)


def flood(conn):
    with contextlib.suppress(OSError):
        while True:
            conn.sendall(b"x" * MiB)


def never_answer(conn):
    time.sleep(WAIT)


class SilentOrFloodingPeer(FakePeer):
    """A peer that records the request, then floods or never answers."""

    def __init__(self, path, behaviour):
        self.behaviour = behaviour
        super().__init__(path, b"")

    def run(self):
        with self.listener, contextlib.suppress(OSError):
            conn, _ = self.listener.accept()
            with conn:
                data = b""
                while not data.endswith(b"\n") and (chunk := conn.recv(4096)):
                    data += chunk
                self.received = json.loads(data)
                self.received_at = time.monotonic()
                self.behaviour(conn)


# (id, weave-api peer, Larkmesh peer, the log lines expected)
PEER_CASES = [
    ("weave floods, larkmesh never answers", flood, never_answer,
     ["No response to corvel.announce: the answer exceeds 65536 bytes",
      "No response from larkmesh ipc.register: no answer within 5 s"]),
    ("weave never answers, larkmesh floods", never_answer, flood,
     ["No response to corvel.announce: no answer within 5 s",
      "No response from larkmesh ipc.register: the answer exceeds 65536 bytes"]),
]


@pytest.mark.parametrize("case", PEER_CASES, ids=[c[0] for c in PEER_CASES])
def test_announcement_peers_that_flood_or_stall_cost_one_short_line(server_bin, short_tmp, case):
    _, weave_behaviour, lark_behaviour, expected = case
    weave = SilentOrFloodingPeer(short_tmp / "weave.sock", weave_behaviour)
    # In the runtime directory, the first place the server looks.
    larkmesh = SilentOrFloodingPeer(short_tmp / "xdg" / "hearthos" / "larkmesh.sock", lark_behaviour)
    env = {"WEAVE_API_SOCKET": str(short_tmp / "weave.sock"), "XDG_RUNTIME_DIR": str(short_tmp / "xdg")}
    with serving(server_bin, short_tmp, "unix", env) as (server, connect):
        server.wait_for_log(expected[1])
        assert_answered_quickly(connect)
        log = server.log()
        rss_kib = memory_kib(server.proc.pid)
    for line in expected:
        assert line in log
    assert max(len(line) for line in log.splitlines()) < 300
    assert rss_kib < 64 * 1024
    # Registration followed the announcement, whatever the announcement's peer did.
    assert weave.received["method"] == "corvel.announce"
    assert larkmesh.received["method"] == "ipc.register"
    assert weave.received_at < larkmesh.received_at

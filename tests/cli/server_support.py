"""Running the server a scaffolded corvel builds, and talking to it on real sockets."""
import contextlib
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from cargo_support import TARGET_DIR, cargo
from conftest import run_tamsel
from net_support import free_port

WAIT = 30  # seconds for a server to come up, answer or end
# Variables of the generated server that must not leak in from the environment running the tests.
SERVER_VARIABLES = ("TRANSPORT_ENDPOINT", "FAMILY_ID", "CORVEL_BIND_MODE", "HEARTHOS_SOCKET_DIR",
                    "WEAVE_API_SOCKET", "XDG_RUNTIME_DIR", "RUST_LOG", "RUST_BACKTRACE", "RUST_LIB_BACKTRACE",
                    "CORVEL_MAX_CONNECTIONS", "CORVEL_IDLE_TIMEOUT_SECS", "CORVEL_MAX_REQUEST_BYTES",
                    "CORVEL_MAX_BUFFERED_BYTES")


def request(id_, method, **extra):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": method, **extra}).encode() + b"\n"


def result(id_, value):
    return {"jsonrpc": "2.0", "id": id_, "result": value}


def error(id_, code, message):
    return {"jsonrpc": "2.0", "id": id_, "error": {"code": code, "message": message}}


def build_server(workspace, lower, scratch):
    """Builds the workspace's server and returns a copy of it in `scratch`: other workspaces with the same
    executable name share the target directory."""
    p = cargo(workspace, "build", "-p", f"{lower}-server")
    assert p.returncode == 0, p.stderr
    copy = scratch / lower
    shutil.copy2(Path(TARGET_DIR) / "debug" / lower, copy)
    return copy


def scaffold_server(name, lower, scratch):
    """Scaffolds a corvel called `name` under `scratch` with the real tamsel and builds its server."""
    r = run_tamsel("scaffold", "new-corvel", name, "Edge relay", "-o", str(scratch / name))
    assert r.status == 0, r.out + r.err
    return build_server(scratch / name, lower, scratch)


def server_bin_fixture(name, lower):
    """A module-scoped `server_bin` fixture: the server of a corvel called `name`, scaffolded and built once.
    A module takes it with `server_bin = server_bin_fixture(NAME, LOWER)`."""
    @pytest.fixture(scope="module")
    def server_bin(tmp_path_factory):
        return scaffold_server(name, lower, tmp_path_factory.mktemp("corvel"))
    return server_bin


class Server:
    def __init__(self, proc, log_path):
        self.proc, self.log_path = proc, log_path

    def log(self):
        if self.log_path is None:
            return f"(the log goes to a pipe; exit status {self.proc.poll()})"
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, text):
        deadline = time.monotonic() + WAIT
        while text not in self.log():
            assert self.proc.poll() is None, f"server ended early:\n{self.log()}"
            assert time.monotonic() < deadline, f"no {text!r} in the log:\n{self.log()}"
            time.sleep(0.05)


def server_env(log_dir, env):
    """This process's environment with only `env` of the server's own variables set."""
    # {UPPER}_LOG_LEVEL is named after the corvel.
    full_env = {k: v for k, v in os.environ.items() if k not in SERVER_VARIABLES and not k.endswith("_LOG_LEVEL")}
    full_env.update({"NO_COLOR": "1", "XDG_RUNTIME_DIR": str(log_dir / "no-runtime-dir"), **env})
    return full_env


@contextlib.contextmanager
def running(binary, log_dir, env, args=(), wrapper=(), output=None):
    """Runs the server with only `env` of its own variables set; always kills it.

    `wrapper` is a command that execs the server, such as `prlimit --data=…`, so that the process is still the
    server's. The log goes to `log_dir`/server.log, or to the descriptor `output` (standard output and error both).
    """
    log_path = None if output is not None else log_dir / "server.log"
    with contextlib.ExitStack() as files:
        log = output if output is not None else files.enter_context(open(log_path, "wb"))
        proc = subprocess.Popen([*wrapper, str(binary), *args], env=server_env(log_dir, env), stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        yield Server(proc, log_path)
    finally:
        proc.kill()
        proc.wait(timeout=WAIT)


def connect_when_ready(server, family, address):
    """A connection to the server, retried until it accepts."""
    deadline = time.monotonic() + WAIT
    while True:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(WAIT)
        try:
            s.connect(address)
            return s
        except OSError:
            s.close()
            assert server.proc.poll() is None, f"server ended early:\n{server.log()}"
            assert time.monotonic() < deadline, f"server never accepted on {address}:\n{server.log()}"
            time.sleep(0.05)


def tcp_env(port):
    return {"TRANSPORT_ENDPOINT": json.dumps({"transport": "tcp", "host": "127.0.0.1", "port": port})}


def socket_path_of(server_bin, short_tmp):
    """Where `serving` puts the Unix socket: the server names it after its executable."""
    return short_tmp / "sock" / f"{Path(server_bin).name}.sock"


@contextlib.contextmanager
def serving(server_bin, short_tmp, transport, extra_env=None, **how):
    """A running server over `transport` ("tcp" or "unix"), and a function that opens a connection to it; `how`
    goes to `running`."""
    if transport == "tcp":
        address, family = ("127.0.0.1", free_port(socket.AF_INET, "127.0.0.1")), socket.AF_INET
        env = tcp_env(address[1])
    else:
        address, family = str(socket_path_of(server_bin, short_tmp)), socket.AF_UNIX
        env = {"HEARTHOS_SOCKET_DIR": str(short_tmp / "sock")}
    with running(server_bin, short_tmp, {**env, **(extra_env or {})}, **how) as server:
        server.address, server.family = address, family
        yield server, lambda: connect_when_ready(server, family, address)


LIVENESS = request(1, "health.liveness")
ALIVE = result(1, {"alive": True})


def assert_answered_quickly(connect, within=1.0):
    started = time.monotonic()
    with connect() as s:
        s.sendall(b"\xec\x01" + LIVENESS)
        assert read_lines(s, 1) == [ALIVE]
    assert time.monotonic() - started < within


def closed_by_server(s, within):
    """Whether the server closes `s` (end of stream or reset) within `within` seconds."""
    s.settimeout(within)
    try:
        while s.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def send_in_background(s, data):
    """Sends `data` on a thread, ignoring the failure when the server closes first."""
    def send():
        with contextlib.suppress(OSError):
            s.sendall(data)
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


def reset(s):
    """Closes `s` with a reset (RST) instead of an orderly end of stream."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def memory_kib(pid, field="VmHWM"):
    """A memory figure of the process from /proc: VmHWM (peak) or VmRSS (now), in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(f"{field}:"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def read_until_closed(s):
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    return data


def read_lines(s, count):
    data = b""
    while data.count(b"\n") < count:
        chunk = s.recv(4096)
        assert chunk, f"connection closed after {data!r}"
        data += chunk
    lines = data.split(b"\n")
    assert lines[count:] == [b""], f"more than {count} lines: {data!r}"
    return [json.loads(line) for line in lines[:count]]


class FakePeer(threading.Thread):
    """A Unix socket peer that records one request line and answers it with one line."""

    def __init__(self, path, answer):
        super().__init__(daemon=True)
        self.answer, self.received, self.received_at = answer, None, None
        path.parent.mkdir(parents=True, exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(path))
        self.listener.listen(1)
        self.listener.settimeout(WAIT)
        self.start()

    def run(self):
        with self.listener, contextlib.suppress(OSError):
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(WAIT)
                data = b""
                while not data.endswith(b"\n") and (chunk := conn.recv(4096)):
                    data += chunk
                self.received = json.loads(data)
                self.received_at = time.monotonic()
                conn.sendall(self.answer)



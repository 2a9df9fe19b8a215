"""The real client against peers that abuse it: a tunnel server with a valid certificate that asks
for thousands of proxy connections and never uses them (the client keeps a bounded number
waiting), and an HTTP proxy whose answer carries terminal control sequences (the log shows them
escaped, on standard output and in the file)."""
import os
import socket
import ssl
import threading
import time

import wire
from devserver import BUILD_DIR, account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import ThreadedTcpServer

LOCAL_CA = BUILD_DIR / "local-ca"
TOKEN = "e2e-hostile-token"
REQUESTS = 3000
DEFAULT_LIMIT = 256
AT_LIMIT = "proxy connections are waiting for the server to use them"
# A new window title, then a cleared screen.
HOSTILE_REASON = b"Denied \x1b]0;PWNED\x07\x1b[2J\x9b!"


class FloodingServer(ThreadedTcpServer):
    """A tunnel server: the control connection gets its AuthResp and then `requests` ReqProxy at
    once; every proxy connection's RegProxy is taken and the connection left waiting."""

    def __init__(self, requests: int):
        self._requests = requests
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(str(LOCAL_CA / "server-chain.crt"), str(LOCAL_CA / "server.key"))
        self.registered: list[wire.FrameConn] = []
        self.changed = threading.Condition()
        super().__init__()

    def handle(self, conn: socket.socket) -> None:
        try:
            framed = wire.FrameConn(self._track(self._tls.wrap_socket(conn, server_side=True)))
            first = framed.read()
        except (OSError, ssl.SSLError, EOFError, ValueError):
            return
        if first.type == "Auth":
            framed.send("AuthResp", {"Version": "2", "MmVersion": "2.1", "ClientId": "flooded"})
            framed.send_raw(wire.encode_frame(wire.encode_body("ReqProxy")) * self._requests)
        elif first.type == "RegProxy":
            with self.changed:
                self.registered.append(framed)
                self.changed.notify_all()
        framed.sock.settimeout(None)
        try:  # pings are left unanswered: the test is over long before that matters
            while framed.sock.recv(1 << 16):
                pass
        except (OSError, ssl.SSLError):
            pass

    def count(self) -> int:
        with self.changed:
            return len(self.registered)


def open_descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled(server: FloodingServer, expected: int, quiet: float = 1.0) -> int:
    """Waits until `expected` proxy connections registered, then `quiet` seconds more, and
    returns how many registered in all."""
    wire.wait_for(lambda: server.count() >= expected, f"{expected} proxy connections", timeout=30)
    time.sleep(quiet)
    return server.count()


def test_a_flood_of_proxy_requests_keeps_only_the_limit_waiting(client, client_facing_devserver,
                                                                 echo):
    server = FloodingServer(REQUESTS)
    try:
        client_facing_devserver([account([tunnel("echo", "tcp", echo.addr)], authtoken=TOKEN)],
                                inspect_addr="disabled", server_addr=server.addr)
        running = client.start("-log=stdout", "-log-level=INFO", f"-authtoken={TOKEN}")
        assert settled(server, DEFAULT_LIMIT) == DEFAULT_LIMIT
        pid = running.proc.pid
        assert open_descriptors(pid) < DEFAULT_LIMIT + 64
        (line,) = [line for line in running.lines() if AT_LIMIT in line]
        assert f"[WARN] [client] {DEFAULT_LIMIT} {AT_LIMIT}" in line

        # Connections the server gives up on make room for held requests, one for one.
        for framed in server.registered[:10]:
            framed.sock.shutdown(socket.SHUT_RDWR)
        assert settled(server, DEFAULT_LIMIT + 10) == DEFAULT_LIMIT + 10
        assert len([line for line in running.lines() if AT_LIMIT in line]) == 1
        assert running.proc.poll() is None
    finally:
        server.close()


def test_the_limit_of_waiting_proxy_connections_is_settable(client, client_facing_devserver,
                                                            echo):
    server = FloodingServer(100)
    try:
        client_facing_devserver([account([tunnel("echo", "tcp", echo.addr)], authtoken=TOKEN)],
                                inspect_addr="disabled", server_addr=server.addr)
        client.write_config("[default]\nmax_waiting_proxies = 7\n")
        running = client.start("-log=stdout", "-log-level=INFO", f"-authtoken={TOKEN}")
        assert settled(server, 7) == 7
        running.wait_for_output(f"[WARN] [client] 7 {AT_LIMIT}")
    finally:
        server.close()


class HostileProxy(ThreadedTcpServer):
    """Answers every CONNECT with a 407 whose reason phrase holds `reason`'s raw bytes."""

    def __init__(self, reason: bytes):
        self._reason = reason
        self.answered = 0
        super().__init__()

    def handle(self, conn: socket.socket) -> None:
        conn.settimeout(wire.IO_TIMEOUT)
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            conn.sendall(b"HTTP/1.1 407 " + self._reason + b"\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            with self._lock:
                self.answered += 1
        except OSError:
            pass
        finally:
            conn.close()


def test_control_bytes_of_a_proxys_answer_reach_the_log_escaped(client, tmp_path):
    with HostileProxy(HOSTILE_REASON) as proxy:
        client.write_config(f"[default]\nhttp_proxy = http://{proxy.addr}\n")
        on_stdout = client.start("-log=stdout")
        log_file = tmp_path / "kelvo.log"
        to_file = client.start(f"-log={log_file}")
        escaped = "Denied \\x1b]0;PWNED\\x07\\x1b[2J\\x9b!"
        line = on_stdout.wait_for_output(escaped)
        assert "[EROR]" in line
        wire.wait_for(lambda: log_file.exists() and escaped.encode() in log_file.read_bytes(),
                      "the escaped reason in the log file")
        on_stdout.stop()
        to_file.stop()
        for name, written in (("stdout", on_stdout.stdout.encode()),
                              ("file", log_file.read_bytes())):
            assert b"\x1b" not in written and b"\x07" not in written, name
            assert b"\x9b" not in written, name

"""The real client against a tunnel server that holds a valid certificate and abuses it: it asks
for thousands of proxy connections and never uses them. The client keeps a bounded number waiting
and opens another only as one of those is used or fails."""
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

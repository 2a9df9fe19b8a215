"""A small HTTP CONNECT proxy on 127.0.0.1, run in threads, for tests that dial through a proxy.

With credentials it answers 407 to any CONNECT without the matching Basic `Proxy-Authorization`.
It only opens tunnels to 127.0.0.1 and records every tunnel it opened (target and the
credentials header), so a test can count what went through it. `answer_delay` holds each answer
to a CONNECT back for that many seconds (a slow proxy).
"""
import base64
import dataclasses
import socket

from local_services import ThreadedTcpServer

HEAD_LIMIT = 16 << 10
IO_TIMEOUT = 10.0


def basic_credentials(user: str, password: str) -> str:
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


@dataclasses.dataclass
class Tunnel:
    target: str          # host:port as the CONNECT line named it
    authorization: str   # the Proxy-Authorization header as received, "" without one


class ConnectProxy(ThreadedTcpServer):
    def __init__(self, user: str | None = None, password: str | None = None, port: int = 0,
                 answer_delay: float = 0.0):
        self.answer_delay = answer_delay
        self.credentials = basic_credentials(user, password or "") if user is not None else None
        self._tunnels: list[Tunnel] = []
        self._refused: list[str] = []  # status lines of the answers other than 200
        super().__init__(port)

    def url(self, user: str | None = None, password: str | None = None) -> str:
        userinfo = "" if user is None else (user if password is None else f"{user}:{password}") + "@"
        return f"http://{userinfo}{self.addr}"

    @property
    def tunnels(self) -> list[Tunnel]:
        with self._lock:
            return list(self._tunnels)

    @property
    def refused(self) -> list[str]:
        with self._lock:
            return list(self._refused)

    def count(self, target: str) -> int:
        return sum(1 for t in self.tunnels if t.target == target)

    # ---- serving ------------------------------------------------------------------------------

    def _refuse(self, conn: socket.socket, status: str, extra: str = "") -> None:
        with self._lock:
            self._refused.append(status)
        conn.sendall(f"HTTP/1.1 {status}\r\n{extra}Content-Length: 0\r\n"
                     "Connection: close\r\n\r\n".encode())

    def handle(self, conn: socket.socket) -> None:
        conn.settimeout(IO_TIMEOUT)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk or len(head) > HEAD_LIMIT:
                    conn.close()
                    return
                head += chunk
            head, _, early = head.partition(b"\r\n\r\n")
            request_line, *header_lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in header_lines:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            method, target, _version = (request_line.split(" ") + ["", ""])[:3]
            authorization = headers.get("proxy-authorization", "")
            if method != "CONNECT":
                self._refuse(conn, "405 Method Not Allowed")
                conn.close()
                return
            if self.credentials is not None and authorization != self.credentials:
                self._refuse(conn, "407 Proxy Authentication Required",
                             'Proxy-Authenticate: Basic realm="kelvo-e2e"\r\n')
                conn.close()
                return
            host, _, port = target.rpartition(":")
            if host.strip("[]") not in ("127.0.0.1", "localhost") or not port.isdigit():
                self._refuse(conn, "403 Forbidden")  # tests stay on this machine
                conn.close()
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=IO_TIMEOUT)
            except OSError:
                self._refuse(conn, "502 Bad Gateway")
                conn.close()
                return
            self._track(upstream)
            with self._lock:
                self._tunnels.append(Tunnel(target, authorization))
            if self._stop.wait(self.answer_delay):
                conn.close()
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if early:
                upstream.sendall(early)
        except OSError:
            conn.close()
            return
        conn.settimeout(None)
        upstream.settimeout(None)
        self._spawn(self._pipe, upstream, conn)
        self._pipe(conn, upstream)

    @staticmethod
    def _pipe(src: socket.socket, dst: socket.socket) -> None:
        """Copies until `src` ends, then passes the end on as a half-close."""
        try:
            while chunk := src.recv(1 << 16):
                dst.sendall(chunk)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

"""A tunnel server address that misbehaves on purpose, in front of the real devserver.

Each connection it accepts takes the next behaviour of its script (then "relay" for ever after):

- "silent": accepts the TCP connection, reads what comes and says nothing;
- "late":   does the TLS handshake itself (the local CA's server certificate), passes the Auth on
            to the devserver and holds the devserver's answer back for `late_by` seconds;
- "relay":  passes the bytes through to the devserver untouched (TLS end to end), a sane server.

It records, per connection, its behaviour and how long the client kept it open, so a test can
tell when the client gave up.
"""
import dataclasses
import socket
import ssl
import threading
import time

import wire
from devserver import BUILD_DIR
from local_services import ThreadedTcpServer

LOCAL_CA = BUILD_DIR / "local-ca"


@dataclasses.dataclass
class Accepted:
    behaviour: str
    accepted_at: float
    closed_at: float | None = None  # when the client's end was seen closed
    closed: threading.Event = dataclasses.field(default_factory=threading.Event)

    @property
    def held(self) -> float | None:
        return None if self.closed_at is None else self.closed_at - self.accepted_at


class StallingFront(ThreadedTcpServer):
    def __init__(self, script: list[str], late_by: float = 30.0):
        self.upstream = ""  # the devserver's tunnel address, "127.0.0.1:port", set before use
        self._script = list(script)
        self._late_by = late_by
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(str(LOCAL_CA / "server-chain.crt"), str(LOCAL_CA / "server.key"))
        self._upstream_tls = wire.tls_context(LOCAL_CA / "root.crt")
        self.accepted: list[Accepted] = []
        super().__init__()

    def script(self, behaviours: list[str]) -> None:
        """Behaviours for the next connections, before the relay that follows them."""
        with self._lock:
            self._script = list(behaviours)

    def handle(self, conn: socket.socket) -> None:
        with self._lock:
            behaviour = self._script.pop(0) if self._script else "relay"
            record = Accepted(behaviour, time.monotonic())
            self.accepted.append(record)
        {"silent": self._silent, "late": self._late, "relay": self._relay}[behaviour](conn, record)

    @staticmethod
    def _drain(conn, record: Accepted) -> None:
        """Reads until the client closes (or the front stops), and notes when."""
        try:
            while conn.recv(1 << 16):
                pass
        except (OSError, ssl.SSLError):
            pass
        record.closed_at = time.monotonic()
        record.closed.set()

    def _silent(self, conn: socket.socket, record: Accepted) -> None:
        self._drain(conn, record)

    def _late(self, conn: socket.socket, record: Accepted) -> None:
        upstream = None
        try:
            tls = self._track(self._tls.wrap_socket(conn, server_side=True))
            client = wire.FrameConn(tls)
            auth = client.read_frame()
            upstream = wire.dial_tls(self.upstream, self._upstream_tls)
            self._track(upstream.sock)
            upstream.send_raw(wire.encode_frame(auth))
            answer = upstream.read_frame()
        except (OSError, ssl.SSLError, EOFError):
            record.closed_at = time.monotonic()
            record.closed.set()
            if upstream:
                upstream.close()
            return
        # The answer waits; the client's end closing meanwhile is what the test looks for.
        tls.settimeout(None)
        waiter = threading.Thread(target=self._drain, args=(tls, record), daemon=True)
        waiter.start()
        if not record.closed.wait(self._late_by) and not self._stop.is_set():
            try:
                client.send_raw(wire.encode_frame(answer))
            except OSError:
                pass
        waiter.join()
        upstream.close()  # the devserver forgets the session nobody heard of

    def _relay(self, conn: socket.socket, record: Accepted) -> None:
        if self._relay_to(conn, wire.split_addr(self.upstream)):
            record.closed_at = time.monotonic()
            record.closed.set()

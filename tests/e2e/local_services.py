"""Local services on 127.0.0.1 that the client's tunnels lead to, each run in threads.

Every service is a context manager: it binds port 0 (or the port it is given) when it is made,
serves until the `with` block ends, and then closes its sockets and joins its threads, so nothing
outlives the test that used it.
"""
import concurrent.futures
import hashlib
import http.server
import queue
import socket
import threading

import wire

ACCEPT_POLL = 0.05  # how often a blocked accept or recvfrom looks at the stop flag
JOIN_TIMEOUT = 5.0
MIB = 1 << 20


def _close_quietly(sock: socket.socket) -> None:
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class ThreadedTcpServer:
    """Accepts connections on 127.0.0.1 in one thread and hands each to `handle` in a thread of
    its own. A subclass passes the other sockets it opens to `_track` and starts its other
    threads with `_spawn`; `close` shuts every tracked socket (the accepted ones too) and joins
    the threads. A connection stays open when `handle` returns, until `close`: a relay's other
    direction may still be using it.

    A subclass sets up what `handle` uses before it calls `__init__`, which starts accepting.
    `listener` is a socket already listening (one bound to a fixed address); without it the
    server listens on `port`."""

    def __init__(self, port: int = 0, *, listener: socket.socket | None = None):
        self._listener = listener or socket.create_server(("127.0.0.1", port))
        self._listener.settimeout(ACCEPT_POLL)
        self.port = self._listener.getsockname()[1]
        self.addr = f"127.0.0.1:{self.port}"
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._socks: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def handle(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def _track(self, sock: socket.socket) -> socket.socket:
        with self._lock:
            self._socks.append(sock)
        return sock

    def _spawn(self, target, *args) -> None:
        worker = threading.Thread(target=target, args=args, daemon=True)
        with self._lock:
            self._threads.append(worker)
        worker.start()

    def _relay_to(self, conn: socket.socket, address: tuple[str, int]) -> bool:
        """Passes bytes both ways between `conn` and a new connection to `address` until one of
        them ends. False, with `conn` closed, when that connection cannot be made."""
        try:
            upstream = self._track(socket.create_connection(address))
        except OSError:
            conn.close()
            return False
        self._spawn(wire.pipe, upstream, conn)
        wire.pipe(conn, upstream)
        return True

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            conn.settimeout(None)
            self._spawn(self._handle, self._track(conn))

    def _handle(self, conn: socket.socket) -> None:
        try:
            self.handle(conn)
        except OSError:
            pass  # the peer went away, or close() shut the socket under us

    def close(self) -> None:
        self._stop.set()
        self._acceptor.join(JOIN_TIMEOUT)
        self._listener.close()
        with self._lock:
            socks, threads = list(self._socks), list(self._threads)
        for sock in socks:
            _close_quietly(sock)
        for worker in threads:
            worker.join(JOIN_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class TcpService(ThreadedTcpServer):
    """Serves each connection with `serve` and then closes it, so the peer sees the end."""

    def handle(self, conn: socket.socket) -> None:
        try:
            self.serve(conn)
        finally:
            _close_quietly(conn)

    def serve(self, conn: socket.socket) -> None:
        raise NotImplementedError


class TcpEcho(TcpService):
    """Sends every byte back until the peer closes; then puts the number of bytes echoed on
    that connection in `ended`."""

    def __init__(self, port: int = 0):
        self.ended: "queue.Queue[int]" = queue.Queue()
        super().__init__(port)

    def serve(self, conn: socket.socket) -> None:
        echoed = 0
        try:
            while chunk := conn.recv(1 << 16):
                conn.sendall(chunk)
                echoed += len(chunk)
        finally:
            self.ended.put(echoed)


class TcpGreeter(TcpService):
    """Speaks first: sends its greeting on each connection and closes it."""

    def __init__(self, greeting: bytes, port: int = 0):
        self.greeting = greeting
        super().__init__(port)

    def serve(self, conn: socket.socket) -> None:
        conn.sendall(self.greeting)


def source_bytes(size: int, seed: bytes) -> bytes:
    """`size` bytes that look random (every byte value, no repeating pattern a shifted or
    duplicated block could hide behind) and that a test can make again from the seed."""
    blocks = []
    counter = 0
    while 32 * len(blocks) < size:
        blocks.append(hashlib.sha256(seed + counter.to_bytes(8, "little")).digest())
        counter += 1
    return b"".join(blocks)[:size]


class TcpBulk(TcpService):
    """Sink and source for checksummed bulk transfers: on each connection it sends its own
    `size` bytes at once while it reads `size` bytes from the peer, then waits for the peer to
    close. Each connection's result, (bytes received, sha256 of them), goes to `results`.

    Neither side relies on a half-close: a tunnel may close both directions when one ends."""

    def __init__(self, size: int = 10 * MIB, port: int = 0):
        self.size = size
        self.data = source_bytes(size, b"local service")
        self.digest = hashlib.sha256(self.data).hexdigest()
        self.results: "queue.Queue[tuple[int, str]]" = queue.Queue()
        super().__init__(port)

    def serve(self, conn: socket.socket) -> None:
        sender = threading.Thread(target=self._send, args=(conn,), daemon=True)
        sender.start()
        received, digest = 0, hashlib.sha256()
        while received < self.size:
            chunk = conn.recv(min(1 << 16, self.size - received))
            if not chunk:
                break
            received += len(chunk)
            digest.update(chunk)
        self.results.put((received, digest.hexdigest()))
        sender.join()
        while conn.recv(1 << 16):
            pass

    def _send(self, conn: socket.socket) -> None:
        try:
            conn.sendall(self.data)
        except OSError:
            pass

    def result(self, timeout: float = 30.0) -> tuple[int, str]:
        return self.results.get(timeout=timeout)


def exchange(sock: socket.socket, data: bytes, expect: int, timeout: float) -> tuple[int, str]:
    """The public side of a bulk transfer: sends `data` while reading `expect` bytes; returns
    (bytes read, their sha256)."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        sent = pool.submit(sock.sendall, data)
        got, digest = 0, hashlib.sha256()
        while got < expect:
            chunk = sock.recv(min(1 << 16, expect - got))
            if not chunk:
                break
            got += len(chunk)
            digest.update(chunk)
        sent.result(timeout)
    return got, digest.hexdigest()


class ThreadedHttpServer:
    """`handler` served on a free loopback port, each request on a thread of its own."""

    def __init__(self, handler):
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._server.daemon_threads = True
        self.addr = f"127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": ACCEPT_POLL}, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._server.shutdown()
        self._thread.join(JOIN_TIMEOUT)
        self._server.server_close()


class HttpService:
    """An HTTP/1.1 server with keep-alive. POST answers with the request body itself; any other
    method with a short text naming the method and path. Every request is recorded (method,
    path, headers, body length and sha256, the peer's port) in `requests`, in order."""

    def __init__(self, port: int = 0):
        service = self
        self.requests: list[dict] = []
        self._lock = threading.Lock()
        self._conns: list[socket.socket] = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass  # the test reads `requests`, not a log

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with service._lock:
                    service.requests.append({
                        "method": self.command, "path": self.path,
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "length": len(body), "sha256": hashlib.sha256(body).hexdigest(),
                        "peer_port": self.client_address[1]})
                reply = body if self.command == "POST" else f"{self.command} {self.path}".encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = do_PUT = do_DELETE = _answer

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                conn, addr = super().get_request()
                with service._lock:
                    service._conns.append(conn)
                return conn, addr

        self._server = Server(("127.0.0.1", port), Handler)
        self.port = self._server.server_address[1]
        self.addr = f"127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": ACCEPT_POLL}, daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._server.shutdown()
        self._thread.join(JOIN_TIMEOUT)
        with self._lock:
            conns = list(self._conns)
        for conn in conns:  # ends the keep-alive connections still waiting for a request
            _close_quietly(conn)
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class UdpEcho:
    """Sends every datagram back to where it came from, and records each sender's address in
    `peers` (host, port), in order of arrival, one entry per datagram."""

    def __init__(self, port: int = 0):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(("127.0.0.1", port))
        self._sock.settimeout(ACCEPT_POLL)
        self.port = self._sock.getsockname()[1]
        self.addr = f"127.0.0.1:{self.port}"
        self._lock = threading.Lock()
        self._peers: list[tuple[str, int]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def peers(self) -> list[tuple[str, int]]:
        with self._lock:
            return list(self._peers)

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                data, peer = self._sock.recvfrom(1 << 16)
            except TimeoutError:
                continue
            except OSError:
                return
            with self._lock:
                self._peers.append(peer)
            try:
                self._sock.sendto(data, peer)
            except OSError:
                pass

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(JOIN_TIMEOUT)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


class DeadPort:
    """A TCP port on which nothing listens, held (bound, never listening) for as long as the
    `with` block lasts, so that no other program can start listening there meanwhile."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self.addr = f"127.0.0.1:{self.port}"

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._sock.close()

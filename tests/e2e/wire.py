"""A small client of the tunnel service written from the wire format alone.

It shares no code with the product, so the end-to-end tests can hold the devserver (the peer the
real client is built against) to the format itself: frames with an 8-byte little-endian length,
JSON envelopes, UdpPacket with base64 content, and the signed account API.
"""
import base64
import dataclasses
import hashlib
import http.client
import json
import re
import socket
import ssl
import struct
import time

IO_TIMEOUT = 10.0  # every blocking step of a test is bounded by this
MAX_FRAME = 16 << 20  # larger prefixes are reported, never allocated

_LENGTH = struct.Struct("<q")


def split_addr(addr: str) -> tuple[str, int]:
    host, _, port = addr.rpartition(":")
    return host.strip("[]"), int(port)


def url_port(url: str) -> int:
    return int(url.rsplit(":", 1)[1])


# ---- framing -------------------------------------------------------------------------------

def encode_body(type_: str, payload: dict | None = None) -> bytes:
    """Compact JSON with <, > and & escaped as the client writes them (only strings hold them)."""
    envelope = {"Type": type_, "Payload": payload if payload is not None else {}}
    text = json.dumps(envelope, separators=(",", ":"), ensure_ascii=False)
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
        text = text.replace(char, escape)
    return text.encode()


def encode_frame(body: bytes) -> bytes:
    return _LENGTH.pack(len(body)) + body


class OversizedFrame(Exception):
    """A length prefix beyond what a sane peer sends; the body is left unread."""

    def __init__(self, length: int):
        super().__init__(f"frame length {length}")
        self.length = length


@dataclasses.dataclass
class Msg:
    type: str
    payload: dict


class FrameConn:
    """Frames over one stream socket. Reads take exactly what they need, so after a StartProxy the
    raw bytes that follow are still in the socket for `sock.recv`."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        sock.settimeout(IO_TIMEOUT)

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def send(self, type_: str, payload: dict | None = None) -> None:
        self.send_raw(encode_frame(encode_body(type_, payload)))

    def read_exact(self, n: int) -> bytes:
        got = bytearray()
        while len(got) < n:
            chunk = self.sock.recv(min(n - len(got), 1 << 16))
            if not chunk:
                raise EOFError(f"connection ended after {len(got)} of {n} bytes")
            got += chunk
        return bytes(got)

    def read_frame(self) -> bytes:
        (length,) = _LENGTH.unpack(self.read_exact(_LENGTH.size))
        if length < 0 or length > MAX_FRAME:
            raise OversizedFrame(length)
        return self.read_exact(length)

    def read(self) -> Msg:
        envelope = json.loads(self.read_frame())
        return Msg(envelope["Type"], envelope["Payload"])

    def expect(self, type_: str, skip: tuple[str, ...] = ("ReqProxy",)) -> dict:
        """The payload of the next message of `type_`; messages named in `skip` are passed over."""
        while True:
            m = self.read()
            if m.type == type_:
                return m.payload
            if m.type not in skip:
                raise AssertionError(f"expected {type_}, got {m.type} {m.payload}")

    def read_until_closed(self, limit: int = 1000) -> list[Msg]:
        """Every message up to the end of the connection."""
        seen = []
        for _ in range(limit):
            try:
                seen.append(self.read())
            except (EOFError, ConnectionError, ssl.SSLError):
                return seen
        raise AssertionError(f"connection still open after {limit} messages")


def ended_without_message(conn: FrameConn) -> bool:
    """True when the peer closes (or resets) the connection before sending a whole frame."""
    try:
        conn.read_frame()
    except (EOFError, ConnectionError, ssl.SSLError):
        return True
    return False


def dial_tls(addr: str, ctx: ssl.SSLContext) -> FrameConn:
    host, port = split_addr(addr)
    raw = socket.create_connection((host, port), timeout=IO_TIMEOUT)
    return FrameConn(ctx.wrap_socket(raw, server_hostname=host))


def tls_context(root_ca) -> ssl.SSLContext:
    return ssl.create_default_context(cafile=str(root_ca))


# ---- messages ------------------------------------------------------------------------------

def auth_msg(*, auth_token: str = "", client_token: str = "", client_id: str = "",
             user_id: int = 0, mm_version: str = "2.3", arch: str = "amd64") -> dict:
    return {"Version": "4", "MmVersion": mm_version, "User": auth_token, "Password": "",
            "OS": "linux", "Arch": arch, "ClientId": client_id, "UserId": user_id,
            "AuthToken": auth_token, "ClientToken": client_token}


def udp_packet(content: bytes, src: str, dst: str) -> dict:
    return {"content": base64.b64encode(content).decode(), "src": src, "dst": dst}


def udp_content(payload: dict) -> bytes:
    return base64.b64decode(payload["content"], validate=True)


def sock_addr(sock: socket.socket) -> str:
    host, port = sock.getsockname()[:2]
    return f"{host}:{port}"


class Session:
    """One client's control connection: Auth sent, AuthResp read; the caller reads the rest."""

    def __init__(self, tunnel_addr: str, ctx: ssl.SSLContext, **auth_fields):
        self.tunnel_addr = tunnel_addr
        self.ctx = ctx
        self.auth = auth_msg(**auth_fields)
        self.control = dial_tls(tunnel_addr, ctx)
        self.control.send("Auth", self.auth)
        first = self.control.read()
        assert first.type == "AuthResp", first
        self.auth_resp = first.payload
        self.client_id = first.payload.get("ClientId", "")
        self.req_proxies = 0

    def close(self) -> None:
        self.control.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def collect(self, new_tunnels: int, req_proxies: int = 0) -> list[dict]:
        """Reads until `new_tunnels` NewTunnel and `req_proxies` ReqProxy messages have come;
        returns the NewTunnel payloads. Any other message is a fault."""
        tunnels = []
        while len(tunnels) < new_tunnels or self.req_proxies < req_proxies:
            m = self.control.read()
            if m.type == "NewTunnel":
                tunnels.append(m.payload)
            elif m.type == "ReqProxy":
                self.req_proxies += 1
            else:
                raise AssertionError(f"unexpected {m.type} {m.payload}")
        return tunnels

    def ping(self) -> None:
        """Ping, then wait for the Pong, counting the ReqProxy messages passed on the way."""
        self.control.send("Ping")
        while (m := self.control.read()).type != "Pong":
            assert m.type == "ReqProxy", m
            self.req_proxies += 1

    def open_proxy(self) -> FrameConn:
        proxy = dial_tls(self.tunnel_addr, self.ctx)
        proxy.send("RegProxy", {"ClientId": self.client_id})
        return proxy


# ---- account API ---------------------------------------------------------------------------

def upt(salt: str, path: str, expiry: int) -> str:
    digest = hashlib.md5(f"{salt}&{expiry}&{path}".encode()).hexdigest()
    return digest[12:20] + str(expiry)


def signed_path(salt: str, path: str, now: float | None = None) -> str:
    expiry = int(now if now is not None else time.time()) + 300
    return f"{path}?_upt={upt(salt, path, expiry)}"


def login(addr: str, ctx: ssl.SSLContext, *, path: str, app_token: str,
          authtoken: str = "", clienttoken: str = "",
          body: bytes | None = None) -> tuple[int, dict]:
    """POSTs the login as the client does; returns the HTTP status and the decoded answer."""
    if body is None:
        body = json.dumps({"Authtoken": authtoken, "Clienttoken": clienttoken,
                           "Token": app_token}).encode()
    host, port = split_addr(addr)
    conn = http.client.HTTPSConnection(host, port, context=ctx, timeout=IO_TIMEOUT)
    try:
        conn.request("POST", path, body=body, headers={
            "User-Agent": "Kelvo Client", "Content-Type": "application/json; charset=utf-8"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


# ---- plain HTTP (admin interface and public side) ------------------------------------------

def http_request(addr: str, method: str, path: str, *, host: str | None = None,
                 body: bytes | None = None, ctx: ssl.SSLContext | None = None) -> tuple[int, bytes]:
    h, port = split_addr(addr)
    conn = (http.client.HTTPSConnection(h, port, context=ctx, timeout=IO_TIMEOUT) if ctx
            else http.client.HTTPConnection(h, port, timeout=IO_TIMEOUT))
    headers = {"Host": host} if host else {}
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class Admin:
    def __init__(self, addr: str):
        self.addr = addr

    def _post(self, path: str, body: bytes) -> None:
        status, answer = http_request(self.addr, "POST", path, body=body)
        assert status == 200, (path, status, answer)

    def state(self) -> dict:
        status, body = http_request(self.addr, "GET", "/state")
        assert status == 200, (status, body)
        return json.loads(body)

    def set_faults(self, **faults) -> None:
        """Sets the named faults and clears all others."""
        self._post("/faults", json.dumps(faults).encode())

    def drop(self) -> None:
        self._post("/drop", b"")

    def client(self, client_id: str) -> dict | None:
        for c in self.state()["clients"]:
            if c["client_id"] == client_id:
                return c
        return None


def wait_for(condition, what: str, timeout: float = IO_TIMEOUT, interval: float = 0.02):
    """Polls `condition` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def pipe(src: socket.socket, dst: socket.socket) -> None:
    """Copies from `src` to `dst` until `src` ends, then shuts both down (a relay in a test)."""
    try:
        while chunk := src.recv(1 << 16):
            dst.sendall(chunk)
    except OSError:
        pass
    for sock in (src, dst):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def echoes(dev, data: bytes = b"still tunnelling\x00\xff" * 64) -> None:
    """Bytes sent to the devserver's "echo" tunnel come back unchanged."""
    address = ("127.0.0.1", url_port(dev.urls["echo"]))
    with FrameConn(socket.create_connection(address, timeout=IO_TIMEOUT)) as public:
        public.send_raw(data)
        assert public.read_exact(len(data)) == data


def reconnect_waits(running) -> list[int]:
    """The waits, in seconds, the client has logged before each reconnection so far."""
    return [int(n) for n in re.findall(r"\[INFO\] Waiting (\d+) seconds before reconnecting\n",
                                       running.stdout)]

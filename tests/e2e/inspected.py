"""The inspector under test: the browser that drives its page (headless Chromium through
playwright-core and browser_driver.js), the local services that record what reaches them, and
the client started with its inspector. Shared by the tests of the page and the bench of it."""
import dataclasses
import http.client
import http.server
import json
import pathlib
import queue
import re
import shutil
import socket
import subprocess
import threading

import pytest

import wire
from devserver import BUILD_DIR, account
from local_services import ThreadedHttpServer

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
PLAYWRIGHT = SOURCE_DIR / "assets" / "node_modules" / "playwright-core"
DRIVER = pathlib.Path(__file__).with_name("browser_driver.js")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
ARTIFACTS = BUILD_DIR / "test-artifacts"

TOKEN = "e2e-inspector-token"
STEP_TIMEOUT = 30.0  # one browser command; the driver bounds its own waits at 15 s

needs_chromium = pytest.mark.skipif(CHROMIUM is None,
                                    reason="chromium is not installed (scripts/setup installs it)")


@dataclasses.dataclass
class Answer:
    """What a RecordingService sends back for one request."""
    body: bytes
    kind: str = "text/plain"
    status: int = 200
    headers: tuple[tuple[str, str], ...] = ()  # sent between Content-Type and Content-Length


def read_body(request: http.server.BaseHTTPRequestHandler) -> bytes:
    """The body of the request being handled, by Content-Length or chunked (trailers skipped)."""
    if request.headers.get("Transfer-Encoding", "").lower() == "chunked":
        chunks = []
        while size := int(request.rfile.readline().split(b";")[0], 16):
            chunks.append(request.rfile.read(size))
            request.rfile.readline()
        while request.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass  # trailers
        return b"".join(chunks)
    length = int(request.headers.get("Content-Length") or 0)
    return request.rfile.read(length) if length else b""


class RecordingService:
    """A local service behind the tunnel that keeps every request it receives (method, path,
    headers, body) and answers each with `answer(path, body)`, which a subclass gives. A service
    with a handler of its own passes it, and the handler passes each request to `record`."""

    def __init__(self, handler=None):
        self.requests: list[dict] = []
        self._lock = threading.Lock()
        self._http = ThreadedHttpServer(handler or self._handler())
        self.addr = self._http.addr

    def answer(self, path: str, body: bytes) -> Answer:
        raise NotImplementedError

    def _handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def _answer(self):
                body = read_body(self)
                service.record(self, body)
                reply = service.answer(self.path, body)
                self.send_response(reply.status)
                self.send_header("Content-Type", reply.kind)
                for name, value in reply.headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)

            do_GET = do_POST = do_PUT = do_DELETE = _answer

        return Handler

    def record(self, request: http.server.BaseHTTPRequestHandler, body: bytes) -> None:
        with self._lock:
            self.requests.append({"method": request.command, "path": request.path,
                                  "headers": list(request.headers.items()), "body": body})

    def received(self) -> list[dict]:
        with self._lock:
            return list(self.requests)

    def close(self) -> None:
        self._http.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class InspectedService(RecordingService):
    """The local service behind the tunnel: answers JSON to /api/json, XML to /api/xml and text
    to anything else, and records every request it receives (method, path, headers, body)."""

    def answer(self, path: str, body: bytes) -> Answer:
        if path.startswith("/api/json"):
            return Answer(json.dumps({"ok": True, "got": len(body)}).encode(), "application/json")
        if path.startswith("/api/xml"):
            return Answer(f"<reply><got>{len(body)}</got></reply>".encode(), "application/xml")
        return Answer(b"hello from the local service")


def read_request(conn: socket.socket) -> tuple[bytes, bool]:
    """One request off a raw connection, as it came: its head and a body by Content-Length.
    False beside what came when the peer ended before the request did."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data, False
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0]
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    want = len(head) + 4 + (int(m.group(1)) if m else 0)
    while len(data) < want:
        chunk = conn.recv(65536)
        if not chunk:
            return data, False
        data += chunk
    return data, True


class Browser:
    """browser_driver.js as a process: one JSON command a line, one JSON answer a line."""

    def __init__(self):
        if not (PLAYWRIGHT / "package.json").exists():
            raise AssertionError(f"{PLAYWRIGHT} is missing: run scripts/setup (npm ci in assets/)")
        self.proc = subprocess.Popen(["node", str(DRIVER), CHROMIUM, str(PLAYWRIGHT)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self._answers: "queue.Queue[str]" = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._answers.put(line)
        self._answers.put("")

    def call(self, cmd: str, **args):
        self.proc.stdin.write(json.dumps({"cmd": cmd, **args}) + "\n")
        self.proc.stdin.flush()
        try:
            line = self._answers.get(timeout=STEP_TIMEOUT)
        except queue.Empty:
            raise AssertionError(f"browser step {cmd} {args} did not answer") from None
        if not line:
            raise AssertionError(f"browser driver ended: {self.proc.stderr.read()}")
        answer = json.loads(line)
        if not answer["ok"]:
            raise AssertionError(f"browser step {cmd} {args} failed: {answer['error']}\n"
                                 f"console: {self.console()}")
        return answer["value"]

    def console(self) -> list[str]:
        try:
            self.proc.stdin.write(json.dumps({"cmd": "console"}) + "\n")
            self.proc.stdin.flush()
            return json.loads(self._answers.get(timeout=STEP_TIMEOUT))["value"]
        except Exception:  # noqa: BLE001  (only for failure messages)
            return []

    def open_live(self, addr: str) -> None:
        """Opens the inspector page at `addr` and waits until its live feed is connected."""
        self.call("goto", url=f"http://{addr}/http/in")
        self.wait_console("connected websocket for real-time updates")

    def wait_console(self, text: str) -> None:
        wire.wait_for(lambda: any(text in line for line in self.console()),
                      f"{text!r} in the browser console", timeout=STEP_TIMEOUT)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"cmd": "close"}) + "\n")
                self.proc.stdin.close()
                self.proc.wait(20)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def public_request(dev, host: str, method: str, path: str, body: bytes | None = None,
                   headers: dict | None = None) -> tuple[int, bytes]:
    """A public user's request to the tunnel's host name on the devserver's HTTP front."""
    conn = http.client.HTTPConnection("127.0.0.1", wire.split_addr(dev.http)[1],
                                      timeout=wire.IO_TIMEOUT)
    try:
        conn.request(method, path, body=body, headers={"Host": host, **(headers or {})})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def start_inspected(client, client_facing_devserver, tunnels):
    inspector = f"127.0.0.1:{free_port()}"
    dev = client_facing_devserver([account(tunnels, authtoken=TOKEN)], inspect_addr=inspector)
    running = client.start("-log=stdout", f"-authtoken={TOKEN}")
    for name in dev.urls:
        running.wait_for_output(f"Tunnel established at {dev.urls[name]}")
    running.wait_for_output(f"[view] [web] Serving web interface on {inspector}")
    return dev, inspector, running


def rows(b: Browser) -> list[str]:
    return b.call("texts", selector="table.txn-selector td.path")


def select(b: Browser, method_path: str) -> None:
    b.call("click", selector="table.txn-selector td.path", text=method_path.split(" ", 1)[1])
    b.call("wait", selector=".request h3", text=method_path)


def tab(b: Browser, side: str, name: str) -> None:
    b.call("click", selector=f".{side} .nav-tabs a", text=name)


def open_row(b: Browser, path: str) -> None:
    b.call("fill", selector="input.filter", value=path)
    want = path.split("?")[0]
    wire.wait_for(lambda: (listed := rows(b)) and all(want in row for row in listed),
                  f"only the rows of {path}")
    b.call("click", selector="table.txn-selector td.path")
    b.call("wait", selector=".request h3", text=path.split("?")[0])

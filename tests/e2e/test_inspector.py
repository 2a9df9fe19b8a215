"""The web inspector in a real browser: the client and the devserver run as processes, a local
HTTP service sits behind an HTTP tunnel, and headless Chromium (driven through playwright-core)
loads the inspector page while public requests go through the tunnel."""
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
from devserver import BUILD_DIR, account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
PLAYWRIGHT = SOURCE_DIR / "assets" / "node_modules" / "playwright-core"
DRIVER = pathlib.Path(__file__).with_name("browser_driver.js")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
ARTIFACTS = BUILD_DIR / "test-artifacts"

TOKEN = "e2e-inspector-token"
STEP_TIMEOUT = 30.0  # one browser command; the driver bounds its own waits at 15 s

JSON_BODY = {"name": "kelvo", "items": [1, 2]}
XML_BODY = "<order><item id=\"7\">tea</item><note/></order>"
BROKEN_JSON = '{"a": 1,}'

pytestmark = pytest.mark.skipif(CHROMIUM is None,
                                reason="chromium is not installed (scripts/setup installs it)")


class InspectedService:
    """The local service behind the tunnel: answers JSON to /api/json, XML to /api/xml and text
    to anything else, and records every request it receives (method, path, headers, body)."""

    def __init__(self):
        service = self
        self.requests: list[dict] = []
        self._lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def _body(self) -> bytes:
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    chunks = []
                    while size := int(self.rfile.readline().split(b";")[0], 16):
                        chunks.append(self.rfile.read(size))
                        self.rfile.readline()
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(chunks)
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def _answer(self):
                body = self._body()
                with service._lock:
                    service.requests.append({"method": self.command, "path": self.path,
                                             "headers": list(self.headers.items()), "body": body})
                if self.path.startswith("/api/json"):
                    kind, reply = "application/json", json.dumps({"ok": True, "got": len(body)})
                elif self.path.startswith("/api/xml"):
                    kind, reply = "application/xml", f"<reply><got>{len(body)}</got></reply>"
                else:
                    kind, reply = "text/plain", "hello from the local service"
                data = reply.encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = _answer

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.addr = f"127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def received(self) -> list[dict]:
        with self._lock:
            return list(self.requests)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._server.shutdown()
        self._thread.join(5)
        self._server.server_close()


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

    def wait_console(self, text: str) -> None:
        wire.wait_for(lambda: any(text in line for line in self.console()),
                      f"{text!r} in the browser console", timeout=STEP_TIMEOUT)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"cmd": "close"}) + "\n")
                self.proc.stdin.flush()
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


def select(b: Browser, method_path: str) -> None:
    b.call("click", selector="table.txn-selector tr", text=method_path)
    b.call("wait", selector=".request h3", text=method_path)


def tab(b: Browser, side: str, name: str) -> None:
    b.call("click", selector=f".{side} .nav-tabs a", text=name)


def test_inspector_shows_live_requests_in_detail_and_replays_them(client, client_facing_devserver):
    with InspectedService() as service:
        inspector = f"127.0.0.1:{free_port()}"
        dev = client_facing_devserver(
            [account([tunnel("web", "http", service.addr, subdomain="inspect")], authtoken=TOKEN)],
            inspect_addr=inspector)
        running = client.start("-log=stdout", f"-authtoken={TOKEN}")
        url = dev.urls["web"]
        running.wait_for_output(f"Tunnel established at {url}")
        running.wait_for_output(f"[view] [web] Serving web interface on {inspector}")
        host = url.partition("://")[2]

        with Browser() as b:
            # "/" leads to the page; with nothing captured yet it names the tunnel to try.
            assert b.call("goto", url=f"http://{inspector}/") == 200
            assert b.call("url") == f"http://{inspector}/http/in"
            b.call("wait", selector=".empty-state", text="No requests to display yet")
            assert b.call("text", selector=".tunnel-urls a") == url
            b.wait_console("connected websocket for real-time updates")

            # Requests made after the page loaded appear live, newest first.
            assert public_request(dev, host, "GET", "/hello/kelvo%20world?name=kelvo&x=1",
                                  headers={"X-Test": "yes"})[0] == 200
            b.call("wait", selector="table.txn-selector td.path", text="GET /hello/kelvo world")
            json_text = json.dumps(JSON_BODY).encode()
            assert public_request(dev, host, "POST", "/api/json", json_text,
                                  {"Content-Type": "application/json"})[0] == 200
            assert public_request(dev, host, "POST", "/api/xml", XML_BODY.encode(),
                                  {"Content-Type": "application/xml; charset=utf-8"})[0] == 200
            assert public_request(dev, host, "POST", "/api/json?broken=1", BROKEN_JSON.encode(),
                                  {"Content-Type": "application/json"})[0] == 200
            b.call("wait", selector="table.txn-selector tr", count=4)
            assert b.call("texts", selector="table.txn-selector td.path") == [
                "POST /api/json", "POST /api/xml", "POST /api/json", "GET /hello/kelvo world"]
            assert b.call("texts", selector="table.txn-selector td.status") == ["200 OK"] * 4
            for duration in b.call("texts", selector="table.txn-selector .duration"):
                assert re.fullmatch(r"\d+(\.\d{1,2})?(ms|s)", duration), duration

            # The GET: summary line, query, headers, raw text and hex dump.
            select(b, "GET /hello/kelvo world")
            summary = b.call("text", selector=".txn-summary")
            assert "ago" in summary and re.search(r"IP 127\.0\.0\.1\b", summary), summary
            started = b.call("eval", js="document.querySelector('.txn-summary abbr.start').title")
            assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", started), started
            query = b.call("text", selector=".request keyval[title='Query Params']")
            assert re.search(r"name\s+kelvo", query) and re.search(r"x\s+1", query), query
            tab(b, "request", "Headers")
            headers = b.call("text", selector=".request keyval[title='Headers']")
            assert re.search(r"X-Test\s+yes", headers), headers
            tab(b, "request", "Raw")
            raw = b.call("text", selector=".request pre.raw").replace("\r", "")
            assert raw.startswith(f"GET /hello/kelvo%20world?name=kelvo&x=1 HTTP/1.1\nHost: {host}\n"), raw
            assert "\nX-Test: yes\n" in raw, raw
            tab(b, "request", "Binary")
            hexdump = b.call("text", selector=".request pre.hex")
            assert hexdump.startswith("47 45 54 20 2f 68 65 6c \tG E T   / h e l \n"), hexdump
            assert b.call("eval", js="document.querySelector('.response h3').className").find(
                "text-info") >= 0
            tab(b, "request", "Summary")

            # JSON and XML bodies are pretty-printed and highlighted, request and response alike.
            select(b, "POST /api/xml")
            request_body = b.call("text", selector=".request pre.body-text code")
            assert request_body == ('<order>\n    <item id="7">tea</item>\n    <note/>\n</order>'), \
                request_body
            assert "hljs-tag" in b.call("html", selector=".request pre.body-text code")
            assert b.call("text", selector=".response pre.body-text code") == \
                f"<reply>\n    <got>{len(XML_BODY)}</got>\n</reply>"

            b.call("click", selector="table.txn-selector tr:nth-child(3)")
            b.call("wait", selector=".request h3", text="POST /api/json")
            assert b.call("text", selector=".request pre.body-text code") == json.dumps(
                JSON_BODY, indent=4)
            assert "hljs-attr" in b.call("html", selector=".request pre.body-text code")
            assert b.call("text", selector=".response pre.body-text code") == json.dumps(
                {"ok": True, "got": len(json_text)}, indent=4)

            # A body that fails its check: the error, and its place painted.
            b.call("click", selector="table.txn-selector tr:nth-child(1)")
            b.call("wait", selector=".request .alert",
                   text="invalid character '}' looking for beginning of object key string")
            b.call("wait", selector=".request pre.body-text .error-offset")
            painted = b.call("eval", js="document.querySelector('.request .error-offset')"
                                        ".style.backgroundColor")
            assert painted == "orange", painted
            assert b.call("text", selector=".request pre.body-text code") == BROKEN_JSON

            # Replay sends the same request to the local service again, and it is listed anew.
            b.call("click", selector="table.txn-selector tr:nth-child(3)")
            b.call("wait", selector=".request h3", text="POST /api/json")
            before = len(service.received())
            b.call("click", selector=".request .nav-tabs button", text="Replay")
            wire.wait_for(lambda: len(service.received()) == before + 1, "the replayed request")
            b.call("wait", selector="table.txn-selector tr", count=5)
            assert b.call("texts", selector="table.txn-selector td.path")[0] == "POST /api/json"

            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            b.call("screenshot", path=str(ARTIFACTS / "inspector.png"))
            errors = [line for line in b.console() if line.startswith(("error", "pageerror"))]
            assert errors == []

        # The same request: method, target, body and every header; only the framing of the
        # body may be written another way.
        original, replayed = service.received()[1], service.received()[-1]
        assert (replayed["method"], replayed["path"], replayed["body"]) == (
            "POST", "/api/json", json_text)
        framing = ("content-length", "transfer-encoding")
        missing = [h for h in original["headers"]
                   if h[0].lower() not in framing and h not in replayed["headers"]]
        assert missing == [], (original["headers"], replayed["headers"])

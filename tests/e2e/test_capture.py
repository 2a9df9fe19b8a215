"""The HTTP capture under the load real clients make: curl --parallel, ab and Python threads
send through HTTP tunnels to real servers (python3 -m http.server, a keep-alive server and one
that ends its bodies by closing), with an inspector page's WebSocket open and without. Every
request must be listed once, with its response and the whole body."""
import base64
import concurrent.futures
import hashlib
import http.client
import http.server
import json
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import wire
from local_services import ThreadedHttpServer
from devserver import account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)

TOKEN = "e2e-capture-token"
CURL = shutil.which("curl")
AB = shutil.which("ab")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def body_for(path: str, size: int) -> bytes:
    """A body that differs per path, so a body paired with the wrong request shows."""
    seed = hashlib.sha256(path.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


class FileServer:
    """`python3 -m http.server` as its own process over a folder of files: HTTP/1.0, one
    request per connection."""

    def __init__(self, directory: pathlib.Path, files: dict[str, int]):
        for name, size in files.items():
            (directory / name).write_bytes(body_for("/" + name, size))
        port = free_port()
        self.addr = f"127.0.0.1:{port}"
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
             "--directory", str(directory)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wire.wait_for(lambda: self._answers(port), "python3 -m http.server listening")

    @staticmethod
    def _answers(port: int) -> bool:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class BodyServer:
    """Answers GET /<name>?size=N with body_for(path, N): kept alive with a Content-Length, or
    (close_delimited) as HTTP/1.0 without one, the body ending where the connection does."""

    def __init__(self, close_delimited: bool = False):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0" if close_delimited else "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                size = int(urllib.parse.parse_qs(url.query).get("size", ["100"])[0])
                data = body_for(url.path, size)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                if not close_delimited:
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self._http = ThreadedHttpServer(Handler)
        self.addr = self._http.addr

    def close(self):
        self._http.close()


class InspectorSocket:
    """The inspector's WebSocket as a page opens it, read on a thread of its own: every list row
    of the live feed, parsed; the full record of a completed row is fetched as the page does when
    the row is opened (/http/in/txn), once."""

    def __init__(self, addr: str):
        self.addr = addr
        self.messages: list[dict] = []
        self._records: dict[str, dict] = {}
        self._lock = threading.Lock()
        self.sock = socket.create_connection(wire.split_addr(addr), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /_ws HTTP/1.1\r\nHost: {addr}\r\nOrigin: http://{addr}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            assert chunk, "the inspector closed the WebSocket upgrade"
            head += chunk
        head, _, self._rest = head.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101"), head
        self.sock.settimeout(None)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _exact(self, n: int) -> bytes:
        while len(self._rest) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self._rest += chunk
        out, self._rest = self._rest[:n], self._rest[n:]
        return out

    def _read(self):
        message = b""
        try:
            while True:
                b0, b1 = self._exact(2)
                size = b1 & 0x7F
                if size == 126:
                    size = struct.unpack("!H", self._exact(2))[0]
                elif size == 127:
                    size = struct.unpack("!Q", self._exact(8))[0]
                payload = self._exact(size)
                opcode = b0 & 0x0F
                if opcode == 8:
                    return
                if opcode == 9:  # ping: a masked pong with a zero key
                    self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + b"\0\0\0\0" + payload)
                    continue
                if opcode in (0, 1, 2):
                    message += payload
                    if b0 & 0x80:
                        with self._lock:
                            self.messages.extend(json.loads(message).get("Rows", []))
                        message = b""
        except (EOFError, OSError):
            return

    def _record(self, row: dict) -> dict:
        """The full record of a row; a row still waiting for its answer as a record with an
        empty response."""
        if not row["Complete"]:
            return {"Id": row["Id"], "Req": {"MethodPath": f"{row['Method']} {row['Path']}"},
                    "Resp": {"Status": ""}}
        if row["Id"] not in self._records:
            conn = http.client.HTTPConnection(*wire.split_addr(self.addr), timeout=30)
            try:
                conn.request("GET", f"/http/in/txn?id={row['Id']}")
                answer = conn.getresponse()
                assert answer.status == 200, (answer.status, row)
                self._records[row["Id"]] = json.loads(answer.read())
            finally:
                conn.close()
        return self._records[row["Id"]]

    def received(self) -> list[dict]:
        """One entry per transaction, as the page lists them: a row is pushed when its request is
        read and again, under the same Id, with its response; the latest counts."""
        with self._lock:
            by_id: dict[str, dict] = {}
            for m in self.messages:
                by_id[m["Id"]] = m
        return [self._record(row) for row in by_id.values()]

    def complete(self) -> list[dict]:
        return [m for m in self.received() if m["Resp"]["Status"]]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


@pytest.fixture
def setup(client, client_facing_devserver, tmp_path):
    """A client logged in with three HTTP tunnels, its inspector, and the three servers."""
    files = FileServer(tmp_path, {f"f{i}.bin": 54_000 + i for i in range(12)} |
                       {f"c{i}.bin": 30_000 + i for i in range(20)})
    keep = BodyServer()
    closing = BodyServer(close_delimited=True)
    inspector = f"127.0.0.1:{free_port()}"
    dev = client_facing_devserver(
        [account([tunnel("files", "http", files.addr, subdomain="files"),
                  tunnel("keep", "http", keep.addr, subdomain="keep"),
                  tunnel("closing", "http", closing.addr, subdomain="closing")],
                 authtoken=TOKEN)],
        inspect_addr=inspector, proxy_pool=8)
    running = client.start("-log=stdout", "-log-level=INFO", f"-authtoken={TOKEN}")
    for name in ("files", "keep", "closing"):
        running.wait_for_output(f"Tunnel established at {dev.urls[name]}")
    running.wait_for_output(f"Serving web interface on {inspector}")
    hosts = {name: dev.urls[name].partition("://")[2] for name in ("files", "keep", "closing")}

    class Setup:
        pass

    s = Setup()
    s.dev, s.client, s.inspector, s.hosts = dev, running, inspector, hosts
    s.front = dev.http
    yield s
    files.close()
    keep.close()
    closing.close()


def expect_captured(ws: InspectorSocket, wanted: dict[str, bytes], timeout: float = 30.0):
    """Every wanted "METHOD path" arrives on the WebSocket exactly once, with status 200 and its
    whole body."""
    def arrived():
        seen = [m for m in ws.complete() if m["Req"]["MethodPath"] in wanted]
        return len(seen) >= len(wanted)
    wire.wait_for(arrived, f"{len(wanted)} transactions on the inspector's WebSocket",
                  timeout=timeout)
    time.sleep(0.3)  # anything published twice would come now
    seen = [m for m in ws.received() if m["Req"]["MethodPath"] in wanted]
    by_path: dict[str, list[dict]] = {}
    for m in seen:
        by_path.setdefault(m["Req"]["MethodPath"], []).append(m)
    problems = []
    for method_path, body in wanted.items():
        got = by_path.get(method_path, [])
        if len(got) != 1:
            problems.append(f"{method_path}: listed {len(got)} times")
            continue
        resp = got[0]["Resp"]
        if resp is None or resp["Status"] != "200 OK":
            problems.append(f"{method_path}: response {resp and resp['Status']}")
            continue
        if resp["Body"]["Length"] != len(body) or base64.b64decode(resp["Body"]["Text"]) != body:
            problems.append(f"{method_path}: body of {resp['Body']['Length']} bytes differs")
    assert not problems, "\n".join(problems)


def no_capture_warnings(running) -> None:
    bad = [line for line in running.lines()
           if "Error reading response" in line or "HTTP capture stopped" in line
           or "Dropping" in line]
    assert not bad, "".join(bad)


def curl_parallel(front: str, host: str, paths: list[str], *extra: str) -> None:
    args = [CURL, "--silent", "--show-error", "--fail", "--parallel", "--parallel-max", "20",
            "-H", f"Host: {host}", *extra]
    for path in paths:
        args += [f"http://{front}{path}", "-o", "/dev/null"]
    subprocess.run(args, check=True, timeout=60)


@pytest.mark.skipif(CURL is None, reason="curl is not installed (scripts/setup installs it)")
def test_curl_parallel_with_connection_close_loses_nothing(setup):
    ws = InspectorSocket(setup.inspector)
    try:
        paths = [f"/c{i}.bin" for i in range(20)]
        curl_parallel(setup.front, setup.hosts["files"], paths, "-H", "Connection: close")
        expect_captured(ws, {f"GET {p}": body_for(p, 30_000 + i) for i, p in enumerate(paths)})
    finally:
        ws.close()
    no_capture_warnings(setup.client)


def fetch_all(front: str, host: str, paths: list[str]) -> list[bytes]:
    """One keep-alive connection asking for each path in turn."""
    conn = http.client.HTTPConnection(*wire.split_addr(front), timeout=30)
    bodies = []
    try:
        for path in paths:
            conn.request("GET", path, headers={"Host": host})
            resp = conn.getresponse()
            bodies.append(resp.read())
            assert resp.status == 200
    finally:
        conn.close()
    return bodies


@pytest.mark.parametrize("page_open", [True, False], ids=["page open", "no page"])
def test_browser_like_load_every_request_with_its_response(setup, page_open):
    """Six keep-alive connections at once, as a browser opens them, three 150 KB answers each;
    twelve parallel ~54 KB files from http.server; eight close-delimited bodies."""
    ws = InspectorSocket(setup.inspector) if page_open else None
    wanted: dict[str, bytes] = {}
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=26) as pool:
        for c in range(6):
            paths = [f"/k{c}-{r}?size={150_000 + r}" for r in range(3)]
            wanted.update({f"GET {p.split('?')[0]}": body_for(p.split('?')[0], 150_000 + r)
                           for r, p in enumerate(paths)})
            jobs.append(pool.submit(fetch_all, setup.front, setup.hosts["keep"], paths))
        for i in range(12):
            path = f"/f{i}.bin"
            wanted[f"GET {path}"] = body_for(path, 54_000 + i)
            jobs.append(pool.submit(fetch_all, setup.front, setup.hosts["files"], [path]))
        for i in range(8):
            path = f"/close{i}"
            wanted[f"GET {path}"] = body_for(path, 40_000 + i)
            jobs.append(pool.submit(fetch_all, setup.front, setup.hosts["closing"],
                                    [f"{path}?size={40_000 + i}"]))
        for job in jobs:
            job.result()
    if ws is not None:
        try:
            expect_captured(ws, wanted)
        finally:
            ws.close()
    else:
        # No page was open: the inspector's list holds the latest ones, each answered once its
        # response has been published (which may come just after the user got the bytes).
        def listed():
            page = wire.http_request(setup.inspector, "GET", "/http/in")[1].decode()
            return (re.findall(r'\\"MethodPath\\":\\"([^\\]*)\\"', page),
                    re.findall(r'\\"Status\\":\\"([^\\]*)\\"', page))
        try:
            wire.wait_for(lambda: listed()[1] == ["200 OK"] * 19, "19 answered requests listed",
                          timeout=15)
        finally:
            paths, statuses = listed()
            assert len(paths) == 19 and set(paths) <= set(wanted), paths
            assert statuses == ["200 OK"] * 19, statuses
    no_capture_warnings(setup.client)


@pytest.mark.skipif(AB is None, reason="ab is not installed (scripts/setup installs it)")
def test_ab_twenty_at_a_time(setup):
    ws = InspectorSocket(setup.inspector)
    try:
        subprocess.run([AB, "-q", "-c", "20", "-n", "200", "-H",
                        f"Host: {setup.hosts['keep']}",
                        f"http://{setup.front}/ab?size=20000"],
                       check=True, timeout=60, stdout=subprocess.DEVNULL)
        body = body_for("/ab", 20_000)
        wire.wait_for(lambda: len([m for m in ws.received()
                                   if m["Req"]["MethodPath"] == "GET /ab"]) >= 200,
                      "200 transactions of ab", timeout=30)
        time.sleep(0.3)
        got = [m for m in ws.received() if m["Req"]["MethodPath"] == "GET /ab"]
        assert len(got) == 200
        assert all(m["Resp"]["Status"] == "200 OK" and
                   base64.b64decode(m["Resp"]["Body"]["Text"]) == body for m in got)
    finally:
        ws.close()
    no_capture_warnings(setup.client)


def test_replay_streams_its_answer_and_is_captured(setup):
    ws = InspectorSocket(setup.inspector)
    try:
        fetch_all(setup.front, setup.hosts["keep"], ["/original?size=5000"])
        wire.wait_for(lambda: ws.complete(), "the original on the WebSocket")
        original = ws.received()[0]
        conn = http.client.HTTPConnection(*wire.split_addr(setup.inspector), timeout=30)
        conn.request("POST", "/http/in/replay", body=f"txnid={original['Id']}",
                     headers={"Content-Type": "application/x-www-form-urlencoded",
                              "Origin": f"http://{setup.inspector}"})
        assert conn.getresponse().status == 200
        conn.close()
        wire.wait_for(lambda: len(ws.complete()) >= 2, "the replay on the WebSocket")
        replay = ws.complete()[1]
        assert replay["Req"]["MethodPath"] == "GET /original"
        assert replay["Resp"]["Status"] == "200 OK"
        assert base64.b64decode(replay["Resp"]["Body"]["Text"]) == body_for("/original", 5000)
    finally:
        ws.close()


def test_targets_are_listed_as_written(setup):
    ws = InspectorSocket(setup.inspector)
    try:
        for target in ("//double/slash", "/frag#x"):
            sock = socket.create_connection(wire.split_addr(setup.front), timeout=10)
            sock.sendall(f"GET {target}?size=10 HTTP/1.1\r\nHost: {setup.hosts['keep']}\r\n"
                         "Connection: close\r\n\r\n".encode())
            while sock.recv(65536):
                pass
            sock.close()
        wire.wait_for(lambda: len(ws.complete()) >= 2, "both on the WebSocket")
        listed = [m["Req"]["MethodPath"] for m in ws.received()]
        assert listed == ["GET //double/slash", "GET /frag#x"]
        raws = [base64.b64decode(m["Req"]["Raw"]) for m in ws.received()]
        assert raws[0].startswith(b"GET //double/slash?size=10 HTTP/1.1\r\n"), raws[0]
        assert raws[1].startswith(b"GET /frag#x?size=10 HTTP/1.1\r\n"), raws[1]
    finally:
        ws.close()


def test_a_page_that_stops_reading_holds_up_neither_the_traffic_nor_other_pages(setup):
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(wire.split_addr(setup.inspector))
    key = base64.b64encode(os.urandom(16)).decode()
    stalled.sendall((f"GET /_ws HTTP/1.1\r\nHost: {setup.inspector}\r\n"
                     f"Origin: http://{setup.inspector}\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     f"Sec-WebSocket-Key: {key}\r\n\r\n").encode())
    reading = InspectorSocket(setup.inspector)
    try:
        # The live feed carries list rows only, batched: the stalled page's outbox stays far
        # below its bounds, and the reading page keeps up.
        count = 100
        paths = [f"/big{i}?size=200000" for i in range(count)]
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            list(pool.map(lambda p: fetch_all(setup.front, setup.hosts["keep"], [p]), paths))
        took = time.monotonic() - started
        expect_captured(reading, {f"GET /big{i}": body_for(f"/big{i}", 200_000)
                                  for i in range(count)})
        assert setup.client.stdout.count("Dropping a page") <= 1, "only the stalled page"
        print(f"{count} requests of 200 KB with a stalled page open: {took:.2f} s")
    finally:
        reading.close()
        stalled.close()

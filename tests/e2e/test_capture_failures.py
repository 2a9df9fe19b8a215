"""Every exchange that happened is listed, failures included: requests with bytes a strict parser
refuses but Python's http.server answers, a reason phrase with control bytes, a request the
service closes on unanswered, one whose length cannot be told, and the client's own 502 when
the local service is down. Sent with a raw socket through the real client and devserver; checked
on the inspector's WebSocket, in /metrics and in the log."""
import base64
import http.client
import http.server
import socket

import pytest

import wire
from devserver import account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import DeadPort, ThreadedHttpServer
from test_capture import InspectorSocket, free_port

TOKEN = "e2e-capture-failures-token"


class OddServer:
    """Python's http.server, kept alive: answers a GET with the path as it got it ("got " and
    the raw bytes), /reason... with a reason phrase holding control bytes, and closes without
    any answer on /close."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_GET(self):
                if self.path.startswith("/close"):
                    self.close_connection = True
                    return
                reason = "O\x01K\x1b[2J" if self.path.startswith("/reason") else "OK"
                body = b"got " + self.path.encode("latin-1")
                self.send_response(200, reason)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._http = ThreadedHttpServer(Handler)
        self.addr = self._http.addr

    def close(self):
        self._http.close()


@pytest.fixture
def setup(client, client_facing_devserver):
    service = OddServer()
    with DeadPort() as dead:
        inspector = f"127.0.0.1:{free_port()}"
        dev = client_facing_devserver(
            [account([tunnel("odd", "http", service.addr, subdomain="odd"),
                      tunnel("down", "http", dead.addr, subdomain="down")],
                     authtoken=TOKEN)],
            inspect_addr=inspector)
        running = client.start("-log=stdout", "-log-level=INFO", f"-authtoken={TOKEN}")
        for name in ("odd", "down"):
            running.wait_for_output(f"Tunnel established at {dev.urls[name]}")
        running.wait_for_output(f"Serving web interface on {inspector}")

        class Setup:
            pass

        s = Setup()
        s.dev, s.client, s.inspector = dev, running, inspector
        s.hosts = {name: dev.urls[name].partition("://")[2] for name in ("odd", "down")}
        s.dead = dead
        ws = InspectorSocket(inspector)
        s.ws = ws
        yield s
        ws.close()
    service.close()


def read_response(reader) -> tuple[bytes, bytes]:
    """Status line and body of one response with a Content-Length; (b"", b"") at the end."""
    status = reader.readline()
    if not status:
        return b"", b""
    length = 0
    while (line := reader.readline()) not in (b"\r\n", b"\n", b""):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return status.rstrip(b"\r\n"), reader.read(length)


def requests_total(inspector: str) -> float:
    conn = http.client.HTTPConnection(*wire.split_addr(inspector), timeout=wire.IO_TIMEOUT)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    for line in text.splitlines():
        if line.startswith("kelvo_http_requests_total "):
            return float(line.split()[1])
    raise AssertionError(text)


def rows(ws: InspectorSocket, count: int) -> list[dict]:
    wire.wait_for(lambda: len(ws.complete()) >= count, f"{count} completed rows")
    return ws.received()


def raw_of(message: dict) -> bytes:
    return base64.b64decode(message["Req"]["Raw"])


def test_what_the_service_answers_is_listed_and_the_requests_after_it_too(setup):
    host = setup.hosts["odd"].encode()
    utf8 = "/ünï/日本".encode()
    sent = [
        b"GET /ctl\x01x HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"GET /space HTTP/1.1\r\nHost: " + host + b"\r\nBad Name: v\r\n\r\n",
        b"GET /template HTTP/1.1\r\nHost: " + host + b"\r\nX-{{7*7}}: 49\r\n\r\n",
        b"GET /value HTTP/1.1\r\nHost: " + host + b"\r\nX-A: a\x07b\r\n\r\n",
        b"GET " + utf8 + b"?q=\xc3\xa9 HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"GET /reason HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"GET /after HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
        b"GET /close HTTP/1.1\r\nHost: " + host + b"\r\n\r\n",
    ]
    with socket.create_connection(wire.split_addr(setup.dev.http), timeout=wire.IO_TIMEOUT) as sock:
        reader = sock.makefile("rb")
        answers = []
        for request in sent:
            sock.sendall(request)
            answers.append(read_response(reader))
    # The service answered every one but the last.
    assert [status for status, _ in answers[:-1]] == [b"HTTP/1.1 200 OK"] * 5 + [
        b"HTTP/1.1 200 O\x01K\x1b[2J", b"HTTP/1.1 200 OK"], answers
    assert answers[-1] == (b"", b"")

    listed = rows(setup.ws, len(sent))
    assert [m["Req"]["MethodPath"] for m in listed] == [
        "GET /ctl\x01x", "GET /space", "GET /template", "GET /value", "GET /ünï/日本",
        "GET /reason", "GET /after", "GET /close"]
    assert [m["Req"]["Malformed"] for m in listed] == [
        "bad target", "bad field", "bad field", "bad value", "", "", "", ""]
    # Shown and replayable as the service got them.
    for message, request in zip(listed[:4], sent):
        assert raw_of(message) == request
    assert listed[1]["Req"]["Header"]["Bad Name"] == ["v"]
    assert listed[2]["Req"]["Header"]["X-{{7*7}}"] == ["49"]
    assert raw_of(listed[4]).startswith(b"GET " + utf8 + b"?q=\xc3\xa9 HTTP/1.1\r\n")
    assert [m["Resp"]["Status"] for m in listed] == ["200 OK"] * 5 + [
        "200 O\x01K\x1b[2J", "200 OK", "no response: connection closed"]
    assert [m["Resp"]["NoResponse"] for m in listed] == [False] * 7 + [True]
    wire.wait_for(lambda: requests_total(setup.inspector) == len(sent), "every request counted")
    assert not [line for line in setup.client.lines() if "HTTP capture stopped" in line]

    # The replay of the UTF-8 target sends its bytes as they came: the service says what it got.
    conn = http.client.HTTPConnection(*wire.split_addr(setup.inspector), timeout=30)
    conn.request("POST", "/http/in/replay", body=f"txnid={listed[4]['Id']}",
                 headers={"Content-Type": "application/x-www-form-urlencoded",
                          "Origin": f"http://{setup.inspector}"})
    assert conn.getresponse().status == 200
    conn.close()
    replay = rows(setup.ws, len(sent) + 1)[-1]
    assert raw_of(replay).startswith(b"GET " + utf8 + b"?q=\xc3\xa9 HTTP/1.1\r\n")
    assert base64.b64decode(replay["Resp"]["Body"]["Text"]) == b"got " + utf8 + b"?q=\xc3\xa9"


def test_a_request_whose_end_cannot_be_told_is_the_last_row_and_says_why(setup):
    host = setup.hosts["odd"].encode()
    first = b"GET /odd\x01 HTTP/1.1\r\nHost: " + host + b"\r\nContent-Length: nope\r\n\r\n"
    with socket.create_connection(wire.split_addr(setup.dev.http), timeout=wire.IO_TIMEOUT) as sock:
        reader = sock.makefile("rb")
        sock.sendall(first)
        assert read_response(reader)[0] == b"HTTP/1.1 200 OK"
        sock.sendall(b"GET /hidden HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        assert read_response(reader)[0] == b"HTTP/1.1 200 OK"
    listed = rows(setup.ws, 1)
    assert [m["Req"]["MethodPath"] for m in listed] == ["GET /odd\x01"]
    assert listed[0]["Req"]["Malformed"] == "bad target"
    assert raw_of(listed[0]) == first
    assert listed[0]["Resp"]["Status"] == "200 OK"
    line = setup.client.wait_for_output(
        "HTTP capture stopped: a request could not be read: bad Content-Length")
    assert line
    wire.wait_for(lambda: requests_total(setup.inspector) == 1, "the row counted")


def test_the_clients_own_502_is_listed_with_its_request(setup):
    host = setup.hosts["down"]
    with socket.create_connection(wire.split_addr(setup.dev.http), timeout=wire.IO_TIMEOUT) as sock:
        sock.sendall(f"GET /page?x=1 HTTP/1.1\r\nHost: {host}\r\nUser-Agent: probe\r\n\r\n".encode())
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.0 502 Bad Gateway\n"), reply[:100]
    listed = rows(setup.ws, 1)
    assert [m["Req"]["MethodPath"] for m in listed] == ["GET /page"]
    assert listed[0]["Req"]["Header"]["User-Agent"] == ["probe"]
    assert listed[0]["Resp"]["Status"] == "502 Bad Gateway"
    assert base64.b64decode(listed[0]["Resp"]["Body"]["Text"]) == reply.partition(b"\n\n")[2]
    wire.wait_for(lambda: requests_total(setup.inspector) == 1, "the 502 counted")

"""What the inspector hands back is the request that happened, byte for byte, and nothing else:
edit and replay against a local service that records the bytes it got, copy as curl pasted
into a real bash under tmux, the HAR export, every name shown, and no other site framing the
page. Real client, devserver, Chromium, bash, tmux and curl, all on 127.0.0.1."""
import base64
import http.server
import json
import pathlib
import shutil
import socket
import subprocess
import threading
import time

import pytest

import wire
from devserver import tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from inspected import Browser, needs_chromium, open_row, read_request, start_inspected
from local_services import TcpService, ThreadedHttpServer

pytestmark = needs_chromium

CUT_SIZE = 300 * 1024  # over what the capture keeps of a body


class RawService(TcpService):
    """A local service that keeps each request's bytes exactly as they came (head and body by
    Content-Length), answers 200 with a cookie and closes the connection."""

    def __init__(self):
        self.requests: list[bytes] = []
        self._requests_lock = threading.Lock()
        super().__init__()

    def serve(self, conn: socket.socket) -> None:
        conn.settimeout(wire.IO_TIMEOUT)
        data, _ = read_request(conn)
        if b"\r\n\r\n" not in data:
            return
        with self._requests_lock:
            self.requests.append(data)
        conn.sendall(b"HTTP/1.1 200 OK\r\nSet-Cookie: sid=s1; Path=/; HttpOnly\r\n"
                     b"Content-Type: application/octet-stream\r\nContent-Length: 2\r\n"
                     b"Connection: close\r\n\r\n\xff\xfe")

    def received(self) -> list[bytes]:
        with self._requests_lock:
            return list(self.requests)

    def wait_count(self, count: int, what: str) -> bytes:
        wire.wait_for(lambda: len(self.received()) >= count, what)
        return self.received()[count - 1]


def send_raw(dev, data: bytes) -> None:
    """A public user's request, written as it stands to the devserver's HTTP front."""
    with socket.create_connection(("127.0.0.1", wire.split_addr(dev.http)[1]),
                                  timeout=wire.IO_TIMEOUT) as s:
        s.sendall(data)
        while s.recv(65536):
            pass


def head_fields(raw: bytes) -> tuple[bytes, list[tuple[str, str]], bytes]:
    """Request line, header fields (names lower-cased, sorted) and body of a request."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = sorted((n.strip().lower().decode(), v.strip().decode("utf-8", "replace"))
                    for n, _, v in (line.partition(b":") for line in lines[1:]))
    return lines[0], fields, body


def test_edit_and_replay_sends_the_forms_bytes(client, client_facing_devserver):
    with RawService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver,
                                            [tunnel("web", "http", service.addr, subdomain="raw")])
        host = dev.urls["web"].partition("://")[2]
        binary = bytes([0xFF, 0xFE, 0x00, 0x41, 0x0D, 0x80])
        captured = [
            b"GET /one HTTP/1.1\r\nHost: %s\r\nX-Mixed-Case: a\r\n\r\n",
            b"GET /old HTTP/1.0\r\nHost: %s\r\n\r\n",
            b"POST /bin HTTP/1.1\r\nHost: %s\r\nContent-Type: application/octet-stream\r\n"
            b"Content-Length: 6\r\n\r\n" + binary,
            b"POST /crlf HTTP/1.1\r\nHost: %s\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
            b"a\r\nb\r\nc\xc3\xbc",
            b"POST /big HTTP/1.1\r\nHost: %s\r\nContent-Length: " + str(CUT_SIZE).encode() +
            b"\r\n\r\n" + b"x" * CUT_SIZE,
        ]
        for raw in captured:
            send_raw(dev, raw.replace(b"%s", host.encode(), 1))
        count = len(captured)
        service.wait_count(count, "the captured requests")

        def form(b):
            return {k: b.call("eval", js=f"document.querySelector('.edit-form {sel}').value")
                    for k, sel in [("method", "input.method"), ("target", "input.target"),
                                   ("version", "input.version"), ("headers", "textarea.headers"),
                                   ("body", "textarea.body"), ("mode", "select.body-mode")]}

        def send(b, expect_ok=True):
            nonlocal count
            b.call("click", selector=".edit-form .send-edited")
            if expect_ok:
                count += 1
                b.call("wait", selector=".request .replay-answer.text-success", text="Replayed")
                return service.wait_count(count, "the edited replay")
            b.call("wait", selector=".request .replay-answer.text-error")
            time.sleep(0.3)
            assert len(service.received()) == count, "a refused edit reached the service"
            return b.call("text", selector=".request .replay-answer")

        def edit(b, path):
            open_row(b, path)
            b.call("click", selector=".request .edit-replay")
            b.call("wait", selector=".edit-form textarea.headers")

        with Browser() as b:
            b.call("goto", url=f"http://{inspector}/http/in")
            b.call("wait", selector="table.txn-selector td.path", text="/big")

            # 1. Unedited: the captured head, nothing added (no Accept-Encoding, no User-Agent).
            edit(b, "/one")
            f = form(b)
            got = send(b)
            assert got == (f"GET /one HTTP/1.1\r\n{f['headers']}\r\n\r\n".replace("\n", "\r\n")
                           .replace("\r\r\n", "\r\n").encode()), got
            assert b"Accept-Encoding" not in got and b"User-Agent" not in got, got
            # 2. The case and order of names as typed, repeats kept apart.
            edit(b, "/one")
            b.call("fill", selector=".edit-form textarea.headers",
                   value=f"x-b: 2\nhost: {host}\nX-A: 1\nX-A: 0")
            assert send(b) == f"GET /one HTTP/1.1\r\nx-b: 2\r\nhost: {host}\r\nX-A: 1\r\nX-A: 0\r\n\r\n".encode()
            # 3. HTTP/1.0 stays 1.0.
            edit(b, "/old")
            assert form(b)["version"] == "HTTP/1.0"
            assert send(b).startswith(b"GET /old HTTP/1.0\r\n")
            # 4. An unedited binary body passes as bytes (ff fe stays ff fe), edited as hex.
            edit(b, "/bin")
            f = form(b)
            assert f["mode"] == "string:hex" or "hex" in f["mode"], f
            assert head_fields(send(b))[2] == binary
            edit(b, "/bin")
            b.call("fill", selector=".edit-form textarea.body", value="ff fe 00 42 0d 80 01")
            got = send(b)
            assert head_fields(got)[2] == bytes([0xFF, 0xFE, 0x00, 0x42, 0x0D, 0x80, 0x01])
            assert b"Content-Length: 7\r\n" in got, got  # fixed to the body (the box is ticked)
            # 5. A body with CRLF line ends is edited with line feeds and sent with CRLF.
            edit(b, "/crlf")
            assert form(b)["body"] == "a\nb\ncü"
            b.call("fill", selector=".edit-form textarea.body", value="a\nb\ncü\nd")
            assert head_fields(send(b))[2] == "a\r\nb\r\ncü\r\nd".encode()
            # 6. The Content-Length as typed when the box is not ticked: a wrong one is refused.
            edit(b, "/crlf")
            b.call("click", selector=".edit-form input.fix-length")
            b.call("fill", selector=".edit-form textarea.body", value="longer than eight")
            assert "more than one request" in send(b, expect_ok=False)
            # 7. Text in the text box is sent as UTF-8, in the text mode that was chosen.
            edit(b, "/crlf")
            b.call("eval", js="(() => { const s = document.querySelector('.edit-form select.body-mode');"
                              " s.value = s.options[0].value; s.dispatchEvent(new Event('change')); return s.value; })()")
            b.call("fill", selector=".edit-form textarea.body", value="grüße\n")
            got = send(b)
            assert head_fields(got)[2] == "grüße\n".encode() and b"Content-Length: 8\r\n" in got, got
            # 8. Bad hex is the page's refusal; nothing is sent.
            edit(b, "/bin")
            b.call("fill", selector=".edit-form textarea.body", value="zz")
            assert "not hex bytes" in send(b, expect_ok=False)
            # 9. A body the capture kept only in part is refused with the reason.
            edit(b, "/big")
            b.call("wait", selector=".edit-form .cut-note", text="captured only in part")
            assert "captured only in part" in send(b, expect_ok=False)
            # 10. A head line without a colon is sent as typed and the service's parser judges it:
            # the replay goes out as the form holds it.
            edit(b, "/one")
            b.call("fill", selector=".edit-form input.target", value="/ten?a=[1]")
            got = send(b)
            assert got.startswith(b"GET /ten?a=[1] HTTP/1.1\r\n"), got


def tmux(*args: str) -> str:
    return subprocess.run(["tmux", *args], capture_output=True, text=True, timeout=20,
                          check=True).stdout


@pytest.mark.skipif(shutil.which("tmux") is None or shutil.which("bash") is None,
                    reason="tmux and bash are needed")
def test_copy_as_curl_pasted_into_bash_makes_the_same_request_and_runs_nothing(
        client, client_facing_devserver, tmp_path):
    with RawService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver,
                                            [tunnel("web", "http", service.addr, subdomain="paste")])
        host = dev.urls["web"].partition("://")[2]
        front = wire.split_addr(dev.http)[1]
        (tmp_path / "secret.txt").write_text("the operator's secret")
        socket_name = f"kelvo-e2e-{id(tmp_path)}"
        tmux("-L", socket_name, "new-session", "-d", "-s", "paste", "-x", "220", "-y", "50",
             "-c", str(tmp_path), "env -i PATH=/usr/bin:/bin TERM=xterm HOME=/nonexistent PS1='$ ' "
             "bash --norc --noprofile")
        try:
            def post(line: bytes, kind: bytes, body: bytes) -> bytes:
                return (line + b"\r\nHost: %s\r\nContent-Type: " + kind +
                        b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

            cases = [  # (name, raw request, bracketed paste)
                ("control byte, plain paste",
                 post(b"POST /ctl HTTP/1.1", b"text/plain", b"x\x03\ntouch MARKER\n"), False),
                ("control byte, bracketed paste",
                 post(b"POST /ctl2 HTTP/1.1", b"text/plain", b"x\x03\ntouch MARKER\n"), True),
                ("@FILE body", post(b"POST /at HTTP/1.1", b"text/plain", b"@secret.txt"), True),
                ("globs in the URL", b"GET /g?n=[1-25]&x={a,b} HTTP/1.1\r\nHost: %s\r\n\r\n", True),
                ("HTTP/1.0", b"GET /ten HTTP/1.0\r\nHost: %s\r\nAccept: */*\r\n\r\n", True),
                ("binary body", post(b"PUT /bin HTTP/1.1", b"application/octet-stream",
                                     b"\xff\xfe\x00'%\\\r\t"), False),
            ]
            with Browser() as b:
                b.open_live(inspector)
                for name, raw, bracketed in cases:
                    original = raw.replace(b"%s", host.encode(), 1)
                    before = len(service.received())
                    send_raw(dev, original)
                    original = service.wait_count(before + 1, f"{name}: the original request")
                    path = original.split(b" ")[1].decode().split("?")[0]
                    open_row(b, path)
                    b.call("click", selector=".request .copy-curl")
                    command = b.call("clipboard")
                    assert "\x03" not in command and "\r" not in command, (name, command)
                    (tmp_path / "command").write_text(command)
                    tmux("-L", socket_name, "load-buffer", "-b", "cmd", str(tmp_path / "command"))
                    tmux("-L", socket_name, "paste-buffer", *(["-p"] if bracketed else []),
                         "-b", "cmd", "-t", "paste")
                    # The user points curl at the devserver's front and presses Enter.
                    tmux("-L", socket_name, "send-keys", "-t", "paste", "-l",
                         f" --connect-to ::127.0.0.1:{front} -sS -o /dev/null")
                    tmux("-L", socket_name, "send-keys", "-t", "paste", "Enter")
                    again = service.wait_count(before + 2, f"{name}: the pasted command's request")
                    time.sleep(0.5)
                    screen = tmux("-L", socket_name, "capture-pane", "-p", "-t", "paste")
                    assert len(service.received()) == before + 2, (name, screen)  # one request only
                    assert not (tmp_path / "MARKER").exists(), (name, screen)
                    line, fields, body = head_fields(original)
                    line2, fields2, body2 = head_fields(again)
                    assert (line2, fields2, body2) == (line, fields, body), (name, screen)
                    b.call("fill", selector="input.filter", value="")
        finally:
            subprocess.run(["tmux", "-L", socket_name, "kill-server"], timeout=20)


def test_har_names_and_framing(client, client_facing_devserver, tmp_path):
    with RawService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver,
                                            [tunnel("web", "http", service.addr, subdomain="har")])
        host = dev.urls["web"].partition("://")[2]
        binary = b"\xff\xfe\x00\x01"
        send_raw(dev, b"POST /har HTTP/1.0\r\nHost: %s\r\nCookie: a=1; b=two\r\n"
                      b"Content-Type: application/octet-stream\r\nContent-Length: 4\r\n\r\n"
                      % host.encode() + binary)
        send_raw(dev, b"POST /cut HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                      % (host.encode(), CUT_SIZE) + b"y" * CUT_SIZE)
        form = b"$h=1&b=2"
        send_raw(dev, b"POST /names HTTP/1.1\r\nHost: %s\r\n$hidden: yes\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
                      % (host.encode(), len(form)) + form)
        service.wait_count(3, "the three requests")
        with Browser() as b:
            b.call("goto", url=f"http://{inspector}/http/in")
            b.call("wait", selector="table.txn-selector td.path", text="/names")

            # Names starting with "$" are shown: a header and a form field.
            open_row(b, "/names")
            b.call("wait", selector=".request keyval[title='Form Params']", text="$h")
            b.call("click", selector=".request .nav-tabs a", text="Headers")
            b.call("wait", selector=".request keyval[title='Headers']", text="$hidden")

            # The HAR: real version, cookies, milliseconds, Base64 for binary, a note for a cut body.
            entries = {}
            for path in ("/har", "/cut"):
                open_row(b, path)
                har = tmp_path / f"{path[1:]}.har"
                b.call("download", selector=".request .export-one", path=str(har))
                assert b.call("validate_har", path=str(har)) == []
                entries[path] = json.loads(har.read_text())["log"]["entries"][0]
            e = entries["/har"]
            assert e["request"]["httpVersion"] == "HTTP/1.0"
            assert e["response"]["httpVersion"] == "HTTP/1.1"
            assert e["request"]["cookies"] == [{"name": "a", "value": "1"}, {"name": "b", "value": "two"}]
            assert e["response"]["cookies"] == [{"name": "sid", "value": "s1", "path": "/", "httpOnly": True}]
            post = e["request"]["postData"]
            assert post["encoding"] == "base64" and base64.b64decode(post["text"]) == binary, post
            content = e["response"]["content"]
            assert content["encoding"] == "base64" and base64.b64decode(content["text"]) == b"\xff\xfe"
            start_ms = b.call("eval", js="window.data.Txns.filter(t => t.Req.MethodPath === 'POST /har')[0].StartMs")
            assert e["startedDateTime"] == time.strftime(
                "%Y-%m-%dT%H:%M:%S", time.gmtime(start_ms // 1000)) + f".{start_ms % 1000:03d}Z"
            assert "captured only in part" in entries["/cut"]["request"]["postData"]["comment"]
            assert "comment" not in e["request"]["postData"]

        # Another site's page cannot show the inspector in a frame.
        class Framing(http.server.BaseHTTPRequestHandler):
            def log_message(self, *_):
                pass

            def do_GET(self):
                if self.path == "/own":
                    page = b"<p>framed fine</p>"
                else:
                    page = (f'<iframe src="/own"></iframe>'
                            f'<iframe src="http://{inspector}/http/in"></iframe>').encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

        other = ThreadedHttpServer(Framing)
        try:
            with Browser() as b:
                b.call("goto", url=f"http://{other.addr}/")

                def frames():
                    return {f["url"]: f["text"] for f in b.call("frames")}

                # A page of the site's own is framed; the inspector is not: Chromium shows its
                # error page there, and nothing of the inspector runs.
                wire.wait_for(lambda: frames().get(f"http://{other.addr}/own") == "framed fine",
                              "the site's own frame")
                wire.wait_for(lambda: f"http://{inspector}/http/in" not in frames() and len(frames()) == 3,
                              "the inspector's frame refused")
                time.sleep(1)
                assert not any("connected websocket" in line for line in b.console()), b.console()
        finally:
            other.close()

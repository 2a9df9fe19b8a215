"""Per-phase timings and the request as it came: a public user who sends slowly, a local
service that thinks before it answers and answers slowly, and the HAR export of the real page.
Real client, devserver and Chromium on 127.0.0.1."""
import base64
import json
import re
import socket
import threading
import time

import pytest

import wire
from devserver import tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from test_inspector import CHROMIUM, Browser, start_inspected
from test_inspector_exact import open_row

pytestmark = pytest.mark.skipif(CHROMIUM is None,
                                reason="chromium is not installed (scripts/setup installs it)")

PAUSE = 0.3  # seconds: the sender's pause in its body, the service's before and in its answer
BODY = b"0123456789"


class SlowService:
    """Reads a request whole (head and Content-Length body), waits PAUSE, sends its answer's
    head and half its body, waits PAUSE again, sends the rest and closes."""

    def __init__(self):
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.addr = f"127.0.0.1:{self._sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket):
        with conn:
            conn.settimeout(wire.IO_TIMEOUT)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head = data.split(b"\r\n\r\n", 1)[0]
                m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
                want = len(head) + 4 + (int(m.group(1)) if m else 0)
                while len(data) < want:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                time.sleep(PAUSE)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(BODY)
                             + BODY[:5])
                time.sleep(PAUSE)
                conn.sendall(BODY[5:])
            except OSError:
                return

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._sock.close()


def test_har_timings_follow_the_phases_and_the_request_is_kept_as_sent(
        client, client_facing_devserver, tmp_path):
    with SlowService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver,
                                            [tunnel("web", "http", service.addr, subdomain="slow")])
        host = dev.urls["web"].partition("://")[2].encode()
        # Lower-case names, a space before a value, a field a replay would sort elsewhere: kept.
        head = (b"POST /slow?x=1 HTTP/1.1\r\nhost: %s\r\nzeta:  last\r\nAccept: */*\r\n"
                b"content-length: %d\r\n\r\n" % (host, len(BODY)))
        with socket.create_connection(("127.0.0.1", wire.split_addr(dev.http)[1]),
                                      timeout=wire.IO_TIMEOUT) as s:
            s.sendall(head + BODY[:3])
            time.sleep(PAUSE)
            s.sendall(BODY[3:])
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        assert answer.startswith(b"HTTP/1.1 200 OK") and answer.endswith(BODY), answer

        with Browser() as b:
            b.call("goto", url=f"http://{inspector}/http/in")
            b.call("wait", selector="table.txn-selector td.path", text="/slow")
            record = json.loads(b.call("eval", js="JSON.stringify(window.data.Txns.filter("
                                                  "t => t.Req.MethodPath === 'POST /slow')[0])"))
            assert base64.b64decode(record["Req"]["Wire"]) == head + BODY
            assert base64.b64decode(record["Req"]["Raw"]) != head + BODY  # the replay form

            open_row(b, "/slow")
            # The "As sent" tab shows those bytes; Raw stays the replay form.
            b.call("click", selector=".request .nav-tabs a", text="As sent")
            shown = b.call("texts", selector=".request pre.wire")
            assert shown == [(head + BODY).decode()], shown
            har = tmp_path / "slow.har"
            b.call("download", selector=".request .export-one", path=str(har))
            assert b.call("validate_har", path=str(har)) == []
            entry = json.loads(har.read_text())["log"]["entries"][0]

        timings = entry["timings"]
        pause_ms = PAUSE * 1000
        # Each phase holds its one pause and none of the others' (a little less than the pause
        # is where the two ends' reads and writes were timed apart).
        assert pause_ms * 0.9 <= timings["send"] < pause_ms * 2, timings
        assert pause_ms <= timings["wait"] < pause_ms * 2, timings
        assert pause_ms * 0.9 <= timings["receive"] < pause_ms * 2, timings
        assert entry["time"] == pytest.approx(timings["send"] + timings["wait"] + timings["receive"])
        assert record["Timings"] == {"Send": timings["send"], "Wait": timings["wait"],
                                     "Receive": timings["receive"]}
        # Duration runs from the request's end to the answer's head: the wait, as the HAR has it.
        assert record["Duration"] / 1e6 == pytest.approx(timings["wait"], abs=1)

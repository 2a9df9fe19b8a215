"""Per-phase timings and the request as it came: a public user who sends slowly, a local
service that thinks before it answers and answers slowly, and the HAR export of the real page.
Real client, devserver and Chromium on 127.0.0.1."""
import base64
import json
import socket
import time

import pytest

import wire
from devserver import tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from inspected import Browser, needs_chromium, open_row, read_request, start_inspected
from local_services import TcpService

pytestmark = needs_chromium

PAUSE = 0.3  # seconds: the sender's pause in its body, the service's before and in its answer
BODY = b"0123456789"


class SlowService(TcpService):
    """Reads a request whole (head and Content-Length body), waits PAUSE, sends its answer's
    head and half its body, waits PAUSE again, sends the rest and closes."""

    def serve(self, conn: socket.socket) -> None:
        conn.settimeout(wire.IO_TIMEOUT)
        _, whole = read_request(conn)
        if not whole:
            return
        time.sleep(PAUSE)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(BODY) + BODY[:5])
        time.sleep(PAUSE)
        conn.sendall(BODY[5:])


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

"""What the inspector hands back: its HAR export read back by a HAR consumer of the field
(Playwright's routeFromHAR, in a browser context that reaches nothing else), and the request as
it came when it is longer than the capture keeps. Real client, devserver, a local python
http.server and Chromium on 127.0.0.1."""
import base64
import gzip
import json
import socket

import wire
from devserver import tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from inspected import (Answer, Browser, RecordingService, needs_chromium, open_row,
                       public_request, rows, start_inspected, tab)

pytestmark = needs_chromium

PAGE = "<!doctype html><title>served</title><p>from the local service, ü</p>".encode()
BINARY = bytes(range(256)) * 8  # every byte value, not UTF-8
TEXT = ("a line of a text that compresses well\n" * 200).encode()
BODY_LIMIT = 256 * 1024  # body bytes the capture keeps after a request's head


class ReadBackService(RecordingService):
    """An HTML page, a binary body, a gzip-encoded text and a 404, each with an X-Served header
    naming the path."""

    ANSWERS = {
        "/page": Answer(PAGE, "text/html; charset=utf-8"),
        "/data.bin": Answer(BINARY, "application/octet-stream"),
        "/text.gz": Answer(gzip.compress(TEXT), "text/plain; charset=utf-8",
                           headers=(("Content-Encoding", "gzip"),)),
    }

    def answer(self, path: str, body: bytes) -> Answer:
        known = self.ANSWERS.get(path)
        if known is None:
            return Answer(b"no such page", status=404, headers=(("X-Served", path),))
        return Answer(known.body, known.kind, known.status, known.headers + (("X-Served", path),))


def test_the_exported_har_is_served_back_by_playwright(client, client_facing_devserver, tmp_path):
    with ReadBackService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver,
                                            [tunnel("web", "http", service.addr, subdomain="back")])
        host = dev.urls["web"].partition("://")[2]
        paths = ["/page", "/data.bin", "/text.gz", "/missing"]
        for path in paths:
            public_request(dev, host, "GET", path)
        with Browser() as b:
            b.call("goto", url=f"http://{inspector}/http/in")
            wire.wait_for(lambda: len(rows(b)) == len(paths), "a row for each request")
            har = tmp_path / "all.har"
            b.call("download", selector=".toolbar .export-all", path=str(har))
            assert b.call("validate_har", path=str(har)) == []
            urls = {e["request"]["url"]: e for e in json.loads(har.read_text())["log"]["entries"]}
            by_path = {f"/{url.split('//', 1)[1].split('/', 1)[1]}": url for url in urls}
            assert sorted(by_path) == sorted(paths), urls
            ordered = [by_path[p] for p in paths]
            replayed = b.call("replay_har", path=str(har), urls=ordered + [ordered[0] + "?not-captured"])

    *served, unknown = replayed
    for path, got in zip(paths, served):
        assert "error" not in got, got
        sent = service.answer(path, b"")
        assert got["status"] == sent.status, got
        assert got["headers"].get("x-served") == path, got
        assert got["headers"].get("content-type") == sent.kind, got
        body = base64.b64decode(got["body"])
        assert body == (TEXT if path == "/text.gz" else sent.body), (path, body[:80])
    # Only the HAR answers: a URL it lacks is aborted, not fetched from the network.
    assert "error" in unknown, unknown


def as_sent(b: Browser, path: str) -> tuple[str, str]:
    """The As sent tab of the row of `path`: its cut line ("" when hidden) and its bytes."""
    open_row(b, path)
    tab(b, "request", "As sent")
    b.call("wait", selector=".request pre.wire")
    cut = b.call("eval", js="""(() => { const p = document.querySelector('.request .wire-cut');
        return p.offsetParent === null ? '' : p.innerText; })()""")
    return cut, b.call("eval", js="document.querySelector('.request pre.wire').textContent")


def test_the_as_sent_tab_says_when_the_request_is_cut(client, client_facing_devserver):
    with ReadBackService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver,
                                            [tunnel("web", "http", service.addr, subdomain="cut")])
        host = dev.urls["web"].partition("://")[2]
        front = wire.split_addr(dev.http)[1]
        cases = {  # path: body length
            "/upload/over": BODY_LIMIT + 1000,
            "/upload/exact": BODY_LIMIT,
        }
        heads = {}
        for path, size in cases.items():
            heads[path] = (f"POST {path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {size}\r\n"
                           "Connection: close\r\n\r\n").encode()
            with socket.create_connection(("127.0.0.1", front), timeout=wire.IO_TIMEOUT) as s:
                s.sendall(heads[path] + b"u" * size)
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            assert answer.startswith(b"HTTP/1.1 404"), answer[:100]
        wire.wait_for(lambda: len(service.received()) == len(cases), "both uploads")

        with Browser() as b:
            b.call("goto", url=f"http://{inspector}/http/in")
            wire.wait_for(lambda: len(rows(b)) == len(cases), "a row for each upload")
            cut, shown = as_sent(b, "/upload/over")
            kept = len(heads["/upload/over"]) + BODY_LIMIT
            assert cut == f"cut: only the first {kept:,} bytes are kept", cut
            assert shown == (heads["/upload/over"] + b"u" * BODY_LIMIT).decode()
            # A body of just the limit is kept whole, and nothing says otherwise.
            cut, shown = as_sent(b, "/upload/exact")
            assert cut == "", cut
            assert shown == (heads["/upload/exact"] + b"u" * BODY_LIMIT).decode()

"""The web inspector in a real browser: the client and the devserver run as processes, a local
HTTP service sits behind an HTTP tunnel, and headless Chromium (driven through playwright-core)
loads the inspector page while public requests go through the tunnel."""
import http.client
import json
import pathlib
import re
import subprocess
import threading
import time

import wire
from devserver import account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from inspected import (ARTIFACTS, SOURCE_DIR, TOKEN, Answer, Browser, InspectedService,
                       RecordingService, free_port, needs_chromium, public_request, rows, select,
                       start_inspected, tab)

JSON_BODY = {"name": "kelvo", "items": [1, 2]}
XML_BODY = "<order><item id=\"7\">tea</item><note/></order>"
BROKEN_JSON = '{"a": 1,}'

pytestmark = needs_chromium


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
            b.call("wait", selector="table.txn-selector td.path", text="/hello/kelvo world")
            json_text = json.dumps(JSON_BODY).encode()
            assert public_request(dev, host, "POST", "/api/json", json_text,
                                  {"Content-Type": "application/json"})[0] == 200
            assert public_request(dev, host, "POST", "/api/xml", XML_BODY.encode(),
                                  {"Content-Type": "application/xml; charset=utf-8"})[0] == 200
            assert public_request(dev, host, "POST", "/api/json?broken=1", BROKEN_JSON.encode(),
                                  {"Content-Type": "application/json"})[0] == 200
            b.call("wait", selector="table.txn-selector tr", count=4)
            assert b.call("texts", selector="table.txn-selector td.path") == [
                "/api/json", "/api/xml", "/api/json", "/hello/kelvo world"]
            assert b.call("texts", selector="table.txn-selector td.method") == [
                "POST", "POST", "POST", "GET"]
            wire.wait_for(lambda: b.call("texts", selector="table.txn-selector td.status") ==
                          ["200 OK"] * 4, "every row completed by its response")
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
            assert b.call("texts", selector="table.txn-selector td.path")[0] == "/api/json"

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


# --- Finding, reading, exporting and editing ---------------------------------------------------

TEXT_PAGE = ("Kelvo inspector line of text, repeated so that it compresses well.\n" * 4000).encode()


class CodingService(RecordingService):
    """A local service as browsers meet them: bodies gzip-, deflate- and br-encoded, an image, an
    answer that waits until the test lets it go, and an echo that records what it was sent."""

    def __init__(self, png: bytes):
        import brotli
        import gzip
        import zlib

        self.png = png
        self.release = threading.Event()
        self.encoded = {"/gzip": ("gzip", gzip.compress(TEXT_PAGE)),
                        "/deflate": ("deflate", zlib.compress(TEXT_PAGE)),
                        "/br": ("br", brotli.compress(TEXT_PAGE))}
        super().__init__()

    def answer(self, path: str, body: bytes) -> Answer:
        path = path.split("?")[0]
        if path in self.encoded:
            coding, data = self.encoded[path]
            return Answer(data, "text/plain; charset=utf-8",
                          headers=(("Content-Encoding", coding), ("Vary", "Accept-Encoding")))
        if path == "/logo.png":
            return Answer(self.png, "image/png")
        if path == "/slow":
            self.release.wait(wire.IO_TIMEOUT)
            return Answer(b"at last")
        if path.startswith("/missing"):
            return Answer(b"no such thing", status=404)
        return Answer(json.dumps({"echo": path, "got": len(body)}).encode(), "application/json")

    def close(self) -> None:
        self.release.set()  # an answer still waiting ends first
        super().close()


def glyph_png() -> bytes:
    path = SOURCE_DIR / "assets" / "node_modules" / "bootstrap-2.3.2" / "img" / "glyphicons-halflings.png"
    return path.read_bytes()


def test_inspector_finds_decodes_exports_and_edits_requests(client, client_facing_devserver, tmp_path):
    with CodingService(glyph_png()) as service, InspectedService() as other:
        dev, inspector, _ = start_inspected(client, client_facing_devserver, [
            tunnel("web", "http", service.addr, subdomain="coded"),
            tunnel("other", "http", other.addr, subdomain="second")])
        host = dev.urls["web"].partition("://")[2]
        other_host = dev.urls["other"].partition("://")[2]
        with Browser() as b:
            b.open_live(inspector)

            # One row per transaction: listed while its answer is awaited, completed in place.
            waiting = threading.Thread(target=public_request, args=(dev, host, "GET", "/slow"))
            waiting.start()
            b.call("wait", selector="table.txn-selector td.path", text="/slow")
            assert b.call("texts", selector="table.txn-selector td.status") == [""]
            service.release.set()
            waiting.join(wire.IO_TIMEOUT)
            b.call("wait", selector="table.txn-selector td.status", text="200 OK")
            assert rows(b) == ["/slow"]
            b.call("wait", selector=".response h3", text="200 OK")  # the detail too
            b.call("wait", selector=".txn-total")

            for path in ("/gzip", "/deflate", "/br", "/logo.png", "/missing/page"):
                public_request(dev, host, "GET", path, headers={"Accept-Encoding": "gzip, deflate, br"})
            assert public_request(dev, other_host, "POST", "/api/json?from=other",
                                  json.dumps({"needle": "haystack-7"}).encode(),
                                  {"Content-Type": "application/json", "X-Trace": "trace-42"})[0] == 200
            wire.wait_for(lambda: len(rows(b)) == 7 and "" not in b.call(
                "texts", selector="table.txn-selector td.status"), "seven complete rows")

            # Columns: time, method, path, status by class, size, type, duration, tunnel.
            first = b.call("texts", selector="table.txn-selector tr:nth-child(1) td")
            assert re.fullmatch(r"\d\d:\d\d:\d\d", first[0]), first
            assert first[1:6] == ["POST", "/api/json", "200 OK", str(len(b'{"ok": true, "got": 24}')),
                                  "application/json"], first
            assert first[-1] == other_host.split(":")[0] or first[-1] == other_host, first
            missing = b.call("eval", js="document.querySelector('table.txn-selector tr:nth-child(2) td.status').className")
            assert "text-warning" in missing, missing
            gzip_row = b.call("texts", selector="table.txn-selector tr:nth-child(6) td")
            assert gzip_row[1:6] == ["GET", "/gzip", "200 OK",
                                     f"{len(service.encoded['/gzip'][1]):,}", "text/plain"], gzip_row

            # The filter box and the full-text search.
            filters = [("status:4xx", ["/missing/page"]), ("method:POST", ["/api/json"]),
                       ("status:2xx method:GET logo", ["/logo.png"]), ("from=other", ["/api/json"]),
                       (f"host:{other_host.split(':')[0].split('.')[0]}", ["/api/json"]),
                       ("status:404 method:POST", [])]
            for text, want in filters:
                b.call("fill", selector="input.filter", value=text)
                wire.wait_for(lambda: rows(b) == want, f"filter {text!r} -> {want}")
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            b.call("fill", selector="input.filter", value="status:2xx method:GET")
            wire.wait_for(lambda: len(rows(b)) == 5, "the GETs that succeeded")
            b.call("screenshot", path=str(ARTIFACTS / "inspector-filter.png"))
            b.call("fill", selector="input.filter", value="")
            for text, want in [("trace-42", ["/api/json"]), ("haystack-7", ["/api/json"]),
                               ("no-such-words-anywhere", [])]:
                b.call("fill", selector="input.search", value=text)
                wire.wait_for(lambda: rows(b) == want, f"search {text!r} -> {want}")
            b.call("fill", selector="input.search", value="")
            wire.wait_for(lambda: len(rows(b)) == 7, "every row again")
            assert "7 shown / 7 kept" in b.call("text", selector=".toolbar .counts")

            # Decoded bodies; Raw and Binary stay as captured.
            for path, coding in [("/gzip", "gzip"), ("/deflate", "deflate"), ("/br", "br")]:
                select(b, f"GET {path}")
                size = len(service.encoded[path][1])
                b.call("wait", selector=".response .coding-note",
                       text=f"{coding}, {size:,} -> {len(TEXT_PAGE):,} bytes")
                shown = b.call("eval", js="document.querySelector('.response pre.body-text code').textContent")
                assert shown == TEXT_PAGE.decode(), (path, len(shown))
                assert b.call("text", selector=".response .body-length") == f"{size:,} bytes"
                tab(b, "response", "Binary")
                hexdump = b.call("eval", js="document.querySelector('.response pre.hex').textContent")
                assert hexdump.startswith("48 54 54 50 2f 31 2e 31 "), hexdump[:40]
                tab(b, "response", "Summary")
            select(b, "GET /gzip")
            b.call("wait", selector=".response .coding-note", text="gzip,")
            b.call("screenshot", path=str(ARTIFACTS / "inspector-decoded-body.png"), full=False)

            # Download body: the decoded bytes.
            saved = tmp_path / "body"
            name = b.call("download", selector=".response .download-body", path=str(saved))
            assert name == "gzip.txt" and saved.read_bytes() == TEXT_PAGE, name
            b.call("click", selector=".response .copy-body")
            assert b.call("clipboard") == TEXT_PAGE.decode()
            # Images show as images.
            select(b, "GET /logo.png")
            b.call("wait", selector=".response img.body-image")
            width = b.call("eval", js="new Promise(r => { const i = document.querySelector('.response img.body-image');"
                                      " if (i.complete) r(i.naturalWidth); else i.onload = () => r(i.naturalWidth); })")
            assert width > 0

            # Copy as curl, run in a shell, reaches the same service with the same request.
            select(b, "POST /api/json")
            b.call("click", selector=".request .copy-curl")
            command = b.call("clipboard")
            assert command.startswith("curl --disable --globoff "), command
            before = len(other.received())
            front = wire.split_addr(dev.http)[1]
            run = subprocess.run(["sh", "-c", f"{command} -sS --connect-to ::127.0.0.1:{front}"],
                                 capture_output=True, timeout=30)
            assert run.returncode == 0, run.stderr
            assert json.loads(run.stdout) == {"ok": True, "got": 24}
            original, again = other.received()[before - 1], other.received()[-1]
            assert (again["method"], again["path"], again["body"]) == (
                original["method"], original["path"], original["body"])
            assert ("X-Trace", "trace-42") in again["headers"]
            # A body with quotes and shell syntax stays one word.
            nasty = "it's $(touch /tmp/kelvo-pwned) `id` \"q\" \\ ; |"
            public_request(dev, other_host, "POST", "/api/json?nasty=1", nasty.encode(),
                           {"Content-Type": "text/plain"})
            b.call("fill", selector="input.filter", value="nasty")
            wire.wait_for(lambda: len(rows(b)) == 1, "the nasty POST")
            b.call("click", selector="table.txn-selector td.path")
            b.call("wait", selector=".request keyval[title='Query Params']", text="nasty")
            b.call("click", selector=".request .copy-curl")
            command = b.call("clipboard")
            assert "nasty=1" in command, command
            run = subprocess.run(["sh", "-c", f"{command} -sS --connect-to ::127.0.0.1:{front}"],
                                 capture_output=True, timeout=30)
            assert run.returncode == 0 and other.received()[-1]["body"] == nasty.encode(), run.stderr
            assert not pathlib.Path("/tmp/kelvo-pwned").exists()
            b.call("fill", selector="input.filter", value="")

            # HAR 1.2 of the selected transaction and of all listed, valid against the schema.
            wire.wait_for(lambda: len(rows(b)) == 10, "the rows of the two curl commands")
            for button, count in [(".request .export-one", 1), (".toolbar .export-all", 10)]:
                har = tmp_path / f"export-{count}.har"
                b.call("download", selector=button, path=str(har))
                assert b.call("validate_har", path=str(har)) == []
                entries = json.loads(har.read_text())["log"]["entries"]
                assert len(entries) == count
            by_url = {e["request"]["url"].split("//", 1)[1]: e for e in entries}
            gz = by_url[f"{host}/gzip"]
            assert gz["response"]["status"] == 200 and gz["response"]["content"]["text"] == TEXT_PAGE.decode()
            assert gz["response"]["bodySize"] == len(service.encoded["/gzip"][1])

            # Edit and replay: the edited bytes reach the transaction's own service.
            select(b, "GET /missing/page")
            b.call("click", selector=".request .edit-replay")
            b.call("fill", selector=".edit-form input.method", value="POST")
            b.call("fill", selector=".edit-form input.target", value="/edited?v=2")
            headers = b.call("eval", js="document.querySelector('.edit-form textarea.headers').value")
            assert f"Host: {host}" in headers, headers
            b.call("fill", selector=".edit-form textarea.headers", value=headers + "\nX-Edited: yes")
            b.call("fill", selector=".edit-form textarea.body", value="edited body ü")
            before = len(service.received())
            b.call("click", selector=".edit-form .send-edited")
            wire.wait_for(lambda: len(service.received()) == before + 1, "the edited replay")
            sent = service.received()[-1]
            assert (sent["method"], sent["path"], sent["body"]) == (
                "POST", "/edited?v=2", "edited body ü".encode())
            assert ("X-Edited", "yes") in sent["headers"]
            b.call("wait", selector="table.txn-selector td.path", text="/edited")  # captured too
            # Bad input: a clear 400, nothing sent.
            select(b, "GET /missing/page")
            b.call("click", selector=".request .edit-replay")
            b.call("fill", selector=".edit-form input.target", value="")
            b.call("fill", selector=".edit-form textarea.headers", value="Bad Header Line")
            before = len(service.received())
            b.call("click", selector=".edit-form .send-edited")
            b.call("wait", selector=".request .replay-answer.text-error", text="Bad Request:")
            assert len(service.received()) == before

            # Pause holds live updates, resume shows them; clear empties the list.
            b.call("click", selector=".toolbar .pause")
            public_request(dev, host, "GET", "/while-paused")
            b.call("wait", selector=".toolbar .counts", text="1 waiting")
            time.sleep(0.5)  # the answer's push comes too: it is the same request
            assert b.call("texts", selector=".toolbar .counts")[0].endswith(", 1 waiting")
            assert "/while-paused" not in rows(b)
            b.call("click", selector=".toolbar .pause", text="Resume")
            b.call("wait", selector="table.txn-selector td.path", text="/while-paused")
            b.call("click", selector=".toolbar .clear")
            b.call("wait", selector=".empty-state", text="No requests to display yet")

            # The one failed load is the refused edit's answer.
            errors = [line for line in b.console() if line.startswith(("error", "pageerror"))
                      and "status of 400 (Bad Request)" not in line]
            assert errors == []


def test_replay_and_other_changes_refuse_another_sites_page(client, client_facing_devserver):
    with InspectedService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver, [
            tunnel("web", "http", service.addr, subdomain="xsite")])
        host = dev.urls["web"].partition("://")[2]
        public_request(dev, host, "GET", "/target")
        with Browser() as b:
            b.call("goto", url=f"http://{inspector}/http/in")
            txn_id = b.call("eval", js="window.data.Txns[0].Id")
        ip, port = wire.split_addr(inspector)
        cases = [({"Origin": "http://evil.example"}, "POST", 403),
                 ({"Origin": f"http://127.0.0.1:{port + 1}"}, "POST", 403),
                 ({"Sec-Fetch-Site": "cross-site"}, "GET", 403),
                 ({"Origin": f"http://{inspector}", "Sec-Fetch-Site": "same-origin"}, "POST", 200),
                 ({}, "POST", 200)]
        for headers, method, status in cases:
            before = len(service.received())
            conn = http.client.HTTPConnection(ip, port, timeout=wire.IO_TIMEOUT)
            body = f"txnid={txn_id}" if method == "POST" else None
            target = "/http/in/replay" if method == "POST" else f"/http/in/replay?txnid={txn_id}"
            conn.request(method, target, body=body, headers={
                "Content-Type": "application/x-www-form-urlencoded", **headers})
            answer = conn.getresponse()
            assert answer.status == status, (headers, answer.status, answer.read())
            conn.close()
            if status == 200:
                wire.wait_for(lambda: len(service.received()) == before + 1, "the replay")
            else:
                assert len(service.received()) == before


def test_operators_scrape_metrics_and_readiness(client, client_facing_devserver):
    from prometheus_client.parser import text_string_to_metric_families

    with InspectedService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver, [
            tunnel("web", "http", service.addr, subdomain="scraped")])
        host = dev.urls["web"].partition("://")[2]
        for i in range(3):
            assert public_request(dev, host, "POST", f"/api/json?n={i}", b"{}",
                                  {"Content-Type": "application/json"})[0] == 200

        def get(path):
            conn = http.client.HTTPConnection(*wire.split_addr(inspector), timeout=wire.IO_TIMEOUT)
            conn.request("GET", path)
            answer = conn.getresponse()
            result = answer.status, answer.getheader("Content-Type"), answer.read().decode()
            conn.close()
            return result

        assert get("/ready") == (200, "text/plain; charset=utf-8", "Online\n")

        def scraped():
            status, kind, text = get("/metrics")
            assert status == 200 and kind.startswith("text/plain; version=0.0.4"), kind
            samples = {}
            for family in text_string_to_metric_families(text):
                for s in family.samples:
                    samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
            return samples

        samples = wire.wait_for(lambda: (s := scraped()) and s[("kelvo_http_requests_total", ())] == 3 and
                                s[("kelvo_connections_total", ())] >= 3 and s, "three requests counted")
        assert samples[("kelvo_online", ())] == 1
        assert samples[("kelvo_tunnels_online", ())] == 1
        assert samples[("kelvo_bytes_in_total", ())] > 0 and samples[("kelvo_bytes_out_total", ())] > 0
        assert samples[("kelvo_connection_duration_seconds", (("quantile", "0.5"),))] >= 0
        assert samples[("kelvo_reconnects_total", ())] == 0
        wire.wait_for(lambda: scraped()[("kelvo_proxy_connections_idle", ())] >= 1, "an idle proxy")


def test_a_thousand_live_rows_stay_responsive(client, client_facing_devserver):
    """Not a speed goal: the frame times are measured and reported, so that a change that makes
    the page crawl shows."""
    with InspectedService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver, [
            tunnel("web", "http", service.addr, subdomain="many")])
        host = dev.urls["web"].partition("://")[2]
        with Browser() as b:
            b.open_live(inspector)
            b.call("eval", js="""(() => { window.frames_ = []; let last = performance.now();
                const tick = (t) => { window.frames_.push(t - last); last = t;
                                      if (!window.stopFrames_) requestAnimationFrame(tick); };
                requestAnimationFrame(tick);
                window.longTasks_ = [];
                new PerformanceObserver((list) => list.getEntries().forEach(
                    (e) => window.longTasks_.push(e.duration))).observe({entryTypes: ["longtask"]});
                return true; })()""")
            total = 1100

            def send(first):
                for i in range(first, total, 4):
                    assert public_request(dev, host, "GET", f"/row/{i}")[0] == 200

            senders = [threading.Thread(target=send, args=(k,)) for k in range(4)]
            for t in senders:
                t.start()
            for t in senders:
                t.join(120)
            # Only the newest 1,000 are kept.
            b.call("wait", selector=".toolbar .counts", text="1000 shown / 1000 kept")
            wire.wait_for(lambda: b.call("eval", js="document.querySelectorAll("
                                              "'table.txn-selector td.status:empty').length") == 0,
                          "every row complete")
            started = time.monotonic()
            b.call("fill", selector="input.filter", value="/row/10")
            wire.wait_for(lambda: not b.call("text", selector=".toolbar .counts").startswith("1000 "),
                          "the filter applied")
            filter_s = time.monotonic() - started
            frames = b.call("eval", js="window.stopFrames_ = true; window.frames_")
            long_tasks = b.call("eval", js="window.longTasks_")
        frames = sorted(frames[1:])
        p50 = frames[len(frames) // 2]
        p99 = frames[int(len(frames) * 0.99)]
        print(f"\n1,000 live rows: {len(frames)} frames, frame time p50 {p50:.1f} ms, "
              f"p99 {p99:.1f} ms, max {frames[-1]:.1f} ms; {len(long_tasks)} tasks over 50 ms "
              f"(longest {max(long_tasks, default=0):.0f} ms); filter applied in {filter_s:.2f} s")
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        (ARTIFACTS / "inspector-frames.txt").write_text(
            f"frames {len(frames)} p50_ms {p50:.1f} p99_ms {p99:.1f} max_ms {frames[-1]:.1f} "
            f"long_tasks {len(long_tasks)} longest_ms {max(long_tasks, default=0):.0f} "
            f"filter_s {filter_s:.2f}\n")

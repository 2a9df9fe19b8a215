"""The detail of one exchange in the inspector: its cookies, the history a page load brings back,
a replay set beside its original, and the phases of its timing. Real client, devserver, a local
python http.server and Chromium on 127.0.0.1."""
import http.server
import json
import re
import time

import pytest

import wire
from devserver import tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import ThreadedHttpServer
from test_inspector import ARTIFACTS, CHROMIUM, Browser, public_request, rows, start_inspected, tab
from test_inspector_exact import open_row

pytestmark = pytest.mark.skipif(CHROMIUM is None,
                                reason="chromium is not installed (scripts/setup installs it)")

SET_COOKIES = [
    "sid=s1; Path=/; HttpOnly",
    "pref=dark; Domain=example.test; Path=/app; Expires=Wed, 21 Oct 2037 07:28:00 GMT; "
    "Max-Age=3600; Secure; SameSite=Lax",
]
BIG = 40 * 1024
PAUSE = 0.3  # seconds /slow waits before its answer, and again inside it


class DetailService:
    """/login answers with two cookies; /count answers a text whose third line and X-Count
    header count the requests made to it so far; /big answers BIG bytes; /slow waits PAUSE,
    sends its head and half its body, waits PAUSE again and sends the rest; anything else "ok"."""

    def __init__(self):
        self.count = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_GET(self):
                if self.path.startswith("/slow"):
                    self._slow()
                    return
                headers = [("Content-Type", "text/plain")]
                if self.path.startswith("/login"):
                    headers += [("Set-Cookie", c) for c in SET_COOKIES]
                    body = b"welcome"
                elif self.path.startswith("/count"):
                    service.count += 1
                    headers.append(("X-Count", str(service.count)))
                    body = f"first\nsecond\ncount {service.count}\nlast\n".encode()
                elif self.path.startswith("/big"):
                    body = b"b" * BIG
                else:
                    body = b"ok"
                self.send_response(200)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _slow(self):
                body = b"slowly answered\n" * 64
                time.sleep(PAUSE)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                time.sleep(PAUSE)
                self.wfile.write(body[len(body) // 2:])

        self._http = ThreadedHttpServer(Handler)
        self.addr = self._http.addr

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._http.close()


@pytest.fixture
def inspected(client, client_facing_devserver):
    # Small enough that a few large answers make the store let the oldest go.
    client.write_config("[default]\ncapture_memory = 256KiB\n")
    with DetailService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver,
                                            [tunnel("web", "http", service.addr, subdomain="detail")])
        yield dev, inspector, dev.urls["web"].partition("://")[2], service


def table_rows(b: Browser, selector: str, heading: bool = True) -> list[list[str]]:
    """The cells of a table's rows, after its heading row where it has one."""
    return b.call("eval", js=f"""Array.from(document.querySelectorAll({json.dumps(selector)} + ' tr'))
        .slice({int(heading)}).map(tr => Array.from(tr.cells).map(td => td.innerText))""")


def test_cookies_of_both_sides_in_their_tab_and_in_har(inspected, tmp_path):
    dev, inspector, host, _ = inspected
    assert public_request(dev, host, "GET", "/login", headers={"Cookie": "a=1; b = two;lone"})[0] == 200
    assert public_request(dev, host, "GET", "/plain")[0] == 200
    with Browser() as b:
        b.call("goto", url=f"http://{inspector}/http/in")
        open_row(b, "/login")
        tab(b, "request", "Cookies")
        assert table_rows(b, ".request table.cookies") == [["a", "1"], ["b", "two"], ["", "lone"]]
        tab(b, "response", "Cookies")
        assert table_rows(b, ".response table.cookies") == [
            ["sid", "s1", "/", "", "", "", "", "yes", ""],
            ["pref", "dark", "/app", "example.test", "Wed, 21 Oct 2037 07:28:00 GMT", "3600", "yes",
             "", "Lax"]]
        har = tmp_path / "login.har"
        b.call("download", selector=".request .export-one", path=str(har))
        assert b.call("validate_har", path=str(har)) == []
        entry = json.loads(har.read_text())["log"]["entries"][0]
        assert entry["request"]["cookies"] == [{"name": "a", "value": "1"}, {"name": "b", "value": "two"},
                                               {"name": "", "value": "lone"}]
        cookies = entry["response"]["cookies"]
        assert [c["name"] for c in cookies] == ["sid", "pref"]
        assert cookies[0] == {"name": "sid", "value": "s1", "path": "/", "httpOnly": True}
        # Max-Age wins over Expires: an hour after the exchange.
        assert cookies[1]["expires"].startswith(entry["startedDateTime"][:4]), cookies[1]

        # An exchange without cookies says so on both sides.
        open_row(b, "/plain")
        tab(b, "request", "Cookies")
        b.call("wait", selector=".request .no-cookies", text="No Cookie header.")
        tab(b, "response", "Cookies")
        b.call("wait", selector=".response .no-cookies", text="No Set-Cookie header.")


def test_a_page_load_lists_the_whole_store_and_says_how_far_back_it_goes(inspected):
    dev, inspector, host, _ = inspected
    bigs, smalls = 12, 30
    for i in range(bigs):
        assert public_request(dev, host, "GET", f"/big/{i}")[0] == 200
    for i in range(smalls):
        assert public_request(dev, host, "GET", f"/count/{i}")[0] == 200
    with Browser() as b:
        b.call("goto", url=f"http://{inspector}/http/in")
        # The page comes with the 19 newest; the rest of the store follows.
        assert b.call("eval", js="window.data.Txns.length") == 19
        b.call("wait", selector=".counts .history", text="since")
        listed = rows(b)
        kept_bigs = [p for p in listed if p.startswith("/big/")]
        assert listed[:smalls] == [f"/count/{i}" for i in reversed(range(smalls))], listed
        assert listed[smalls:] == kept_bigs and 0 < len(kept_bigs) < bigs, listed
        assert kept_bigs == [f"/big/{i}" for i in reversed(range(bigs - len(kept_bigs), bigs))]
        oldest = b.call("texts", selector="table.txn-selector td.time")[-1]
        counts = " ".join(b.call("text", selector=".counts").split())
        assert counts == (f"{len(listed)} shown / {len(listed)} kept since {oldest}; "
                          f"{bigs - len(kept_bigs)} older ones dropped by the capture budget "
                          f"(at most 1,000 kept)"), counts
        # Live rows still come on top of the fetched ones.
        assert public_request(dev, host, "GET", "/after")[0] == 200
        wire.wait_for(lambda: rows(b)[:2] == ["/after", f"/count/{smalls - 1}"], "the live row on top")


def diff_lines(b: Browser) -> list[str]:
    return b.call("eval", js="""Array.from(document.querySelectorAll('.compare .line-diff > div'))
        .map(d => (d.querySelector('.sign').innerText.trim() || ' ') + d.querySelector('.text').innerText)""")


def check_compared(b: Browser) -> None:
    b.call("wait", selector=".compare table.compare-sides")
    sides = table_rows(b, ".compare table.compare-sides")
    assert sides[0] == ["Status", "200 OK", "200 OK"], sides
    headers = table_rows(b, ".compare table.compare-headers", heading=False)
    assert ["X-Count", "1", "2"] in headers, headers
    assert all(name in ("X-Count", "Date") for name, _, _ in headers), headers
    assert diff_lines(b) == [" first", " second", "-count 1", "+count 2", " last"]


def test_a_replay_is_linked_to_its_original_and_their_answers_compared(inspected):
    dev, inspector, host, service = inspected
    assert public_request(dev, host, "GET", "/count")[0] == 200
    with Browser() as b:
        b.call("goto", url=f"http://{inspector}/http/in")
        open_row(b, "/count")
        assert b.call("eval", js="document.querySelector('.replay-links').offsetParent") is None
        b.call("click", selector=".request .nav-tabs button", text="Replay")
        wire.wait_for(lambda: service.count == 2, "the replayed request")
        b.call("wait", selector="table.txn-selector tr", count=2)
        # The original names its replay, and sets the two answers side by side.
        b.call("wait", selector=".replayed-as a.replay", text="200 OK")
        b.call("click", selector=".replayed-as .compare-replay")
        check_compared(b)

        # The replay names its original, and compares the same two.
        b.call("click", selector=".replayed-as a.replay")
        b.call("wait", selector=".replay-of a.original", text="GET /count at")
        assert b.call("eval", js="document.querySelector('.compare')") is None
        b.call("click", selector=".replay-of .compare-original")
        check_compared(b)
        b.call("click", selector=".compare button.close")
        b.call("click", selector=".replay-of a.original")
        b.call("wait", selector=".replayed-as a.replay")

        # A fresh load of the page keeps the link.
        b.call("goto", url=f"http://{inspector}/http/in")
        b.call("click", selector="table.txn-selector tr:nth-child(1) td.path")
        b.call("wait", selector=".replay-of a.original", text="GET /count at")
        errors = [line for line in b.console() if line.startswith(("error", "pageerror"))]
        assert errors == []


def test_the_detail_draws_the_phases_of_the_exchange(inspected):
    dev, inspector, host, _ = inspected
    assert public_request(dev, host, "GET", "/slow")[0] == 200
    with Browser() as b:
        b.call("goto", url=f"http://{inspector}/http/in")
        open_row(b, "/slow")
        b.call("wait", selector=".waterfall .legend .phase-label", text="Receive")
        timings = b.call("eval", js="angular.element(document.querySelector('.waterfall')).scope().txn.Timings")
        labels = b.call("texts", selector=".waterfall .legend .phase-label")
        widths = b.call("eval", js="""Array.from(document.querySelectorAll('.waterfall .bar .phase'))
            .map(s => [s.className.match(/send|wait|receive/)[0], s.getBoundingClientRect().width])""")
        bar = b.call("eval", js="document.querySelector('.waterfall .bar').getBoundingClientRect().width")
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        shot = ARTIFACTS / "inspector-timings.png"
        b.call("screenshot", path=str(shot), full=False)

    # Each label names its phase and its time, to two decimals at most.
    for label, name in zip(labels, ("Send", "Wait", "Receive")):
        m = re.fullmatch(name + r" (\d+(?:\.\d{1,2})?)(ms|s)", label)
        assert m, labels
        ms = float(m.group(1)) * (1000 if m.group(2) == "s" else 1)
        assert abs(ms - timings[name]) <= (10 if m.group(2) == "s" else 0.01), (labels, timings)
    pause_ms = PAUSE * 1000
    assert timings["Wait"] >= pause_ms and timings["Receive"] >= pause_ms * 0.9, timings
    total = sum(timings.values())
    assert [name for name, _ in widths] == ["send", "wait", "receive"]
    for (name, width), key in zip(widths, ("Send", "Wait", "Receive")):
        assert abs(width - bar * timings[key] / total) <= 2, (widths, bar, timings)

"""What the inspector keeps, under a small capture memory set in config.ini: a burst of large
bodies goes through untouched while the captures that do not fit are dropped and counted, and
a page whose live feed was cut shows it and catches up by itself. Real client, devserver and
headless Chromium, all on 127.0.0.1."""
import hashlib
import http.client
import socket
import threading

import wire
from devserver import tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from inspected import (Answer, Browser, InspectedService, RecordingService, needs_chromium,
                       public_request, start_inspected)
from local_services import ThreadedTcpServer

pytestmark = needs_chromium

BIG = 256 * 1024


def pattern(seed: str, size: int) -> bytes:
    """`size` bytes that differ for every seed, so a mixed-up or cut body shows."""
    block = hashlib.sha256(seed.encode()).digest()
    return (block * (size // len(block) + 1))[:size]


class BigService(RecordingService):
    """Answers every request with 256 KiB of its own pattern, seeded by the path, and records
    what it received."""

    def answer(self, path: str, body: bytes) -> Answer:
        return Answer(pattern(path, BIG), "application/octet-stream")


def scrape(inspector: str) -> dict[str, float]:
    conn = http.client.HTTPConnection(*wire.split_addr(inspector), timeout=wire.IO_TIMEOUT)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
    finally:
        conn.close()
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            samples[name] = float(value)
    return samples


def test_a_burst_past_the_capture_memory_keeps_the_traffic_and_counts_the_drops(
        client, client_facing_devserver):
    # Room for small requests, not for a 256 KiB body: every answer is captured without its
    # body and every large request not at all.
    client.write_config("[default]\ncapture_memory = 256KiB\n")
    with BigService() as service:
        dev, inspector, running = start_inspected(client, client_facing_devserver, [
            tunnel("web", "http", service.addr, subdomain="burst")])
        host = dev.urls["web"].partition("://")[2]
        with Browser() as b:
            b.open_live(inspector)

            failures: list[str] = []

            def user(k: int) -> None:
                for i in range(6):
                    path = f"/big/{k}/{i}"
                    status, body = public_request(dev, host, "GET", path)
                    if status != 200 or body != pattern(path, BIG):
                        failures.append(f"GET {path}: {status}, {len(body)} bytes")
                path = f"/up/{k}"
                status, body = public_request(dev, host, "POST", path, pattern("up" + path, BIG),
                                              {"Content-Type": "application/octet-stream"})
                if status != 200 or body != pattern(path, BIG):
                    failures.append(f"POST {path}: {status}, {len(body)} bytes")

            users = [threading.Thread(target=user, args=(k,)) for k in range(8)]
            for t in users:
                t.start()
            for t in users:
                t.join(120)
            assert failures == []
            # The local service got every request whole.
            received = service.received()
            assert len(received) == 56
            for r in received:
                if r["method"] == "POST":
                    assert r["body"] == pattern("up" + r["path"], BIG), r["path"]

            # 48 answers kept without their body, 8 large requests not kept at all.
            samples = wire.wait_for(
                lambda: (s := scrape(inspector))["kelvo_http_captures_dropped_total"] == 56 and s,
                "every drop counted")
            assert samples["kelvo_http_capture_memory_bytes"] <= 256 * 1024
            assert samples["kelvo_http_requests_total"] == 48

            # The page lists every GET as completed, and says that captures were dropped.
            b.call("wait", selector=".toolbar .counts", text="48 shown / 48 kept")
            wire.wait_for(lambda: b.call("texts", selector="table.txn-selector td.status") ==
                          ["200 OK"] * 48, "every row completed")
            b.call("wait", selector=".toolbar .dropped", text="56 not captured")

            # Requests that fit one at a time push the oldest out of the store: the page still
            # lists them, and an opened one says it is no longer kept.
            for i in range(3):
                assert public_request(dev, host, "POST", f"/fits/{i}", pattern("fits", 100_000),
                                      {"Content-Type": "application/octet-stream"})[0] == 200
            b.call("wait", selector=".toolbar .counts", text="51 shown / 51 kept")
            b.call("click", selector="table.txn-selector td.path", text="/fits/0")
            b.call("wait", selector=".detail-state .not-kept", text="no longer kept")
            b.call("click", selector="table.txn-selector td.path", text="/fits/2")
            b.call("wait", selector=".request h3", text="POST /fits/2")
        # One log line for the episode, not one per capture.
        lines = [line for line in running.lines() if "Capture memory of 262144 bytes used up" in line]
        assert 1 <= len(lines) <= 3, lines


class CuttableRelay(ThreadedTcpServer):
    """Passes connections through to `upstream`; `cut()` closes every open one and turns new
    ones away until `mend()`."""

    def __init__(self, upstream: str):
        self._upstream = wire.split_addr(upstream)
        self._down = threading.Event()
        self._open: list[socket.socket] = []
        super().__init__()

    def handle(self, conn: socket.socket) -> None:
        if self._down.is_set():
            conn.close()
            return
        with self._lock:
            self._open.append(conn)
        self._relay_to(conn, self._upstream)

    def cut(self) -> None:
        self._down.set()
        with self._lock:
            socks, self._open = self._open, []
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def mend(self) -> None:
        self._down.clear()


def test_a_page_whose_feed_was_lost_says_so_and_catches_up(client, client_facing_devserver):
    with InspectedService() as service:
        dev, inspector, _ = start_inspected(client, client_facing_devserver, [
            tunnel("web", "http", service.addr, subdomain="resync")])
        host = dev.urls["web"].partition("://")[2]
        with CuttableRelay(inspector) as relay, Browser() as b:
            b.open_live(relay.addr)
            for i in range(2):
                assert public_request(dev, host, "GET", f"/before/{i}")[0] == 200
            b.call("wait", selector=".toolbar .counts", text="2 shown / 2 kept")
            assert b.call("eval", js="getComputedStyle(document.querySelector('.resync-banner'))"
                                     ".display") == "none"

            relay.cut()
            b.call("wait", selector=".resync-banner", text="Live updates were interrupted")
            # What happens meanwhile reaches the store, not the page.
            for i in range(3):
                assert public_request(dev, host, "GET", f"/during/{i}")[0] == 200

            relay.mend()
            b.call("wait", selector=".toolbar .counts", text="5 shown / 5 kept")
            wire.wait_for(lambda: b.call("eval", js="getComputedStyle(document.querySelector("
                                                    "'.resync-banner')).display") == "none",
                          "the banner gone")
            assert b.call("texts", selector="table.txn-selector td.path") == [
                "/during/2", "/during/1", "/during/0", "/before/1", "/before/0"]
            wire.wait_for(lambda: b.call("texts", selector="table.txn-selector td.status") ==
                          ["200 OK"] * 5, "every row completed")
            # Live again.
            assert public_request(dev, host, "GET", "/after")[0] == 200
            b.call("wait", selector="table.txn-selector td.path", text="/after")

            # A row opened after the store let it go says so (here: an Id it never had).
            assert b.call("eval", js="""fetch('/http/in/txn?id=0123456789abcdef')
                .then((r) => r.status + ' ' + r.statusText)""").startswith("404")

#!/usr/bin/env python3
"""The inspector page in headless Chromium under live load (playwright-core, as the end-to-end
tests drive it): small pages at --small-rate requests/s and 256 KiB answers at --big-rate for
--duration seconds through an HTTP tunnel, with the page open all along.

Goals: no page dropped (the client logs none, the page never showed its resync banner), every row
completed; then, with 1,000 rows of 256 KiB bodies listed (and their row opened one after the
other), the page's JS heap <= 100 MB after a garbage collection, and a search over those 1,000
rows <= 200 ms (the search route's answer, as the page asks for it).

    python3 bench/inspector_page.py [--build DIR] [--duration 60] [--small-rate 1000]
                                    [--big-rate 100]

Prints a table and writes it to bench/results-inspector.md.
"""
import argparse
import http.client
import http.server
import multiprocessing
import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from run import Proc, log  # noqa: E402
from tunnel_rig import Tunnel, start_service, write_results  # noqa: E402

TOKEN = "bench-inspector-token"
BIG = 256 * 1024
SMALL = b"<html><body>" + b"small page " * 40 + b"</body></html>"


class Answers(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go in two writes
    big = (b"0123456789abcdef" * (BIG // 16))

    def log_message(self, *_):
        pass

    def do_GET(self):
        data = self.big if self.path.startswith("/big") else SMALL
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream" if data is self.big else "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def paced(port: int, host: str, path: str, rate: float, seconds: float, results, key: str):
    """One keep-alive connection making `rate` requests/s for `seconds`, in a process of its own
    (one Python process cannot make a thousand requests a second); puts (answered, errors)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.monotonic()
    n = answered = errors = 0
    while True:
        due = start + n / rate
        now = time.monotonic()
        if due - start >= seconds:
            break
        if due > now:
            time.sleep(due - now)
        try:
            conn.request("GET", f"{path}/{key}/{n}", headers={"Host": host})
            answer = conn.getresponse()
            answer.read()
            answered += answer.status == 200
        except (OSError, http.client.HTTPException):
            errors += 1
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        n += 1
    conn.close()
    results.put((answered, errors))


class Load:
    """`connections` processes sharing `rate` requests/s of `path` for `seconds`."""

    def __init__(self, port, host, path, rate, seconds, connections, prefix):
        self.results = multiprocessing.Queue()
        self.procs = [multiprocessing.Process(
            target=paced, args=(port, host, path, rate / connections, seconds, self.results,
                                f"{prefix}{k}")) for k in range(connections)]
        for proc in self.procs:
            proc.start()

    def join(self, timeout: float) -> tuple[int, int]:
        answered = errors = 0
        for _ in self.procs:
            a, e = self.results.get(timeout=timeout)
            answered, errors = answered + a, errors + e
        for proc in self.procs:
            proc.join(10)
        return answered, errors


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--duration", type=float, default=60.0)
    p.add_argument("--small-rate", type=float, default=1000.0)
    p.add_argument("--big-rate", type=float, default=100.0)
    p.add_argument("--out", default=str(ROOT / "bench" / "results-inspector.md"))
    args = p.parse_args()
    build = pathlib.Path(args.build).resolve()
    os.environ["KELVO_BUILD_DIR"] = str(build)
    from inspected import Browser  # noqa: E402  (after the build directory is known)

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kelvo-inspector-bench-"))
    service = start_service(Answers)
    procs: list[Proc] = []
    rows: list[tuple[str, str, str]] = []
    started = time.monotonic()
    try:
        tunnel = Tunnel(build, tmp, TOKEN, "page", f"127.0.0.1:{service.server_address[1]}",
                        proxy_pool=8)
        procs.append(tunnel.dev)
        inspector = tunnel.inspector
        port, public_host = tunnel.public_port, tunnel.public_host
        # Room for 1,000 rows of 256 KiB answers in the store, so search covers them all.
        client = tunnel.start_client(tmp, build / "kelvo", "[default]\ncapture_memory = 640MiB\n")
        procs.append(client)

        with Browser() as b:
            b.call("goto", url=f"http://{inspector}/http/in")
            b.wait_console("connected websocket for real-time updates")
            b.call("eval", js="""(() => { window.bannerSeen_ = false;
                new MutationObserver(() => { const el = document.querySelector('.resync-banner');
                  if (el && getComputedStyle(el).display !== 'none') window.bannerSeen_ = true; })
                .observe(document.body, {subtree: true, attributes: true, childList: true});
                return true; })()""")

            # Live load: small pages and large answers at once.
            log(f"bench: {args.small_rate:.0f} small + {args.big_rate:.0f} large requests/s for "
                f"{args.duration:.0f} s")
            t0 = time.monotonic()
            small_load = Load(port, public_host, "/small", args.small_rate, args.duration, 16, "s")
            big_load = Load(port, public_host, "/big", args.big_rate, args.duration, 4, "b")
            small, small_errors = small_load.join(args.duration * 3 + 60)
            big, big_errors = big_load.join(args.duration * 3 + 60)
            took = time.monotonic() - t0
            errors = small_errors + big_errors
            time.sleep(2)
            pending = b.call("eval", js="document.querySelectorAll('table.txn-selector td.status:empty').length")
            kept = b.call("text", selector=".toolbar .counts")
            dropped_pages = sum(1 for ln in client.text().splitlines() if "Dropping a page" in ln)
            banner = b.call("eval", js="window.bannerSeen_")
            rows.append(("live load", f"{small / took:,.0f} small/s + {big / took:,.0f} large/s over "
                         f"{took:.0f} s ({small + big:,} answered, {errors} errors)",
                         f"{args.small_rate:.0f} + {args.big_rate:.0f}/s asked"))
            rows.append(("pages dropped (client log) / resync banner shown",
                         f"{dropped_pages} / {'yes' if banner else 'no'}",
                         f"none: {'yes' if dropped_pages == 0 and not banner else 'no'}"))
            rows.append(("rows without their response after the load", f"{pending} ({kept})",
                         f"0: {'yes' if pending == 0 else 'no'}"))

            # 1,000 rows of 256 KiB answers, each opened in turn as a user going down the list.
            b.call("eval", js="document.querySelector('button.clear').click(); true")
            Load(port, public_host, "/big", 200, 1000 / 200, 4, "h").join(120)
            b.call("wait", selector=".toolbar .counts", text="1000 shown / 1000 kept")
            for i in range(0, 1000, 50):
                b.call("eval", js=f"document.querySelectorAll('table.txn-selector td.path')[{i}].click(); true")
                time.sleep(0.1)
            heap = b.call("heap")
            rows.append(("page JS heap, 1,000 rows of 256 KiB answers (after GC)",
                         f"{heap / 1e6:,.1f} MB", f"<= 100 MB: {'yes' if heap <= 100e6 else 'no'}"))
            times = b.call("eval", js="""(async () => { const out = [];
                for (const q of ['0123456789abcdef', 'no-such-text-anywhere', 'page.localhost']) {
                  const t = performance.now();
                  const r = await fetch('/http/in/search?q=' + encodeURIComponent(q));
                  const ids = (await r.json()).Ids.length;
                  out.push([q, performance.now() - t, ids]); }
                return out; })()""")
            worst = max(t for _, t, _ in times)
            rows.append(("search over 1,000 rows of 256 KiB answers (server route, from the page)",
                         ", ".join(f"{q!r}: {t:.0f} ms ({n} found)" for q, t, n in times),
                         f"<= 200 ms: {'yes' if worst <= 200 else 'no'}"))
    finally:
        for proc in reversed(procs):
            proc.stop()
        service.shutdown()

    write_results(args.out, "Inspector page under load",
                  f", headless Chromium; took {time.monotonic() - started:.0f} s", rows)
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

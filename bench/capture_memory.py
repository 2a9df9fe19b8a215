#!/usr/bin/env python3
"""The client's memory under a burst of large HTTP exchanges with the inspector on: `ab` makes
16 keep-alive connections of `POST /big` with 256 KiB bodies through an HTTP tunnel of the
devserver, a local service answers each with 256 KiB, and the client's RSS is sampled all along.

Goal: peak RSS <= capture budget + 32 MiB, and a while after the burst RSS within 10% of what it
was at the start of the burst. The capture store keeps the latest transactions up to the budget
by design, so "start" is measured after a warm-up burst has filled it once; the RSS of the idle
client before anything was captured is reported beside it.

    python3 bench/capture_memory.py [--build DIR] [--kelvo BINARY] [--requests N]
                                    [--scales 1,10] [--settle SECONDS] [--budget 64MiB]

Prints a table and writes it to bench/results-capture.md. --kelvo measures another build of the
client (the figures before a change); a client that passes --abort-rss MiB is stopped there.
"""
import argparse
import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from procfs import rss_kib  # noqa: E402
from run import Proc, log  # noqa: E402
from tunnel_rig import Tunnel, start_service, write_results  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOKEN = "bench-capture-token"
BODY = 256 * 1024
MIB = 1 << 20


class BigAnswers(http.server.BaseHTTPRequestHandler):
    """Reads the request's body and answers 256 KiB, keeping the connection."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go in two writes
    answer = os.urandom(BODY)

    def log_message(self, *_):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        while length > 0:
            chunk = self.rfile.read(min(length, 1 << 16))
            if not chunk:
                return
            length -= len(chunk)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(BODY))
        if self.headers.get("Connection", "").lower() == "keep-alive":
            self.send_header("Connection", "keep-alive")  # what ab's HTTP/1.0 keep-alive waits for
        self.end_headers()
        self.wfile.write(self.answer)

    do_GET = do_POST


def parse_size(text: str) -> int:
    units = {"k": 10, "m": 20, "g": 30}
    t = text.strip().lower().removesuffix("ib").removesuffix("b")
    return int(t[:-1]) << units[t[-1]] if t and t[-1] in units else int(t)


class Sampler:
    """Samples a process's RSS every 20 ms; the peak since the last reset."""

    def __init__(self, pid: int, abort_kib: int):
        self.pid, self.abort_kib = pid, abort_kib
        self.peak = 0
        self.aborted = False
        self._stop = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self._stop.is_set():
            try:
                rss = rss_kib(self.pid)
            except OSError:
                return
            self.peak = max(self.peak, rss)
            if self.abort_kib and rss > self.abort_kib:
                self.aborted = True
                os.kill(self.pid, 9)
                return
            time.sleep(0.02)

    def reset(self):
        self.peak = 0

    def stop(self):
        self._stop.set()


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(ROOT / "build"))
    p.add_argument("--kelvo", default="", help="the client binary (default: the build's)")
    p.add_argument("--requests", type=int, default=4000)
    p.add_argument("--scales", default="1,10")
    p.add_argument("--settle", type=float, default=60.0, help="seconds after each burst")
    p.add_argument("--budget", default="64MiB", help="capture_memory in the client's config.ini")
    p.add_argument("--abort-rss", type=int, default=8192, help="MiB at which the client is killed")
    p.add_argument("--out", default=str(ROOT / "bench" / "results-capture.md"))
    args = p.parse_args()
    build = pathlib.Path(args.build).resolve()
    budget = parse_size(args.budget)
    if not shutil.which("ab"):
        log("bench: ab missing (scripts/setup installs apache2-utils)")
        return 1

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kelvo-capture-bench-"))
    service = start_service(BigAnswers)
    local = f"127.0.0.1:{service.server_address[1]}"
    procs: list[Proc] = []
    rows: list[tuple[str, str, str]] = []
    started = time.monotonic()
    try:
        tunnel = Tunnel(build, tmp, TOKEN, "capture", local, proxy_pool=4)
        procs.append(tunnel.dev)
        inspector = tunnel.inspector
        public_port, public_host = tunnel.public_port, tunnel.public_host
        client = tunnel.start_client(tmp, pathlib.Path(args.kelvo) if args.kelvo else build / "kelvo",
                                     f"[default]\ncapture_memory = {args.budget}\n")
        procs.append(client)
        time.sleep(2)
        idle_kib = rss_kib(client.pid)
        sampler = Sampler(client.pid, args.abort_rss * 1024)
        body_file = tmp / "body.bin"
        body_file.write_bytes(os.urandom(BODY))

        def dropped() -> int:
            import urllib.request
            try:
                with urllib.request.urlopen(f"http://{inspector}/metrics", timeout=5) as r:
                    for ln in r.read().decode().splitlines():
                        if ln.startswith("kelvo_http_captures_dropped_total "):
                            return int(float(ln.split()[1]))
            except OSError:
                pass
            return -1

        def burst(n: int) -> tuple[float, str]:
            t0 = time.monotonic()
            out = subprocess.run(["ab", "-q", "-k", "-n", str(n), "-c", "16", "-p", str(body_file),
                                  "-T", "application/octet-stream", "-H", f"Host: {public_host}",
                                  f"http://127.0.0.1:{public_port}/big"],
                                 capture_output=True, text=True, timeout=3600)
            failed = next((ln.split(":", 1)[1].strip() for ln in out.stdout.splitlines()
                           if ln.startswith("Failed requests")), f"? (ab: {out.stderr.strip()[-200:]})")
            non2xx = next((ln.split(":", 1)[1].strip() for ln in out.stdout.splitlines()
                           if ln.startswith("Non-2xx")), "0")
            return time.monotonic() - t0, f"{failed} failed, {non2xx} non-2xx"

        # The warm-up fills the store once; the bursts are measured from there.
        log(f"bench: warm-up burst of {args.requests}")
        burst(args.requests)
        time.sleep(min(args.settle, 10.0))
        for scale in (int(s) for s in args.scales.split(",")):
            if sampler.aborted or not client.alive():
                break
            n = args.requests * scale
            start_kib = rss_kib(client.pid)
            sampler.reset()
            log(f"bench: burst of {n} requests")
            dropped_before = dropped()
            seconds, result = burst(n)
            result += f"; {dropped() - dropped_before} captures dropped"
            peak_kib = sampler.peak
            time.sleep(args.settle)
            after_kib = rss_kib(client.pid) if client.alive() else 0
            limit_kib = budget // 1024 + 32 * 1024
            name = f"{n} x POST /big (256 KiB each way), 16 keep-alive conns"
            rows.append((name + ": requests",
                         f"{n / seconds:,.0f}/s over {seconds:.1f} s; {result}", ""))
            rows.append((name + ": peak RSS",
                         f"{peak_kib / 1024:,.1f} MiB" + (" (killed at the abort limit)" if sampler.aborted else ""),
                         f"<= budget + 32 MiB = {limit_kib / 1024:,.0f} MiB: "
                         f"{'yes' if peak_kib <= limit_kib and not sampler.aborted else 'no'}"))
            rows.append((name + f": RSS {args.settle:.0f} s after",
                         f"{after_kib / 1024:,.1f} MiB (start {start_kib / 1024:,.1f} MiB)",
                         f"within 10% of the start: {'yes' if after_kib <= start_kib * 1.1 else 'no'}"))
        sampler.stop()
        rows.insert(0, ("idle RSS before anything was captured", f"{idle_kib / 1024:,.1f} MiB", ""))
    finally:
        for proc in reversed(procs):
            proc.stop()
        service.shutdown()

    write_results(args.out, "Capture memory",
                  f"; client {args.kelvo or 'of the build'}, capture_memory = {args.budget}, "
                  f"inspector on, no page open, settle {args.settle:.0f} s; "
                  f"took {time.monotonic() - started:.0f} s", rows)
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

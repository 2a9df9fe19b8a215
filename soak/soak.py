#!/usr/bin/env python3
"""Soak run of the client, all on 127.0.0.1: its own devserver, the built client and local
services (a TCP sink/source/echo and an HTTP service, in a process of their own), then a planned
amount of data through a TCP and an HTTP tunnel, both directions, several transfers at once, each
one checksummed, while faults are injected at random times:

  drop                the devserver closes the control connection (POST /drop)
  close_before_start  proxy connections closed before StartProxy, for a few seconds
  refuse_proxy        proxy connections closed on accept, for a moment
  no_pong             pings unanswered until the client gives the connection up (~35 s; rare)
  reset               the local service resets a connection mid-stream (planned per transfer)

After a proxy fault the devserver asks for no more proxy connections (it turned them away), so
its clearing is followed by a drop: the new control connection asks for the pool again.

A transfer is "ok" when every byte arrived intact, "cut" when a fault cut it on purpose (a planned
reset, or a transfer that never reached the local service while a proxy fault was on) and
"failed" otherwise; the bytes of failed transfers are "bytes lost", and the run fails (exit status
1) unless that is 0. The client's RSS and descriptors are sampled every few seconds.

The account API address (127.0.0.1:4444 in the local flavour) is fixed in the client build, so a
soak cannot run while the end-to-end tests (or a benchmark, or another soak) hold it; it says so
and stops, or waits with --wait-port. Every other port is ephemeral.

    python3 soak/soak.py [--build DIR] [--gib N] [--seconds N] [--seed N] [--json PATH] ...

The plan of transfers comes from the seed (printed at the start), so a failing run can be run
again with the same transfers and faults (their timing follows the machine).
"""
import argparse
import collections
import hashlib
import http.client
import http.server
import json
import math
import os
import pathlib
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import run as bench  # noqa: E402  (the benchmark's processes and build settings)
from procfs import fd_count, rss_kib, socket_count, thread_count  # noqa: E402
MIB = 1 << 20
GIB = 1 << 30
TOKEN = "soak-authtoken"
POOL_BYTES = 64 * MIB       # every payload is a slice of one seeded random pool
CHUNK = 64 * 1024
IO_TIMEOUT = 30.0           # any one send or receive; a proxy may take 10 s to be handed out
PROXY_POOL = 4
SAMPLE_EVERY = 2.0
SERIES_POINTS = 40
RECOVERY_TIMEOUT = 40.0     # re-authentication and a full pool after a fault
STALE_TIMEOUT = 70.0        # no_pong: first ping after 20 s, stale after 15 s more
WIND_DOWN_TIMEOUT = 120.0   # transfers still running when the plan ends or time is up
SETTLE_TIMEOUT = 20.0      # for the client's descriptors to come back at the end
CUT_GRACE = 2.0             # a proxy fault's window, widened on both sides

MAGIC = b"SOAK"
READY = b"RDY!"
HEADER = struct.Struct("<4sQBQQQQ")  # magic, id, mode, size, offset up, offset down, reset after
NO_RESET = (1 << 64) - 1
MODES = {"up": 1, "down": 2, "both": 3}


def log(*parts) -> None:
    print("soak:", *parts, file=sys.stderr, flush=True)


def make_pool(seed: int) -> memoryview:
    return memoryview(hashlib.shake_128(b"kelvo soak %d" % seed).digest(POOL_BYTES))


def recv_exact(sock: socket.socket, size: int) -> bytes:
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def reset_close(sock: socket.socket) -> None:
    """Closes with an RST instead of a FIN, as a crashing service would."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# ================================================================ the local services process

class Services:
    """The TCP and HTTP services the tunnels lead to. Each connection's transfer id is written to
    the events file when it arrives ("seen ID") and when the service resets it ("reset ID")."""

    def __init__(self, seed: int, events: pathlib.Path):
        self.pool = make_pool(seed)
        self.events = open(events, "a", buffering=1, encoding="ascii")
        self.lock = threading.Lock()

    def event(self, kind: str, ident: int) -> None:
        with self.lock:
            self.events.write(f"{kind} {ident}\n")

    # ---- TCP: header, READY, then the bytes of the mode; a digest of what came in, at the end.
    def serve_tcp(self, conn: socket.socket) -> None:
        conn.settimeout(IO_TIMEOUT * 2)
        try:
            head = recv_exact(conn, HEADER.size)
            if len(head) < HEADER.size:
                return
            magic, ident, mode, size, off_up, off_down, reset_after = HEADER.unpack(head)
            if magic != MAGIC:
                return
            self.event("seen", ident)
            conn.sendall(READY)
            moved = [0]
            reset = threading.Event()

            def allowed(n: int) -> int:
                """How many of the next n bytes may move before the reset point (0: reset now)."""
                with self.lock:
                    n = max(0, min(n, reset_after - moved[0]))
                    moved[0] += n
                    if n == 0:
                        reset.set()
                    return n

            def send() -> None:
                view = self.pool[off_down:off_down + size]
                at = 0
                while at < size and not reset.is_set():
                    n = allowed(min(CHUNK, size - at))
                    if n:
                        conn.sendall(view[at:at + n])
                    at += n

            sender = threading.Thread(target=send, daemon=True) if mode & 2 else None
            if sender:
                sender.start()
            digest = hashlib.sha256()
            got = 0
            if mode & 1:
                while got < size and not reset.is_set():
                    n = allowed(min(CHUNK, size - got))
                    if not n:
                        break
                    chunk = conn.recv(n)
                    if not chunk:
                        break
                    digest.update(chunk)
                    got += len(chunk)
            if sender:
                sender.join(IO_TIMEOUT * 4)
            if reset.is_set():
                self.event("reset", ident)
                reset_close(conn)
                return
            if mode & 1:
                conn.sendall(digest.digest())
            # The peer closes once it has everything; no half-close is relied on.
            while conn.recv(CHUNK):
                pass
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def tcp_server(self) -> tuple[socket.socket, threading.Thread]:
        listener = socket.create_server(("127.0.0.1", 0), backlog=128)

        def accept() -> None:
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=self.serve_tcp, args=(conn,), daemon=True).start()

        thread = threading.Thread(target=accept, daemon=True)
        thread.start()
        return listener, thread

    def http_server(self) -> http.server.ThreadingHTTPServer:
        services = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            timeout = IO_TIMEOUT * 2

            def log_message(self, *_):
                pass

            def ident(self) -> int:
                ident = int(self.headers.get("X-Soak-Id", "0"))
                services.event("seen", ident)
                return ident

            def reply(self, body) -> None:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_PUT(self):  # upload: answers with the sha256 of the body
                self.ident()
                left = int(self.headers.get("Content-Length") or 0)
                digest = hashlib.sha256()
                while left:
                    chunk = self.rfile.read(min(CHUNK, left))
                    if not chunk:
                        self.close_connection = True
                        return
                    digest.update(chunk)
                    left -= len(chunk)
                self.reply(digest.hexdigest().encode())

            def do_POST(self):  # both ways: the body comes back
                self.ident()
                length = int(self.headers.get("Content-Length") or 0)
                self.reply(self.rfile.read(length))

            def do_GET(self):  # download: a slice of the pool, reset part-way when asked
                ident = self.ident()
                size = int(self.headers["X-Soak-Size"])
                offset = int(self.headers["X-Soak-Offset"])
                reset_after = int(self.headers.get("X-Soak-Reset", NO_RESET))
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                view = services.pool[offset:offset + size]
                if reset_after < size:
                    self.wfile.write(view[:reset_after])
                    self.wfile.flush()
                    services.event("reset", ident)
                    reset_close(self.connection)
                    self.close_connection = True
                    return
                self.wfile.write(view)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 128

            def handle_error(self, request, client_address):
                pass  # a cut connection is part of the soak

        server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        return server


def run_services(seed: int, events: pathlib.Path) -> int:
    services = Services(seed, events)
    listener, _ = services.tcp_server()
    server = services.http_server()
    print(f"ports {listener.getsockname()[1]} {server.server_address[1]}", flush=True)
    # Ends with its parent: the soak closes this process's standard input (or kills it).
    sys.stdin.read()
    return 0


# ================================================================ processes of the soak

class Proc(bench.Proc):
    """A background process in a session of its own, output to a file; stopped with SIGTERM,
    then SIGKILL, together with anything it started."""

    def __init__(self, cmd, out: pathlib.Path, stdin=subprocess.DEVNULL, **kw):
        super().__init__(cmd, out, stdin=stdin, start_new_session=True, **kw)

    def signal(self, sig: int) -> None:
        try:
            os.killpg(self.pid, sig)
        except OSError:
            pass


def port_free(host: str, port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


# ================================================================ the plan

class Transfer:
    __slots__ = ("ident", "kind", "mode", "size", "off_up", "off_down", "reset_after",
                 "start", "end", "intact", "reached", "error")

    def __init__(self, ident, kind, mode, size, off_up, off_down, reset_after):
        self.ident, self.kind, self.mode, self.size = ident, kind, mode, size
        self.off_up, self.off_down, self.reset_after = off_up, off_down, reset_after
        self.start = self.end = 0.0
        self.intact = False
        self.reached = False  # the client saw the local service answer (TCP: READY; HTTP: 200)
        self.error = ""

    @property
    def moved(self) -> int:
        return self.size * (2 if self.mode == "both" else 1)


def plan_transfers(rng: random.Random, total: int, max_size: int, reset_share: float):
    """Sizes log-uniform from 1 byte to max_size; TCP and HTTP, up, down and both ways."""
    out, planned, ident = [], 0, 0
    while planned < total:
        ident += 1
        size = min(max_size, max(1, int(math.exp(rng.uniform(0, math.log(max_size))))))
        kind = rng.choice(("tcp", "http"))
        mode = rng.choice(("up", "down", "both"))
        off_up = rng.randrange(0, POOL_BYTES - size + 1)
        off_down = rng.randrange(0, POOL_BYTES - size + 1)
        reset_after = NO_RESET
        # A reset goes to the TCP service in any mode, to the HTTP service on downloads.
        if rng.random() < reset_share and size > 1 and (kind == "tcp" or mode == "down"):
            reset_after = rng.randrange(0, size * (2 if mode == "both" else 1))
        out.append(Transfer(ident, kind, mode, size, off_up, off_down, reset_after))
        planned += out[-1].moved
    return out


FAULT_WEIGHTS = {"drop": 4, "close_before_start": 3, "refuse_proxy": 3, "no_pong": 1}
PROXY_FAULTS = ("close_before_start", "refuse_proxy")


# ================================================================ the soak

class Soak:
    def __init__(self, args):
        self.args = args
        self.build = pathlib.Path(args.build).resolve()
        self.seed = args.seed
        self.pool = make_pool(self.seed)
        self.procs: list[Proc] = []
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        self.windows: list[list] = []     # [kind, start, end or None] of proxy faults
        self.all_windows: list[list] = []  # the same for every fault, to explain failures
        self.faults = collections.Counter()
        self.fault_log: list[dict] = []
        self.samples: list[dict] = []
        self.t0 = time.monotonic()

    # ---------------------------------------------------------------- set-up
    def start(self, tmp: pathlib.Path) -> None:
        self.tmp = tmp
        self.events_path = tmp / "service-events.log"
        self.services = Proc([sys.executable, str(pathlib.Path(__file__).resolve()), "services",
                              "--seed", str(self.seed), "--events", str(self.events_path)],
                             tmp / "services.log", stdin=subprocess.PIPE)
        self.procs.append(self.services)
        tcp_port, http_port = self.services.wait_for("ports ").split()[1:]
        self.start_devserver(f"127.0.0.1:{tcp_port}", f"127.0.0.1:{http_port}")
        self.start_client()

    def start_devserver(self, tcp_local: str, http_local: str) -> None:
        host = bench.build_setting(self.build, "KELVO_AUTH_HOST")
        if ":" not in host:
            host += ":443"
        bind_host, port = host.rsplit(":", 1)
        bind_host = "127.0.0.1" if bind_host in ("localhost", "") else bind_host
        deadline = time.monotonic() + self.args.wait_port
        while not port_free(bind_host, int(port)):
            if time.monotonic() > deadline:
                raise SystemExit(
                    f"soak: the account API address {host} is in use: the end-to-end tests, a "
                    "benchmark or another soak is running (the address is fixed in the client "
                    "build, so they cannot run at the same time). Try again when it is free, or "
                    "pass --wait-port SECONDS.")
            time.sleep(1)
        tunnels = [
            {"name": "tcp", "protocol": "tcp", "subdomain": "", "remote_port": 0,
             "local": tcp_local},
            {"name": "web", "protocol": "http", "subdomain": "soak", "remote_port": 0,
             "local": http_local},
        ]
        config = {
            "auth_listen": host, "tunnel_listen": "127.0.0.1:0", "admin_listen": "127.0.0.1:0",
            "http_listen": "127.0.0.1:0", "https_listen": "127.0.0.1:0",
            "app_token": "", "sign_salt": "", "inspect_addr": "disabled",
            "proxy_pool": PROXY_POOL, "threads": 2,
            "accounts": [{"authtoken": TOKEN, "clienttoken": "", "user_id": 1, "user_level": 0,
                          "user_expire": 0, "server_type": "soak", "tunnels": tunnels}],
        }
        path = self.tmp / "devserver.json"
        path.write_text(json.dumps(config))
        self.dev = Proc([str(self.build / "kelvo-devserver"), "-config", str(path)],
                        self.tmp / "devserver.log")
        self.procs.append(self.dev)
        try:
            line = self.dev.wait_for("devserver ready ")
        except RuntimeError as e:
            if "in use" in str(e):
                raise SystemExit(f"soak: the devserver could not bind {host}: in use (the "
                                 "end-to-end tests or another run took it meanwhile)") from e
            raise
        self.ready = json.loads(line.split("devserver ready ", 1)[1])
        self.tcp_public = int(self.ready["tunnels"]["tcp"].rsplit(":", 1)[1])
        self.http_public = int(self.ready["http"].rsplit(":", 1)[1])
        self.http_host = f"soak.localhost:{self.http_public}"

    def start_client(self) -> None:
        home = self.tmp / "client"
        home.mkdir()
        binary = home / "kelvo"
        shutil.copy2(self.build / "kelvo", binary)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy")}
        self.client = Proc([str(binary), "-log=stdout", "-log-level=INFO", f"-authtoken={TOKEN}"],
                           self.tmp / "client.log", cwd=home, env=env)
        self.procs.append(self.client)
        for url in self.ready["tunnels"].values():
            self.client.wait_for(f"Tunnel established at {url}")
        self.wait_pool(RECOVERY_TIMEOUT)

    def stop(self) -> None:
        for p in reversed(self.procs):
            try:
                p.stop()
            except Exception as e:  # noqa: BLE001  (the others are still stopped)
                log(f"stopping {p.out.name}: {e}")

    # ---------------------------------------------------------------- devserver admin
    def admin(self, method: str, path: str, body: bytes | None = None) -> dict:
        request = urllib.request.Request(f"http://{self.ready['admin']}{path}", data=body,
                                         method=method)
        with urllib.request.urlopen(request, timeout=10) as r:
            text = r.read()
        return json.loads(text) if text.strip().startswith(b"{") else {}

    def set_faults(self, **faults) -> None:
        self.admin("POST", "/faults", json.dumps(faults).encode())

    def idle_proxies(self) -> int:
        clients = self.admin("GET", "/state")["clients"]
        return max((c["proxies_idle"] for c in clients), default=0)

    def wait_pool(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.idle_proxies() >= PROXY_POOL:
                return True
            time.sleep(0.1)
        return False

    def client_lines(self, mark: str) -> int:
        return sum(mark in line for line in self.client.text().splitlines())

    def authentications(self) -> int:
        return self.client_lines("Authenticated with server, client id:")

    def wait_reauth(self, before: int, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.authentications() > before and self.client_lines("Tunnel established at") \
                    >= 2 * (before + 1):
                return self.wait_pool(max(1.0, deadline - time.monotonic()))
            if not self.client.alive():
                return False
            time.sleep(0.1)
        return False

    # ---------------------------------------------------------------- faults
    def inject(self, kind: str, rng: random.Random) -> None:
        started = time.monotonic()
        before = self.authentications()
        entry = {"kind": kind, "at_s": round(started - self.t0, 1)}
        span = [kind, started, None]
        with self.lock:
            self.all_windows.append(span)
        if kind == "drop":
            self.admin("POST", "/drop", b"")
        elif kind in PROXY_FAULTS:
            hold = rng.uniform(1.0, 5.0) if kind == "close_before_start" else rng.uniform(0.3, 2.0)
            entry["hold_s"] = round(hold, 1)
            window = [kind, started, None]
            with self.lock:
                self.windows.append(window)
            self.set_faults(**{kind: True})
            self.stop_event.wait(hold)
            self.set_faults()
            # The server asks for no more proxy connections after turning them away; a new
            # control connection asks for the pool again.
            self.admin("POST", "/drop", b"")
        elif kind == "no_pong":
            stale = self.client_lines("Connection stale")
            self.set_faults(no_pong=True)
            deadline = time.monotonic() + STALE_TIMEOUT
            while self.client_lines("Connection stale") <= stale and time.monotonic() < deadline:
                if not self.client.alive():
                    break
                time.sleep(0.2)
            self.set_faults()
            entry["stale_after_s"] = round(time.monotonic() - started, 1)
            if self.client_lines("Connection stale") <= stale:
                entry["error"] = "the client did not give up the connection without pongs"
        recovered = self.wait_reauth(before, RECOVERY_TIMEOUT)
        if kind in PROXY_FAULTS:
            window[2] = time.monotonic()
        span[2] = time.monotonic()
        entry["recovered_s"] = round(time.monotonic() - started, 1)
        if not recovered:
            entry["error"] = entry.get("error", "") + " no re-authentication with a full pool"
        with self.lock:
            self.faults[kind] += 1
            self.fault_log.append(entry)
        log(f"fault {kind} at {entry['at_s']} s, recovered in {entry['recovered_s']} s"
            + (f" ({entry['error'].strip()})" if "error" in entry else ""))

    def fault_loop(self, rng: random.Random) -> None:
        kinds, weights = zip(*FAULT_WEIGHTS.items())
        while not self.stop_event.wait(rng.uniform(self.args.fault_gap_min, self.args.fault_gap_max)):
            kind = rng.choices(kinds, weights)[0]
            try:
                self.inject(kind, rng)
            except Exception as e:  # noqa: BLE001  (reported; the soak goes on)
                with self.lock:
                    self.fault_log.append({"kind": kind, "error": repr(e)})
                log(f"fault {kind} failed: {e!r}")

    # ---------------------------------------------------------------- sampling
    def sample(self) -> None:
        pid = self.client.pid
        s = {"t_s": round(time.monotonic() - self.t0, 1), "rss_kib": rss_kib(pid),
             "fds": fd_count(pid), "sockets": socket_count(pid),
             "threads": thread_count(pid)}
        with self.lock:
            s["moved_mib"] = round(self.moved / MIB, 1)
            self.samples.append(s)

    def sample_loop(self) -> None:
        while not self.stop_event.wait(SAMPLE_EVERY):
            try:
                self.sample()
            except OSError:
                return  # the client has gone; the main loop notices

    # ---------------------------------------------------------------- transfers
    def tcp_transfer(self, t: Transfer) -> None:
        with socket.create_connection(("127.0.0.1", self.tcp_public), timeout=IO_TIMEOUT) as s:
            s.sendall(HEADER.pack(MAGIC, t.ident, MODES[t.mode], t.size, t.off_up, t.off_down,
                                  t.reset_after))
            if recv_exact(s, len(READY)) != READY:
                raise ConnectionError("no READY from the service")
            t.reached = True
            up = self.pool[t.off_up:t.off_up + t.size]
            failure: list[BaseException] = []

            def send() -> None:
                try:
                    for at in range(0, t.size, CHUNK):
                        s.sendall(up[at:at + CHUNK])
                except OSError as e:
                    failure.append(e)

            sender = None
            if t.mode in ("up", "both"):
                sender = threading.Thread(target=send, daemon=True)
                sender.start()
            ok = True
            if t.mode in ("down", "both"):
                got = hashlib.sha256()
                received = 0
                while received < t.size:
                    chunk = s.recv(min(1 << 20, t.size - received))
                    if not chunk:
                        break
                    got.update(chunk)
                    received += len(chunk)
                want = hashlib.sha256(self.pool[t.off_down:t.off_down + t.size]).digest()
                if received != t.size or got.digest() != want:
                    ok = False
                    t.error = f"download: {received} of {t.size} bytes, digest match {got.digest() == want}"
            if sender:
                sender.join(IO_TIMEOUT * 4)
                if failure:
                    raise failure[0]
                digest = recv_exact(s, 32)
                if digest != hashlib.sha256(up).digest():
                    ok = False
                    t.error += f" upload: service digest {'missing' if len(digest) < 32 else 'differs'}"
            t.intact = ok

    def http_transfer(self, t: Transfer) -> None:
        conn = http.client.HTTPConnection("127.0.0.1", self.http_public, timeout=IO_TIMEOUT)
        try:
            method, path = {"up": ("PUT", "/sink"), "down": ("GET", "/source"),
                            "both": ("POST", "/echo")}[t.mode]
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", self.http_host)
            conn.putheader("X-Soak-Id", str(t.ident))
            up = self.pool[t.off_up:t.off_up + t.size]
            if t.mode == "down":
                conn.putheader("X-Soak-Size", str(t.size))
                conn.putheader("X-Soak-Offset", str(t.off_down))
                if t.reset_after != NO_RESET:
                    conn.putheader("X-Soak-Reset", str(t.reset_after))
                conn.endheaders()
            else:
                conn.putheader("Content-Length", str(t.size))
                conn.endheaders()
                try:
                    for at in range(0, t.size, CHUNK):
                        conn.send(up[at:at + CHUNK])
                except OSError as e:
                    t.error = f"sending the body: {e!r}; "  # an early answer may explain it
            resp = conn.getresponse()
            if resp.status != 200:
                raise ConnectionError(f"HTTP {resp.status} {resp.reason}")
            t.reached = True
            got = hashlib.sha256()
            received = 0
            while chunk := resp.read(1 << 20):
                got.update(chunk)
                received += len(chunk)
            if t.mode == "up":
                want, expected = hashlib.sha256(up).hexdigest().encode(), 64
                ok = received == expected and got.digest() == hashlib.sha256(want).digest()
            else:
                src = up if t.mode == "both" else self.pool[t.off_down:t.off_down + t.size]
                ok = received == t.size and got.digest() == hashlib.sha256(src).digest()
            if not ok:
                t.error += f"answer of {received} bytes does not match"
            t.intact = ok
        finally:
            conn.close()

    def run_transfer(self, t: Transfer) -> None:
        t.start = time.monotonic()
        try:
            (self.tcp_transfer if t.kind == "tcp" else self.http_transfer)(t)
        except (OSError, http.client.HTTPException) as e:
            t.intact = False
            t.error += repr(e)
        t.end = time.monotonic()
        with self.lock:
            self.done.append(t)
            if t.intact:
                self.moved += t.moved

    def worker(self, queue: collections.deque, deadline: float) -> None:
        while not self.stop_event.is_set() and time.monotonic() < deadline:
            with self.lock:
                if not queue:
                    return
                t = queue.popleft()
                # Paced to the average rate, so that the faults fall among the transfers.
                slot = self.next_start
                self.next_start = max(self.next_start, time.monotonic()) + t.moved / self.rate
            if self.stop_event.wait(max(0.0, slot - time.monotonic())):
                return
            self.run_transfer(t)

    # ---------------------------------------------------------------- run
    def run(self) -> dict:
        args = self.args
        rng = random.Random(self.seed)
        plan = plan_transfers(rng, int(args.gib * GIB), int(args.max_mib * MIB), args.reset_share)
        log(f"seed {self.seed}: {len(plan)} transfers, {sum(t.moved for t in plan) / MIB:.0f} MiB, "
            f"{args.parallel} at once, paced at {args.rate:g} MiB/s, at most {args.seconds:.0f} s")
        self.done: list[Transfer] = []
        self.moved = 0
        self.t0 = time.monotonic()
        self.sample()
        start = dict(self.samples[0])
        auth_start = self.authentications()
        queue = collections.deque(plan)
        traffic_start = time.monotonic()
        self.rate = args.rate * MIB
        self.next_start = traffic_start
        deadline = traffic_start + args.seconds
        workers = [threading.Thread(target=self.worker, args=(queue, deadline), daemon=True)
                   for _ in range(args.parallel)]
        faulter = threading.Thread(target=self.fault_loop, args=(random.Random(self.seed + 1),),
                                   daemon=True)
        sampler = threading.Thread(target=self.sample_loop, daemon=True)
        for th in (*workers, faulter, sampler):
            th.start()
        last_report = time.monotonic()
        while any(w.is_alive() for w in workers):
            time.sleep(0.5)
            if not self.client.alive():
                log("the client ended during the soak")
                break
            if time.monotonic() - last_report > 15:
                last_report = time.monotonic()
                with self.lock:
                    log(f"{len(self.done)}/{len(plan)} transfers, {self.moved / MIB:.0f} MiB, "
                        f"{sum(self.faults.values())} faults")
            if time.monotonic() > deadline + WIND_DOWN_TIMEOUT:
                log("transfers still running after the time bound; giving up on them")
                break
        traffic_seconds = time.monotonic() - traffic_start
        self.stop_event.set()
        faulter.join(STALE_TIMEOUT + RECOVERY_TIMEOUT + 20)
        sampler.join(SAMPLE_EVERY + 5)
        try:  # a fault left half-done is cleared, and the pool is let settle
            self.set_faults()
            settled = self.wait_pool(RECOVERY_TIMEOUT)
        except OSError:
            settled = False
        client_alive = self.client.alive()
        if client_alive:
            # Connections that just ended take a moment to be let go of on both sides.
            settle_deadline = time.monotonic() + SETTLE_TIMEOUT
            while True:
                self.sample()
                if self.samples[-1]["sockets"] <= start["sockets"] \
                        or time.monotonic() > settle_deadline:
                    break
                time.sleep(0.5)
        return self.report(plan, start, auth_start, traffic_seconds, client_alive, settled,
                           time.monotonic() > deadline)

    # ---------------------------------------------------------------- report
    def cut_on_purpose(self, t: Transfer, resets: set[int]) -> bool:
        if t.reset_after != NO_RESET:
            return True  # planned; whether the reset came before or after the fault's own cut
        if t.reached:
            return False
        now = time.monotonic()
        for _, begin, end in self.windows:
            if t.start <= (end or now) + CUT_GRACE and t.end >= begin - CUT_GRACE:
                return True
        return False

    def faults_during(self, t: Transfer) -> list[str]:
        now = time.monotonic()
        return sorted({kind for kind, begin, end in self.all_windows
                       if t.start <= (end or now) + CUT_GRACE and t.end >= begin - CUT_GRACE})

    def report(self, plan, start, auth_start, traffic_seconds, client_alive, settled,
               timed_out) -> dict:
        events = self.events_path.read_text().split() if self.events_path.exists() else []
        resets = {int(events[i + 1]) for i in range(0, len(events) - 1, 2) if events[i] == "reset"}
        ok = cut = failed = 0
        lost = 0
        failures = []
        by_kind = collections.Counter()
        for t in self.done:
            by_kind[t.kind] += 1
            if t.intact:
                ok += 1
            elif self.cut_on_purpose(t, resets):
                cut += 1
            else:
                failed += 1
                lost += t.moved
                if len(failures) < 20:
                    failures.append({"id": t.ident, "kind": t.kind, "mode": t.mode, "size": t.size,
                                     "at_s": round(t.start - self.t0, 1),
                                     "reached_service": t.reached,
                                     "during_faults": self.faults_during(t),
                                     "error": t.error.strip()})
        unfinished = len(plan) - len(self.done)
        samples = self.samples
        step = max(1, math.ceil(len(samples) / SERIES_POINTS))
        series = samples[::step]
        if samples and series[-1] is not samples[-1]:
            series.append(samples[-1])
        end = samples[-1] if samples else {}
        faults = dict(self.faults)
        faults["reset"] = len(resets)
        auths = self.authentications() - auth_start
        fault_errors = [f for f in self.fault_log if "error" in f]
        report = {
            "seed": self.seed,
            "planned_bytes": sum(t.moved for t in plan),
            "bytes_moved": self.moved,
            "seconds": round(traffic_seconds, 1),
            "mib_per_s": round(self.moved / MIB / traffic_seconds, 1) if traffic_seconds else 0,
            "parallel": self.args.parallel,
            "rate_mib_per_s": self.args.rate,
            "transfers": {"planned": len(plan), "ok": ok, "cut": cut, "failed": failed,
                          "not_run": unfinished, "tcp": by_kind["tcp"], "http": by_kind["http"]},
            "faults": faults,
            "fault_errors": fault_errors,
            "reconnects": auths,
            "control_failures_logged": self.client_lines("control recovering from failure"),
            # Proxy connections the client turned away: StartProxy named a tunnel it did not
            # (or no longer, or not yet) know.
            "client_unknown_tunnel_proxies": self.client_lines("Couldn't find tunnel for proxy"),
            "bytes_lost": lost,
            "client_alive": client_alive,
            "pool_settled": settled,
            "time_bound_reached": timed_out,
            "client": {
                "rss_kib_start": start.get("rss_kib"), "rss_kib_end": end.get("rss_kib"),
                "rss_kib_peak": max((s["rss_kib"] for s in samples), default=0),
                "fds_start": start.get("fds"), "fds_end": end.get("fds"),
                "fds_peak": max((s["fds"] for s in samples), default=0),
                "sockets_start": start.get("sockets"), "sockets_end": end.get("sockets"),
                "threads_start": start.get("threads"), "threads_end": end.get("threads"),
            },
            "series": series,
            "failures": failures,
        }
        report["passed"] = (lost == 0 and failed == 0 and client_alive and settled
                            and not fault_errors)
        return report


def print_report(r: dict, json_path: pathlib.Path) -> None:
    t, c, f = r["transfers"], r["client"], r["faults"]
    lines = [
        f"soak {'PASSED' if r['passed'] else 'FAILED'} (seed {r['seed']})",
        f"  moved        {r['bytes_moved'] / GIB:.3f} GiB of {r['planned_bytes'] / GIB:.3f} planned "
        f"in {r['seconds']} s ({r['mib_per_s']} MiB/s intact), {r['parallel']} at once",
        f"  transfers    {t['ok']} ok, {t['cut']} cut, {t['failed']} failed, {t['not_run']} not run "
        f"({t['tcp']} tcp, {t['http']} http)",
        "  faults       " + ", ".join(f"{k} {v}" for k, v in sorted(f.items())),
        f"  reconnects   {r['reconnects']} (control failures logged: {r['control_failures_logged']}"
        f"; StartProxy for a tunnel the client did not know: "
        f"{r['client_unknown_tunnel_proxies']})",
        f"  bytes lost   {r['bytes_lost']}",
        f"  client RSS   {c['rss_kib_start']} -> {c['rss_kib_end']} KiB (peak {c['rss_kib_peak']})",
        f"  descriptors  {c['fds_start']} -> {c['fds_end']} (peak {c['fds_peak']}), sockets "
        f"{c['sockets_start']} -> {c['sockets_end']}; threads {c['threads_start']} -> "
        f"{c['threads_end']}",
    ]
    if not r["client_alive"]:
        lines.append("  the client ENDED during the soak")
    if not r["pool_settled"]:
        lines.append("  the proxy pool did not come back at the end")
    if r["time_bound_reached"]:
        lines.append("  stopped by the time bound before the plan was done")
    for e in r["fault_errors"]:
        lines.append(f"  fault trouble: {e}")
    for e in r["failures"][:10]:
        lines.append(f"  failed: {e}")
    lines.append(f"  report       {json_path}")
    print("\n".join(lines), flush=True)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "services":
        p = argparse.ArgumentParser()
        p.add_argument("services")
        p.add_argument("--seed", type=int, required=True)
        p.add_argument("--events", required=True)
        a = p.parse_args()
        return run_services(a.seed, pathlib.Path(a.events))

    p = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="The account API port (4444 in the local flavour) is fixed in the client build: "
               "do not run the soak while the end-to-end tests, a benchmark or another soak runs.")
    p.add_argument("--build", default=str(ROOT / "build"), help="build dir (default build)")
    p.add_argument("--gib", type=float, default=2.0, help="GiB to move (default 2)")
    p.add_argument("--seconds", type=float, default=900.0,
                   help="bound on the traffic phase (default 900); set-up and wind-down add at "
                        "most a few minutes")
    p.add_argument("--seed", type=int, default=None, help="seed of the plan (default: random)")
    p.add_argument("--parallel", type=int, default=6, help="transfers at once (default 6)")
    p.add_argument("--rate", type=float, default=12.0,
                   help="average MiB/s the transfers are started at (default 12), so that a run "
                        "lasts long enough for the faults; the transfers themselves run at full "
                        "speed")
    p.add_argument("--max-mib", type=float, default=32.0, help="largest transfer (default 32)")
    p.add_argument("--reset-share", type=float, default=0.03,
                   help="share of transfers the service resets mid-stream (default 0.03)")
    p.add_argument("--fault-gap-min", type=float, default=1.0)
    p.add_argument("--fault-gap-max", type=float, default=6.0,
                   help="seconds between faults, uniform in [min, max] (default 1..6)")
    p.add_argument("--wait-port", type=float, default=0.0,
                   help="seconds to wait for a busy account API port (default 0: stop at once)")
    p.add_argument("--json", default=None, help="report file (default BUILD/soak.json)")
    p.add_argument("--keep", action="store_true", help="keep the work dir with the logs")
    args = p.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    if not 1 <= args.max_mib * MIB <= POOL_BYTES:
        p.error(f"--max-mib must be at most {POOL_BYTES // MIB}")
    build = pathlib.Path(args.build).resolve()
    for program in ("kelvo", "kelvo-devserver"):
        if not (build / program).exists():
            p.error(f"{build / program} missing: build first (make build BUILD=...)")
    json_path = pathlib.Path(args.json) if args.json else build / "soak.json"
    log(f"seed {args.seed} (replay with --seed {args.seed})")

    # SIGTERM ends the run like Ctrl+C: through the finally below, which stops every process.
    def on_term(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_term)

    soak = Soak(args)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kelvo-soak-", dir=build))
    report = None
    try:
        soak.start(tmp)
        report = soak.run()
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    finally:
        soak.stop_event.set()
        soak.stop()
        if report and report["passed"] and not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            log(f"logs kept in {tmp}")
    json_path.write_text(json.dumps(report, indent=1) + "\n")
    print_report(report, json_path)
    return 0 if report["passed"] else 1


if __name__ == "__main__":
    sys.exit(main())

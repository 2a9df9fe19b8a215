#!/usr/bin/env python3
"""Benchmarks of the client against its baselines, all on 127.0.0.1: the devserver, the built
client, local services (bench/loadgen), and a private sshd + `ssh -R` made in a temporary
directory and torn down at the end.

The machine is shared and noisy, so every figure is the median of several runs, and the targets
(direct, ssh -R, tunnel) take turns inside each round instead of running one after another.

    python3 bench/run.py [--build DIR] [--rounds N] [--quick] [--only STEPS] [--perf FILE]
                         [--json FILE]

Prints one table and writes it to bench/results.md.
"""
import argparse
import datetime
import getpass
import json
import os
import pathlib
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from procfs import cpu_seconds, fd_count, rss_kib, tree_cpu

ROOT = pathlib.Path(__file__).resolve().parents[1]
MIB = 1 << 20
GIB = 1 << 30
TOKEN = "bench-authtoken"
POOL = 4  # idle proxy connections the devserver asks for
# The devserver stands for a real tunnel server: a thread per core, not the two threads that once
# made its pool's refill handshakes queue behind the public users' first bytes.
DEVSERVER_THREADS = max(2, os.cpu_count() or 2)
BIND_RETRY_TIMEOUT = 300.0  # the account address is fixed; another run may hold it for a while
PAGE = os.sysconf("SC_PAGE_SIZE")


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port: int, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")
            time.sleep(0.05)


class Proc:
    """A background process with its output in a file; stopped with SIGTERM, then SIGKILL."""

    def __init__(self, cmd, out: pathlib.Path, stdin=subprocess.DEVNULL, **kw):
        self.out = out
        self.file = open(out, "wb")
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=self.file, stderr=subprocess.STDOUT,
                                     **kw)
        self.pid = self.proc.pid

    def text(self) -> str:
        return self.out.read_text(errors="replace")

    def wait_for(self, mark: str, timeout: float = 20.0) -> str:
        deadline = time.monotonic() + timeout
        while True:
            for line in self.text().splitlines():
                if mark in line:
                    return line
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{mark!r} not seen from {self.out.name} within {timeout} s "
                                   f"(exit {self.proc.poll()}):\n{self.text()[-3000:]}")
            time.sleep(0.05)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def signal(self, sig: int) -> None:
        self.proc.send_signal(sig)

    def stop(self) -> None:
        if self.alive():
            self.signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.signal(signal.SIGKILL)
                self.proc.wait(10)
        if self.proc.stdin:
            self.proc.stdin.close()
        self.file.close()


# ---------------------------------------------------------------- the set-up

def start_devserver(build: pathlib.Path, config: pathlib.Path, log_dir: pathlib.Path,
                    env=None, on_busy=None):
    """The devserver of `build` on `config`, once it is ready: (its Proc, its "ready" object).
    The account address is fixed, so while another run holds it this retries for a while."""
    deadline = time.monotonic() + BIND_RETRY_TIMEOUT
    attempt = 0
    while True:
        dev = Proc([str(build / "kelvo-devserver"), "-config", str(config)],
                   log_dir / f"devserver-{attempt}.log", env=env)
        try:
            line = dev.wait_for("devserver ready ")
            return dev, json.loads(line.split("devserver ready ", 1)[1])
        except RuntimeError as e:
            dev.stop()
            if "in use" not in str(e) or time.monotonic() > deadline:
                raise
            if attempt == 0 and on_busy is not None:
                on_busy()
            attempt += 1
            time.sleep(1)


def build_setting(build: pathlib.Path, name: str) -> str:
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep and key.split(":")[0] == name:
            return value
    raise KeyError(name)


class Rig:
    """Everything a run needs, started in order and stopped in reverse."""

    def __init__(self, build: pathlib.Path, loadgen: pathlib.Path, tmp: pathlib.Path,
                 client_env: dict | None = None, devserver_env: dict | None = None):
        self.build, self.loadgen, self.tmp = build, loadgen, tmp
        self.client_env, self.devserver_env = client_env or {}, devserver_env or {}
        self.procs: list[Proc] = []

    def start(self, with_ssh: bool) -> None:
        self.services = Proc([str(self.loadgen), "serve"], self.tmp / "services.log")
        self.procs.append(self.services)
        ports = self.services.wait_for("ports ").split()[1:]
        self.cmd_port, self.greet_port, self.http_port, self.echo_port = (int(p) for p in ports)
        self.local = {"bulk": f"127.0.0.1:{self.cmd_port}", "greet": f"127.0.0.1:{self.greet_port}",
                      "http": f"127.0.0.1:{self.http_port}", "echo": f"127.0.0.1:{self.echo_port}"}
        self.start_devserver()
        self.start_client()
        self.ssh = None
        if with_ssh:
            try:
                self.start_ssh()
            except Exception as e:  # noqa: BLE001  (the rest still measures)
                log(f"bench: ssh -R baseline not available: {e}")
                self.ssh = None

    def start_devserver(self) -> None:
        host = build_setting(self.build, "KELVO_AUTH_HOST")
        if ":" not in host:
            host += ":443"
        tunnels = [
            {"name": "bulk", "protocol": "tcp", "subdomain": "", "remote_port": 0,
             "local": self.local["bulk"]},
            {"name": "greet", "protocol": "tcp", "subdomain": "", "remote_port": 0,
             "local": self.local["greet"]},
            {"name": "web", "protocol": "http", "subdomain": "bench", "remote_port": 0,
             "local": self.local["http"]},
            {"name": "webtcp", "protocol": "tcp", "subdomain": "", "remote_port": 0,
             "local": self.local["http"]},
            {"name": "echo", "protocol": "tcp", "subdomain": "", "remote_port": 0,
             "local": self.local["echo"]},
        ]
        config = {
            "auth_listen": host, "tunnel_listen": "127.0.0.1:0", "admin_listen": "127.0.0.1:0",
            "http_listen": "127.0.0.1:0", "https_listen": "127.0.0.1:0",
            "app_token": "", "sign_salt": "", "inspect_addr": "disabled", "proxy_pool": POOL,
            "threads": DEVSERVER_THREADS,
            "accounts": [{"authtoken": TOKEN, "clienttoken": "", "user_id": 1, "user_level": 0,
                          "user_expire": 0, "server_type": "bench", "tunnels": tunnels}],
        }
        path = self.tmp / "devserver.json"
        path.write_text(json.dumps(config))
        dev, self.ready = start_devserver(
            self.build, path, self.tmp, env={**os.environ, **self.devserver_env},
            on_busy=lambda: log(f"bench: {host} is busy (another run?); waiting for it"))
        self.procs.append(dev)
        self.dev = dev
        urls = self.ready["tunnels"]
        self.public = {name: int(urls[name].rsplit(":", 1)[1])
                       for name in ("bulk", "greet", "webtcp", "echo")}
        self.http_public = int(self.ready["http"].rsplit(":", 1)[1])
        self.http_host = f"bench.localhost:{self.http_public}"
        self.group = self.negotiated_group()

    def negotiated_group(self) -> str:
        """The key exchange the client's connections get: openssl s_client offers the client's own
        groups, in its order, to the devserver's tunnel listener (in the client's environment)."""
        try:
            out = subprocess.run(["openssl", "s_client", "-connect", self.ready["tunnel"],
                                  "-groups", "X25519:P-256:P-384", "-brief"],
                                 input="", capture_output=True, text=True, timeout=20,
                                 env={**os.environ, **self.client_env})
        except (OSError, subprocess.TimeoutExpired) as e:
            return f"unknown ({e})"
        found = re.search(r"Server Temp Key: ([^,\n]+)", out.stdout + out.stderr)
        return found.group(1) if found else "unknown"

    def admin_state(self) -> dict:
        with urllib.request.urlopen(f"http://{self.ready['admin']}/state", timeout=5) as r:
            return json.loads(r.read())

    def wait_idle_proxies(self, count: int = POOL, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while True:
            clients = self.admin_state()["clients"]
            if any(c["proxies_idle"] >= count for c in clients):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"no client with {count} idle proxies: {clients}")
            time.sleep(0.05)

    def start_client(self, level: str = "INFO") -> None:
        home = self.tmp / "client"
        home.mkdir(exist_ok=True)
        binary = home / "kelvo"
        shutil.copy2(self.build / "kelvo", binary)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy")}
        env.update(self.client_env)
        self.client = Proc([str(binary), "-log=stdout", f"-log-level={level}", f"-authtoken={TOKEN}"],
                           self.tmp / f"client-{level.lower()}.log", cwd=home, env=env)
        self.procs.append(self.client)
        for url in self.ready["tunnels"].values():
            self.client.wait_for(f"Tunnel established at {url}")
        self.wait_idle_proxies()
        time.sleep(1)
        self.start_rss = rss_kib(self.client.pid)
        self.start_threads = len(os.listdir(f"/proc/{self.client.pid}/task"))

    def start_ssh(self) -> None:
        sshd_bin = shutil.which("sshd") or "/usr/sbin/sshd"
        if not os.path.exists(sshd_bin) or not shutil.which("ssh"):
            raise RuntimeError("sshd or ssh missing (scripts/setup --bench installs them)")
        d = self.tmp / "ssh"
        d.mkdir()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / "host")],
                       check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / "user")],
                       check=True)
        shutil.copy(d / "user.pub", d / "authorized_keys")
        port = free_port()
        (d / "sshd_config").write_text(
            f"ListenAddress 127.0.0.1:{port}\nHostKey {d / 'host'}\nPidFile {d / 'sshd.pid'}\n"
            f"AuthorizedKeysFile {d / 'authorized_keys'}\nStrictModes no\nUsePAM no\n"
            "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nGatewayPorts no\n"
            "X11Forwarding no\nPrintMotd no\nMaxStartups 2000\nMaxSessions 2000\n")
        # sshd insists on its privilege-separation directory; made only if absent.
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)
        self.sshd = Proc([sshd_bin, "-D", "-e", "-f", str(d / "sshd_config")], self.tmp / "sshd.log")
        self.procs.append(self.sshd)
        wait_port(port)
        self.ssh_public = {name: free_port() for name in ("bulk", "greet", "echo", "http")}
        cmd = ["ssh", "-N", "-F", "/dev/null", "-i", str(d / "user"), "-p", str(port),
               "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
               "-o", f"UserKnownHostsFile={d / 'known_hosts'}", "-o", "ExitOnForwardFailure=yes",
               "-o", "ServerAliveInterval=0"]
        for name, public in self.ssh_public.items():
            cmd += ["-R", f"127.0.0.1:{public}:{self.local[name]}"]
        cmd.append(f"{getpass.getuser()}@127.0.0.1")
        self.ssh = Proc(cmd, self.tmp / "ssh.log")
        self.procs.append(self.ssh)
        for public in self.ssh_public.values():
            wait_port(public)

    def sshd_session_root(self) -> int:
        return self.sshd.pid

    def restart_client(self, level: str) -> None:
        """A fresh client at another log level (its tunnels and idle pool back before it returns)."""
        self.client.stop()
        self.procs.remove(self.client)
        self.start_client(level)

    def stop(self) -> None:
        for p in reversed(self.procs):
            p.stop()


# ---------------------------------------------------------------- goals

class Goal:
    """A row's goal: its text and whether the figures meet it (None: nothing to judge)."""

    def __init__(self, text: str, check=None):
        self.text, self.check = text, check

    def met(self, values: dict):
        if self.check is None:
            return None
        try:
            return self.check(values)
        except (KeyError, TypeError, ZeroDivisionError):
            return None


def vs(op: str, limit: float, base: str = "ssh -R", text: str | None = None) -> Goal:
    """tunnel / base compared with `limit`."""
    def check(values):
        r = values["tunnel"] / values[base]
        return r >= limit if op == ">=" else r <= limit
    return Goal(text or f"{op} {limit:g}x {base}", check)


def at_most(limit: float, text: str) -> Goal:
    return Goal(text, lambda values: values["tunnel"] <= limit)


# The table of goals; rows without one only show their figures.
BULK_1 = vs(">=", 1.2, text=">= 1.2x ssh -R (stretch 1.5x)")
BULK_8 = vs(">=", 1.5)
RTT_P50 = vs("<=", 0.9)
TTFB_P50 = vs("<=", 1.5)
CONN_RATE = vs(">=", 0.8)
RSS_PER_CONN = at_most(32 * 1024, "<= 32 KiB")
CPU_CLIENT = vs("<=", 1.0, text="<= ssh's")


# ---------------------------------------------------------------- measurements

def run_json(cmd, timeout=300) -> dict:
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed: {out.stderr.strip()} {out.stdout.strip()}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


class Bench:
    def __init__(self, rig: Rig, rounds: int, quick: bool):
        self.rig, self.rounds, self.quick = rig, rounds, quick
        self.lg = str(rig.loadgen)
        self.rows: list[tuple] = []  # (section, name, unit, values by target, goal text)
        self.cpu = {"kelvo": 0.0, "devserver": 0.0, "ssh": 0.0, "sshd": 0.0}
        self.moved = {"kelvo": 0, "ssh": 0}

    def targets(self, name: str) -> dict[str, str]:
        r = self.rig
        out = {"direct": r.local[name], "tunnel": f"127.0.0.1:{r.public[name]}"}
        if r.ssh:
            out["ssh -R"] = f"127.0.0.1:{r.ssh_public[name]}"
        return out

    def cpu_sample(self) -> dict:
        r = self.rig
        s = {"kelvo": cpu_seconds(r.client.pid), "devserver": cpu_seconds(r.dev.pid)}
        if r.ssh:
            s["ssh"] = cpu_seconds(r.ssh.pid)
            s["sshd"] = tree_cpu(r.sshd.pid)
        return s

    def add(self, section, name, unit, per_target, goal: "Goal | str" = ""):
        if not per_target:
            return
        if isinstance(goal, str):
            goal = Goal(goal)
        self.rows.append((section, name, unit, per_target, goal))
        shown = ", ".join(f"{t} {v:.4g}" for t, v in per_target.items() if v is not None)
        log(f"  {name}: {shown} {unit}")

    def bulk(self) -> None:
        log("bench: bulk throughput")
        one = (64 if self.quick else 128) * MIB
        for conns in (1, 8):
            size = one if conns == 1 else one // 4
            for mode in ("up", "down", "both"):
                results: dict[str, list] = {}
                for _ in range(self.rounds):
                    for target, addr in self.targets("bulk").items():
                        before = self.cpu_sample()
                        res = run_json([self.lg, "bulk", addr, mode, str(size), str(conns)])
                        after = self.cpu_sample()
                        rate = res["bytes"] / res["seconds"] / 1e6 if res["complete"] else None
                        results.setdefault(target, []).append(rate)
                        if target == "tunnel":
                            self.moved["kelvo"] += res["bytes"]
                            for k in ("kelvo", "devserver"):
                                self.cpu[k] += after[k] - before[k]
                        elif target == "ssh -R":
                            self.moved["ssh"] += res["bytes"]
                            for k in ("ssh", "sshd"):
                                self.cpu[k] += after[k] - before[k]
                label = {"up": "public -> local", "down": "local -> public",
                         "both": "both ways at once"}[mode]
                self.add("Bulk throughput (MB/s, higher is better)",
                         f"{label}, {conns} conn", "MB/s",
                         {t: median(v) for t, v in results.items()},
                         BULK_1 if conns == 1 else BULK_8)

    def latency(self) -> None:
        log("bench: round trips")
        count = 2000 if self.quick else 5000
        for size in (64, 1024):
            p50: dict[str, list] = {}
            p99: dict[str, list] = {}
            for _ in range(self.rounds):
                for target, addr in self.targets("bulk").items():
                    res = run_json([self.lg, "rtt", addr, str(size), str(count)])
                    p50.setdefault(target, []).append(res["p50_us"])
                    p99.setdefault(target, []).append(res["p99_us"])
            section = "Round trip of a small message (us, lower is better)"
            self.add(section, f"{size} B p50", "us", {t: median(v) for t, v in p50.items()},
                     RTT_P50)
            self.add(section, f"{size} B p99", "us", {t: median(v) for t, v in p99.items()})

    def connections(self) -> None:
        log("bench: new connections")
        seconds = "1" if self.quick else "2"
        section = "New public connections"
        for threads in (1, 8):
            rate: dict[str, list] = {}
            p50: dict[str, list] = {}
            p99: dict[str, list] = {}
            cpu = {"kelvo": [0.0, 0], "devserver": [0.0, 0], "ssh": [0.0, 0], "sshd": [0.0, 0]}
            fails = 0
            for _ in range(self.rounds):
                for target, addr in self.targets("greet").items():
                    before = self.cpu_sample()
                    res = run_json([self.lg, "connrate", addr, seconds, str(threads)])
                    after = self.cpu_sample()
                    sides = {"tunnel": ("kelvo", "devserver"), "ssh -R": ("ssh", "sshd")}
                    for k in sides.get(target, ()):
                        cpu[k][0] += after[k] - before[k]
                        cpu[k][1] += res["count"]
                    rate.setdefault(target, []).append(res["per_second"])
                    p50.setdefault(target, []).append(res["ttfb_p50_us"])
                    p99.setdefault(target, []).append(res["ttfb_p99_us"])
                    if target == "tunnel":
                        fails += res["failures"]
                    # let the devserver's idle pool fill again between runs
                    if target == "tunnel":
                        self.rig.wait_idle_proxies()
            note = f" ({fails} failed)" if fails else ""
            self.add(section, f"connections/s, {threads} at a time{note}", "/s",
                     {t: median(v) for t, v in rate.items()}, CONN_RATE)
            self.add(section, f"time to first byte p50, {threads} at a time", "us",
                     {t: median(v) for t, v in p50.items()}, TTFB_P50 if threads == 1 else "")
            self.add(section, f"time to first byte p99, {threads} at a time", "us",
                     {t: median(v) for t, v in p99.items()})
            per = {k: (s / n * 1e6 if n else None) for k, (s, n) in cpu.items()}
            self.add(section, f"client CPU per new connection, {threads} at a time", "us",
                     {"tunnel": per["kelvo"], "ssh -R": per["ssh"]},
                     vs("<=", 2.0, text="<= 2x ssh -R (client vs ssh)"))
            self.add(section, f"server CPU per new connection, {threads} at a time", "us",
                     {"tunnel": per["devserver"], "ssh -R": per["sshd"]},
                     "devserver vs sshd (both sides' key exchange)")

    def http(self) -> None:
        if not shutil.which("wrk"):
            log("bench: wrk missing (scripts/setup --bench installs it); HTTP skipped")
            return
        log("bench: HTTP")
        r = self.rig
        duration = "2s"
        section = "HTTP through an HTTP tunnel, capture on"
        for keep_alive in (True, False):
            rps: dict[str, list] = {}
            targets = ["direct", "tunnel", "tcp tunnel"] + (["ssh -R"] if r.ssh else [])
            for _ in range(self.rounds):
                for target in targets:
                    if target == "direct":
                        url, extra = f"http://{r.local['http']}/", []
                    elif target == "tcp tunnel":
                        url, extra = f"http://127.0.0.1:{r.public['webtcp']}/", []
                    elif target == "ssh -R":
                        url, extra = f"http://127.0.0.1:{r.ssh_public['http']}/", []
                    else:
                        url, extra = f"http://127.0.0.1:{r.http_public}/", ["-H", f"Host: {r.http_host}"]
                    if not keep_alive:
                        extra += ["-H", "Connection: close"]
                    out = subprocess.run(["wrk", "-t2", "-c16", f"-d{duration}", *extra, url],
                                         capture_output=True, text=True, timeout=60)
                    value = None
                    for line in out.stdout.splitlines():
                        if line.startswith("Requests/sec:"):
                            value = float(line.split()[1])
                        if "Non-2xx" in line or "Socket errors" in line:
                            log(f"    wrk {target}: {line.strip()}")
                    rps.setdefault(target, []).append(value)
                    if target in ("tunnel", "tcp tunnel"):
                        r.wait_idle_proxies()
            self.add(section, f"requests/s, 16 conns, {'keep-alive' if keep_alive else 'Connection: close'}",
                     "/s", {t: median(v) for t, v in rps.items()},
                     vs(">=", 1.5, text=">= 1.5x ssh -R (HTTP tunnel, capture on)") if keep_alive else "")
        rate: dict[str, list] = {}
        for _ in range(self.rounds):
            for target, port in (("direct", None), ("tcp tunnel", r.public["webtcp"]),
                                 ("http tunnel", r.http_public)):
                addr = r.local["http"] if port is None else f"127.0.0.1:{port}"
                res = run_json([self.lg, "httpget", addr, r.http_host, "/big"])
                rate.setdefault(target, []).append(
                    res["bytes"] / res["seconds"] / 1e6 if res["complete"] else None)
                r.wait_idle_proxies()
        self.add(section, "100 MiB download", "MB/s", {t: median(v) for t, v in rate.items()},
                 "http / tcp tunnel = the capture's cost")

    def concurrency(self) -> None:
        log("bench: 1,000 concurrent connections")
        r = self.rig
        count = 1000
        section = "Memory and descriptors (client process)"
        time.sleep(1)
        idle_rss = rss_kib(r.client.pid)
        idle_fds = fd_count(r.client.pid)
        self.add(section, f"idle RSS at start (tunnels up, {POOL} idle proxy connections, "
                          f"{r.start_threads} threads)", "KiB", {"tunnel": r.start_rss}, "<= 10 MiB")
        self.add(section, "idle RSS after the other measurements", "KiB", {"tunnel": idle_rss})
        per_rss, per_fd, after, spare = [], [], [], []
        ssh_per_rss = []
        for _ in range(2):
            holder = subprocess.Popen([self.lg, "hold", f"127.0.0.1:{r.public['echo']}", str(count)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = holder.stdout.readline()
            if "held" not in line:
                holder.kill()
                raise RuntimeError(f"holding {count} connections failed: {line}")
            time.sleep(0.5)
            per_rss.append((rss_kib(r.client.pid) - idle_rss) * 1024 / count)
            per_fd.append((fd_count(r.client.pid) - idle_fds) / count)
            # When public connections outrun the pool, each asks for a proxy connection and its
            # start asks for a replacement: idle proxy connections pile up beside the joined ones.
            spare.append(sum(c["proxies_idle"] for c in r.admin_state()["clients"]))
            holder.stdin.write("\n")
            holder.stdin.close()
            holder.wait(60)
            # The descriptors drain as the pairs close; wait until their count holds still.
            deadline = time.monotonic() + 15
            last = -1
            while time.monotonic() < deadline:
                now = fd_count(r.client.pid)
                if now == last:
                    break
                last = now
                time.sleep(0.5)
            r.wait_idle_proxies()
            time.sleep(0.5)
            after.append(rss_kib(r.client.pid))
        if r.ssh:
            ssh_idle = rss_kib(r.ssh.pid)
            holder = subprocess.Popen([self.lg, "hold", f"127.0.0.1:{r.ssh_public['echo']}", str(count)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if "held" in holder.stdout.readline():
                ssh_per_rss.append((rss_kib(r.ssh.pid) - ssh_idle) * 1024 / count)
            holder.stdin.write("\n")
            holder.stdin.close()
            holder.wait(60)
        self.add(section, f"RSS per proxied connection ({count} open)", "B",
                 {"tunnel": median(per_rss), **({"ssh -R": ssh_per_rss[0]} if ssh_per_rss else {})},
                 RSS_PER_CONN)
        self.add(section, f"descriptors per proxied connection ({count} open)", "",
                 {"tunnel": median(per_fd)})
        self.add(section, f"idle proxy connections beside the {count} joined ones", "",
                 {"tunnel": median(spare)})
        self.add(section, f"RSS after {count} came and gone, 1st / 2nd time", "KiB",
                 {"1st": after[0], "2nd": after[1]}, "flat")

    def many(self, wanted: int = 10000) -> None:
        """Memory and descriptors with `wanted` proxied connections open at once, beside ssh -R.
        The client and the devserver each hold two descriptors per connection: under a smaller
        descriptor limit, as many as fit."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        fit = (hard - 500) // 2 // 100 * 100 if hard != resource.RLIM_INFINITY else wanted
        count = min(wanted, fit)
        log(f"bench: {count:,} connections open at once")
        r = self.rig
        section = f"{count:,} proxied connections open at once" + (
            f" (the {hard:,} descriptors a process may have here allow no more)" if count < wanted else "")
        procs = {"tunnel": r.client.pid, **({"ssh -R": r.ssh.pid} if r.ssh else {})}
        addrs = {"tunnel": f"127.0.0.1:{r.public['echo']}",
                 **({"ssh -R": f"127.0.0.1:{r.ssh_public['echo']}"} if r.ssh else {})}
        total, per, fds = {}, {}, {}
        for target, pid in procs.items():
            time.sleep(0.5)
            idle_rss, idle_fds = rss_kib(pid), fd_count(pid)
            holder = subprocess.Popen([self.lg, "hold", addrs[target], str(count)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = holder.stdout.readline()
            if "held" in line:
                time.sleep(0.5)
                total[target] = rss_kib(pid)
                per[target] = (total[target] - idle_rss) * 1024 / count
                fds[target] = (fd_count(pid) - idle_fds) / count
            else:
                log(f"bench: holding {count} connections through {target} failed: {line}")
            try:
                holder.stdin.write("\n")
                holder.stdin.close()
            except BrokenPipeError:
                pass
            holder.wait(120)
            if target == "tunnel":
                deadline = time.monotonic() + 30
                while fd_count(pid) > idle_fds + 2 * POOL and time.monotonic() < deadline:
                    time.sleep(0.5)
                r.wait_idle_proxies()
        self.add(section, "RSS of the client process, all open", "KiB", total)
        self.add(section, "RSS per proxied connection", "B", per, RSS_PER_CONN)
        self.add(section, "descriptors per proxied connection", "", fds)

    def split(self) -> None:
        """The client's own share of a new connection's first byte, from its debug log: a client
        at DEBUG for one connection-rate run, one connection at a time."""
        log("bench: the client's share of the first byte")
        r = self.rig
        r.restart_client("DEBUG")
        res = run_json([self.lg, "connrate", f"127.0.0.1:{r.public['greet']}", "2", "1"])
        time.sleep(0.5)
        pattern = re.compile(r"Set-up after StartProxy: local connected in (-?\d+)us, views notified "
                             r"in (-?\d+)us, first bytes to local in (-?\d+)us, to server in (-?\d+)us")
        steps = {"local connected": [], "views notified": [], "first byte to server": []}
        for line in r.client.text().splitlines():
            m = pattern.search(line)
            if not m:
                continue
            steps["local connected"].append(int(m[1]))
            steps["views notified"].append(int(m[2]))
            if int(m[4]) >= 0:
                steps["first byte to server"].append(int(m[4]))
        section = "Time to first byte, 1 at a time: where it goes (client at DEBUG)"
        ttfb = res["ttfb_p50_us"]
        own = median(steps["first byte to server"])
        for name, values in steps.items():
            self.add(section, f"client: StartProxy read -> {name}, p50", "us",
                     {"tunnel": median(values)})
        self.add(section, "time to first byte p50 (same run)", "us", {"tunnel": ttfb})
        if own is not None:
            self.add(section, "the rest (devserver, kernel, loadgen), p50", "us", {"tunnel": ttfb - own})
        r.restart_client("INFO")

    def cpu_rows(self) -> None:
        section = "CPU seconds per GiB moved (bulk runs)"
        per_gib = {}
        for name, key in (("tunnel", "kelvo"), ("ssh -R", "ssh")):
            if self.moved[key]:
                per_gib[name] = self.cpu[key] / (self.moved[key] / GIB)
        self.add(section, "client (kelvo / ssh)", "s/GiB", per_gib, CPU_CLIENT)
        servers = {}
        if self.moved["kelvo"]:
            servers["devserver"] = self.cpu["devserver"] / (self.moved["kelvo"] / GIB)
        if self.moved["ssh"]:
            servers["sshd"] = self.cpu["sshd"] / (self.moved["ssh"] / GIB)
        self.add(section, "server (devserver / sshd)", "s/GiB", servers)


# ---------------------------------------------------------------- the table

def fmt(v, unit=""):
    if v is None:
        return "-"
    if unit == "KiB" and v > 10240:
        return f"{v / 1024:.1f} MiB"
    if unit == "B":
        return f"{v / 1024:.1f} KiB"
    if v >= 100:
        return f"{v:,.0f}"
    return f"{v:.3g}"


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


def table(rows, header: str) -> str:
    lines = [header, "", "| measurement | figures | tunnel / direct | tunnel / ssh -R | goal | met |",
             "|---|---|---|---|---|---|"]
    section = None
    for sec, name, unit, values, goal in rows:
        if sec != section:
            lines.append(f"| **{sec}** | | | | | |")
            section = sec
        figures = ", ".join(f"{t} {fmt(v, unit)}" for t, v in values.items())
        base = values.get("tunnel")
        if "http tunnel" in values:
            d = ratio(values["http tunnel"], values.get("direct"))
            s = "http/tcp tunnel " + ratio(values["http tunnel"], values.get("tcp tunnel"))
        else:
            d = ratio(base, values.get("direct"))
            s = ratio(base, values.get("ssh -R"))
        met = {True: "yes", False: "no", None: ""}[goal.met(values)]
        lines.append(f"| {name} | {figures} | {d} | {s} | {goal.text} | {met} |")
    return "\n".join(lines) + "\n"


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD", "build"))
    ap.add_argument("--loadgen", default=None)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="smaller transfers, 3 rounds")
    ap.add_argument("--no-ssh", action="store_true")
    ap.add_argument("--only", default="", help="comma list: bulk,latency,conn,http,mem,many,split")
    ap.add_argument("--out", default=str(ROOT / "bench" / "results.md"))
    ap.add_argument("--json", default="", metavar="FILE",
                    help="also write the rows as JSON (bench/ab.py compares runs with them)")
    ap.add_argument("--perf", default="", metavar="FILE",
                    help="record the client's profile (perf record -g) into FILE meanwhile")
    # For experiments such as MALLOC_ARENA_MAX=2 or an LD_PRELOAD, without a rebuild.
    ap.add_argument("--client-env", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--devserver-env", action="append", default=[], metavar="NAME=VALUE")
    args = ap.parse_args()
    if args.quick:
        args.rounds = min(args.rounds, 3)
    build = (ROOT / args.build).resolve()
    loadgen = pathlib.Path(args.loadgen or build / "bench-loadgen")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kelvo-bench-"))
    rig = Rig(build, loadgen, tmp, dict(e.split("=", 1) for e in args.client_env),
              dict(e.split("=", 1) for e in args.devserver_env))
    started = time.monotonic()
    try:
        rig.start(with_ssh=not args.no_ssh)
        if args.perf:
            rig.procs.append(Proc(["perf", "record", "-g", "-o", args.perf, "-p", str(rig.client.pid)],
                                  tmp / "perf.log"))
        bench = Bench(rig, args.rounds, args.quick)
        only = set(filter(None, args.only.split(",")))
        steps = [("bulk", bench.bulk), ("latency", bench.latency), ("conn", bench.connections),
                 ("http", bench.http), ("mem", bench.concurrency), ("many", bench.many),
                 ("split", bench.split)]
        for name, step in steps:
            if not only or name in only:
                step()
        bench.cpu_rows()
    except Exception:
        log(f"bench: failed; logs kept in {tmp}")
        raise
    finally:
        rig.stop()
    header = (f"# Benchmark results\n\n{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
              f"{os.cpu_count()} cores ({platform.processor() or platform.machine()}), "
              f"{args.rounds} rounds, medians; took {time.monotonic() - started:.0f} s. "
              f"Build `{args.build}`. Devserver proxy_pool {POOL} and {DEVSERVER_THREADS} threads (a real "
              f"server's: one per core; its tunnel side, which refills the idle pool, and the public users on "
              f"halves of their own), inspector disabled, client "
              f"log at INFO to a file. Key exchange: {rig.group}."
              + (f" Client env {' '.join(args.client_env)}." if args.client_env else "")
              + (f" Devserver env {' '.join(args.devserver_env)}." if args.devserver_env else ""))
    text = table(bench.rows, header)
    print(text)
    pathlib.Path(args.out).write_text(text)
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(
            [{"section": sec, "name": name, "unit": unit, "values": values}
             for sec, name, unit, values, _ in bench.rows]))
    shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

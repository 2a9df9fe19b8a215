"""Faults a running client must come through whole: proxy connections that end before a public
user arrives, a local service that resets in mid-stream, bursts of public connections, a public
user that reads slowly, the control connection dropped under running transfers, the tunnel
server killed and started again, and a refused login. The client keeps running (or ends as its
rules say), every byte of every transfer that was not itself cut arrives intact, its sockets
come back to where they were, and its memory does not keep what the fault took.

Each test records its figures through record.py (see KELVO_FAULT_RECORD there)."""
import asyncio
import concurrent.futures
import hashlib
import http.client
import pathlib
import re
import resource
import socket
import struct
import sys
import threading
import time
import types

import pytest

import wire
from devserver import account, build_setting, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import MIB, HttpService, TcpEcho, TcpService, source_bytes
from record import fault_figures  # noqa: F401  (a fixture)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from procfs import socket_count  # noqa: E402  (the client's open sockets)

TOKEN = "e2e-faults-token"
POOL = 2
RESET_AFTER = 64 * 1024
FLOOD_SIZE = 64 * MIB
JOINED = "Joined with connection "
AUTHENTICATED = "Authenticated with server, client id: "
RECOVERING = "[EROR] control recovering from failure "
MANY = 1000
# Descriptors for MANY public connections at once: the test process holds both ends beside the
# tunnel (public and local), the devserver and the client two each per connection.
DESCRIPTORS_NEEDED = 4 * MANY + 512


class TcpReset(TcpService):
    """Answers with RESET_AFTER bytes, then resets the connection instead of closing it."""

    def serve(self, conn: socket.socket) -> None:
        conn.recv(1 << 16)
        conn.sendall(source_bytes(RESET_AFTER, b"reset"))
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class TcpFlood(TcpService):
    """Sends FLOOD_SIZE bytes as fast as the connection takes them, then closes."""

    data = source_bytes(FLOOD_SIZE, b"flood")

    def serve(self, conn: socket.socket) -> None:
        conn.sendall(self.data)


def sanitized() -> bool:
    try:
        return bool(build_setting("KELVO_SANITIZE"))
    except KeyError:
        return False


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class LoopEcho:
    """An echo service on an event loop of its own, so a thousand connections at once cost it
    no thread each."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=2 * MANY)
        self.addr = wire.sock_addr(self._listener)
        self._loop = asyncio.new_event_loop()
        self._writers: set[asyncio.StreamWriter] = set()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self._ready.wait(wire.IO_TIMEOUT)

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, sock=self._listener, backlog=2 * MANY))
        self._ready.set()
        self._loop.run_forever()
        server.close()
        for writer in list(self._writers):
            writer.close()
        pending = asyncio.all_tasks(self._loop)
        for task in pending:
            task.cancel()
        self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        self._loop.close()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._writers.add(writer)
        try:
            while chunk := await reader.read(1 << 16):
                writer.write(chunk)
                await writer.drain()
        except OSError:
            pass
        finally:
            self._writers.discard(writer)
            writer.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(wire.IO_TIMEOUT)


@pytest.fixture(scope="module")
def descriptor_limit():
    """The soft descriptor limit of this process (and so of the devserver and client it starts),
    raised towards DESCRIPTORS_NEEDED as far as the hard limit lets it; put back afterwards."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = DESCRIPTORS_NEEDED if hard == resource.RLIM_INFINITY else min(hard, DESCRIPTORS_NEEDED)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def idle_proxies(dev) -> int:
    clients = dev.admin.state()["clients"]
    return clients[0]["proxies_idle"] if clients else 0


def established(dev, running, times: int = 1, timeout: float = 20.0) -> None:
    """Every tunnel of `dev` established `times` times, and the pool of proxy connections full."""
    for url in dev.urls.values():
        running.wait_for_output(f"Tunnel established at {url}\n", count=times, timeout=timeout)
    dev.wait_idle_proxies(POOL)


@pytest.fixture
def online(descriptor_limit, client, client_facing_devserver, fault_figures):
    with (TcpEcho() as echo, TcpReset() as reset, TcpFlood() as flood, HttpService() as web,
          LoopEcho() as many):
        dev = client_facing_devserver(
            [account([tunnel("echo", "tcp", echo.addr), tunnel("reset", "tcp", reset.addr),
                      tunnel("flood", "tcp", flood.addr), tunnel("many", "tcp", many.addr),
                      tunnel("web", "http", web.addr, subdomain="faults")], authtoken=TOKEN)],
            proxy_pool=POOL, inspect_addr="disabled")
        running = client.start("-log=stdout", "-log-level=INFO", f"-authtoken={TOKEN}")
        established(dev, running)
        pid = running.proc.pid
        # Each idle proxy connection is one socket of the client; the rest is its own.
        own = socket_count(pid) - idle_proxies(dev)
        fault_figures.alive = lambda: running.proc.poll() is None
        fault_figures.set(fds_before=own, rss_before_kib=rss_kib(pid))
        yield types.SimpleNamespace(dev=dev, client=running, pid=pid, own=own,
                                    figures=fault_figures, web=web)


def public(dev, name: str) -> socket.socket:
    return socket.create_connection(("127.0.0.1", wire.url_port(dev.urls[name])),
                                    timeout=wire.IO_TIMEOUT)


def echo_intact(dev, size: int, seed: bytes) -> bool:
    data = source_bytes(size, seed)
    with public(dev, "echo") as sock:
        sock.sendall(data)
        received = bytearray()
        while len(received) < size:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            received += chunk
    return hashlib.sha256(received).digest() == hashlib.sha256(data).digest()


def settled(on) -> None:
    """The client runs on, and nothing is left open beyond its idle proxy connections."""
    assert on.client.proc.poll() is None
    on.dev.wait_idle_proxies(POOL)
    try:
        wire.wait_for(lambda: socket_count(on.pid) - idle_proxies(on.dev) <= on.own,
                      f"the client's sockets back at {on.own} beside its idle proxies")
    finally:
        on.figures.set(fds_after=socket_count(on.pid) - idle_proxies(on.dev),
                       rss_after_kib=rss_kib(on.pid))


def test_proxy_connections_ending_before_their_user_are_survived(online):
    online.figures.fault = "proxy-closed-before-start"
    online.figures.set(transfers=2, bytes=200_000, bytes_lost=200_000)
    for fault in ("close_before_start", "refuse_proxy"):
        online.dev.admin.set_faults(**{fault: True})
        # A public user now makes the server hand out (and cut) proxy connections; what the
        # server tells that user is its own affair.
        with public(online.dev, "echo") as sock:
            sock.sendall(b"lost")
        wire.wait_for(lambda: idle_proxies(online.dev) < POOL, "the pool used up")
        online.dev.admin.set_faults()
        # The server stopped asking for proxy connections it had turned away; a new control
        # connection makes it ask for its pool again.
        online.dev.admin.drop()
        settled(online)
        assert echo_intact(online.dev, 100_000, fault.encode())
        online.figures.values["bytes_lost"] -= 100_000
    assert "Server failed to write StartProxy" in online.client.stdout
    settled(online)


def test_local_service_resetting_mid_stream_ends_only_its_pair(online):
    online.figures.fault = "local-reset-mid-stream"
    online.figures.set(transfers=1, bytes=200_000, bytes_lost=200_000)
    with public(online.dev, "reset") as sock:
        sock.sendall(b"give me everything")
        received = bytearray()
        while chunk := sock.recv(1 << 16):
            received += chunk
    # Whatever came before the reset is what the service sent, unchanged.
    assert bytes(received) == source_bytes(RESET_AFTER, b"reset")[:len(received)]
    assert echo_intact(online.dev, 200_000, b"after reset")
    online.figures.set(bytes_lost=0)
    settled(online)


def test_a_burst_of_public_connections_each_gets_its_own_bytes_back(online):
    online.figures.fault = "burst-200"
    with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
        results = list(pool.map(lambda i: echo_intact(online.dev, 32 * 1024, b"%d" % i),
                                range(200)))
    online.figures.set(transfers=200, bytes=200 * 32 * 1024,
                       bytes_lost=results.count(False) * 32 * 1024)
    assert all(results), f"{results.count(False)} of 200 transfers were not intact"
    settled(online)


def test_a_slow_public_reader_holds_back_the_service_instead_of_filling_memory(online):
    online.figures.fault = "slow-reader"
    online.figures.set(transfers=1, bytes=FLOOD_SIZE, bytes_lost=FLOOD_SIZE)
    before = rss_kib(online.pid)
    digest, received, peak = hashlib.sha256(), 0, before
    with public(online.dev, "flood") as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            chunk = sock.recv(16 * 1024)
            assert chunk, "the flood ended early"
            digest.update(chunk)
            received += len(chunk)
            peak = max(peak, rss_kib(online.pid))
            time.sleep(0.01)
        assert received < FLOOD_SIZE // 4, "the reader was meant to lag behind"
        while chunk := sock.recv(1 << 20):
            digest.update(chunk)
            received += len(chunk)
    assert received == FLOOD_SIZE
    assert digest.digest() == hashlib.sha256(TcpFlood.data).digest()
    online.figures.set(bytes_lost=0)
    # Back-pressure, not buffering: the client's memory did not take up the difference (64 MiB).
    # A sanitizer's allocator keeps freed blocks in quarantine, so it gets more room.
    limit = 16 * 1024 * (4 if sanitized() else 1)
    assert peak - before < limit, f"RSS grew by {peak - before} KiB while the reader lagged"
    settled(online)


# ---- the control connection and the tunnel server go away ---------------------------------

IN_FLIGHT_TCP, IN_FLIGHT_HTTP = 40, 10
IN_FLIGHT_SIZE = 256 * 1024


def tcp_in_flight(dev, i: int, halfway: threading.Barrier, go: threading.Event) -> bool:
    """Half the bytes through the echo and back (so the pair is joined), a wait at `halfway`
    until the fault has happened, then the other half; True when all came back intact."""
    data = source_bytes(IN_FLIGHT_SIZE, b"in flight %d" % i)
    half = IN_FLIGHT_SIZE // 2
    with wire.FrameConn(public(dev, "echo")) as sock:
        sock.sock.settimeout(60)
        sock.send_raw(data[:half])
        first = sock.read_exact(half)
        halfway.wait()
        assert go.wait(60)
        sock.send_raw(data[half:])
        return first + sock.read_exact(IN_FLIGHT_SIZE - half) == data


def http_in_flight(dev, i: int, halfway: threading.Barrier, go: threading.Event) -> bool:
    """A POST whose body is half sent when the fault happens; the service sends the body
    back, which must be the whole body unchanged."""
    data = source_bytes(IN_FLIGHT_SIZE, b"http in flight %d" % i)
    half = IN_FLIGHT_SIZE // 2
    conn = http.client.HTTPConnection("127.0.0.1", wire.split_addr(dev.http)[1], timeout=60)
    try:
        conn.putrequest("POST", f"/in-flight/{i}", skip_host=True)
        conn.putheader("Host", dev.urls["web"].partition("://")[2])
        conn.putheader("Content-Length", str(IN_FLIGHT_SIZE))
        conn.endheaders(data[:half])
        halfway.wait()
        assert go.wait(60)
        conn.send(data[half:])
        resp = conn.getresponse()
        return resp.status == 200 and resp.read() == data
    finally:
        conn.close()


def echo_round(dev, count: int, size: int, seed: bytes) -> list[bool]:
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(lambda i: echo_intact(dev, size, seed + b"%d" % i), range(count)))


def test_dropped_control_connection_leaves_joined_transfers_running(online):
    """A joined pair stands on its own proxy connection: losing the control connection ends
    neither it nor its local connection, so transfers in flight finish whole while the client
    reconnects with its client id."""
    on = online
    on.figures.fault = "control-dropped-in-flight"
    total = IN_FLIGHT_TCP + IN_FLIGHT_HTTP
    on.figures.set(transfers=total, bytes=total * IN_FLIGHT_SIZE,
                   bytes_lost=total * IN_FLIGHT_SIZE)
    (before,) = on.dev.admin.state()["clients"]
    joined_before = on.client.stdout.count(JOINED)
    halfway, go = threading.Barrier(total + 1, timeout=60), threading.Event()
    with concurrent.futures.ThreadPoolExecutor(total) as pool:
        futures = ([pool.submit(tcp_in_flight, on.dev, i, halfway, go)
                    for i in range(IN_FLIGHT_TCP)] +
                   [pool.submit(http_in_flight, on.dev, i, halfway, go)
                    for i in range(IN_FLIGHT_HTTP)])
        try:
            halfway.wait()
            # Every transfer is joined to its local service (the HTTP ones too) before the drop.
            wire.wait_for(lambda: on.client.stdout.count(JOINED) >= joined_before + total,
                          f"{total} joined pairs", timeout=30)
            on.dev.admin.drop()
            on.client.wait_for_output(RECOVERING)
        finally:
            go.set()  # the second halves travel while the client reconnects
        results = [f.result(timeout=120) for f in futures]
    on.figures.set(bytes_lost=results.count(False) * IN_FLIGHT_SIZE)
    assert results == [True] * total

    established(on.dev, on.client, times=2)
    assert re.findall(re.escape(AUTHENTICATED) + r"(\S+)\n", on.client.stdout) == [
        before["client_id"]] * 2
    after = echo_round(on.dev, 10, 64 * 1024, b"after the drop")
    on.figures.set(transfers=total + 10, bytes=total * IN_FLIGHT_SIZE + 10 * 64 * 1024)
    assert after == [True] * 10
    settled(on)


def test_public_users_arriving_while_the_client_reconnects_are_served_once_it_is_back(online):
    """Public users who arrive between a dropped control connection and the new one wait at
    the server; the proxy connections the client left idle are handed to them as soon as the
    tunnels are announced again, which can be before the client has read the announcements.
    None of them may be turned away."""
    on = online
    on.figures.fault = "users-during-reconnect"
    count, size = 12, 64 * 1024
    on.figures.set(transfers=count, bytes=count * size, bytes_lost=count * size)
    on.dev.admin.drop()
    on.client.wait_for_output(RECOVERING)
    # The client waits a second before it reconnects: these users come in that second.
    results = echo_round(on.dev, count, size, b"during the reconnect")
    on.figures.set(bytes_lost=results.count(False) * size)
    assert results == [True] * count
    assert "Couldn't find tunnel for proxy" not in on.client.stdout
    established(on.dev, on.client, times=2)
    settled(on)


def pinned(dev) -> tuple[list[dict], dict]:
    """The accounts and listen addresses of `dev` with every port that it bound fixed, so that
    a devserver started with them again serves on the same addresses and public ports."""
    accounts = []
    for acc in dev.config["accounts"]:
        tunnels = [dict(t, remote_port=wire.url_port(dev.urls[t["name"]]))
                   if t["protocol"] in ("tcp", "tls", "udp") else t for t in acc["tunnels"]]
        accounts.append(dict(acc, tunnels=tunnels))
    listen = {"tunnel_listen": dev.tunnel, "admin_listen": dev.admin.addr,
              "http_listen": dev.http, "https_listen": dev.https}
    return accounts, listen


def test_a_killed_tunnel_server_is_retried_until_it_is_back(online, client_facing_devserver):
    on = online
    on.figures.fault = "devserver-restarted"
    (before,) = on.dev.admin.state()["clients"]
    accounts, listen = pinned(on.dev)
    on.dev.proc.kill()
    on.dev.proc.wait()
    # Down for two attempts at least: the one after the first wait has failed as well.
    on.client.wait_for_output("Waiting 2 seconds before reconnecting", timeout=30)
    assert on.client.proc.poll() is None
    on.dev = client_facing_devserver(accounts, proxy_pool=POOL, inspect_addr="disabled", **listen)
    # The next attempt comes after the wait running now, which grows while the account
    # address is held by another run.
    established(on.dev, on.client, times=2, timeout=45)
    waits = [int(n) for n in re.findall(r"Waiting (\d+) seconds before reconnecting",
                                        on.client.stdout)]
    # Doubling from 1 s; how many depends on how soon the account address was free again.
    assert len(waits) >= 2 and waits == [min(2 ** k, 30) for k in range(len(waits))], waits
    # The client gives its id back, and the new server takes it.
    (again,) = on.dev.admin.state()["clients"]
    assert again["auth"]["ClientId"] == before["client_id"] == again["client_id"]

    results = echo_round(on.dev, 20, 256 * 1024, b"after the restart")
    on.figures.set(transfers=20, bytes=20 * 256 * 1024,
                   bytes_lost=results.count(False) * 256 * 1024)
    assert results == [True] * 20
    settled(on)


def test_a_refused_login_ends_the_run_and_a_later_run_logs_in(client, client_facing_devserver,
                                                              fault_figures):
    fault_figures.fault = "login-refused"
    with TcpEcho() as echo:
        dev = client_facing_devserver([account([tunnel("echo", "tcp", echo.addr)],
                                               authtoken=TOKEN)],
                                      proxy_pool=POOL, inspect_addr="disabled")
        dev.admin.set_faults(refuse_login={"code": 9, "msg": "refused for this test"})
        refused = client.run("-log=stdout", f"-authtoken={TOKEN}", timeout=30)
        out = refused.stdout.decode()
        # A refusal is final: status 1, its text last, and no retry.
        assert refused.returncode == 1, out
        assert out.endswith(" 查看相关信息 : errorCode :9 Msg:refused for this test \n\n"), out
        assert "重试" not in out
        assert dev.admin.state()["clients"] == []

        dev.admin.set_faults()
        running = client.start("-log=stdout", "-log-level=INFO", f"-authtoken={TOKEN}")
        fault_figures.alive = lambda: running.proc.poll() is None
        established(dev, running)
        intact = echo_intact(dev, 256 * 1024, b"after the refusal")
        fault_figures.set(transfers=1, bytes=256 * 1024, bytes_lost=0 if intact else 256 * 1024)
        assert intact


# ---- a thousand public connections at once ------------------------------------------------

MANY_SIZE = 8 * 1024
ROUNDS = 3
MANY_TIMEOUT = 120.0  # an upper bound, never a goal


async def one_of_many(port: int, i: int) -> bool:
    data = source_bytes(MANY_SIZE, b"one of many %d" % i)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(data)
        await writer.drain()
        return await reader.readexactly(MANY_SIZE) == data
    except (OSError, asyncio.IncompleteReadError):
        return False
    finally:
        writer.close()


async def all_at_once(port: int, count: int) -> list[bool]:
    return await asyncio.wait_for(
        asyncio.gather(*(one_of_many(port, i) for i in range(count))), MANY_TIMEOUT)


def test_a_thousand_public_connections_at_once_each_get_their_own_bytes_back(online):
    on = online
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < DESCRIPTORS_NEEDED:
        pytest.skip(f"the descriptor limit cannot be raised to {DESCRIPTORS_NEEDED}")
    on.figures.fault = "burst-1000"
    port = wire.url_port(on.dev.urls["many"])
    rss = [rss_kib(on.pid)]
    for round_ in range(ROUNDS):
        results = asyncio.run(all_at_once(port, MANY))
        lost = results.count(False)
        on.figures.set(transfers=(round_ + 1) * MANY, bytes=(round_ + 1) * MANY * MANY_SIZE,
                       bytes_lost=lost * MANY_SIZE)
        assert lost == 0, f"{lost} of {MANY} transfers were not intact in round {round_ + 1}"
        settled(on)
        rss.append(rss_kib(on.pid))
    # The allocator keeps what the first round's peak took (a few hundred KiB per pair of TLS
    # and local connection) and settles over the next rounds; a leak of what each pair holds
    # would add as much again with every round.
    first_rise, last_rise = rss[1] - rss[0], rss[-1] - rss[-2]
    assert last_rise < max(first_rise // 2, 32 * 1024), f"RSS after each round (KiB): {rss}"

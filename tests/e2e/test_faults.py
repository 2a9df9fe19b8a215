"""Faults a running client must come through whole: proxy connections that end before a public
user arrives, a local service that resets in mid-stream, a burst of public connections, and a
public user that reads slowly. The client keeps running, every byte of every transfer that was
not itself cut arrives intact, and its descriptors and memory come back to where they were."""
import concurrent.futures
import hashlib
import os
import socket
import struct
import time
import types

import pytest

import wire
from devserver import account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import MIB, TcpEcho, _TcpService, source_bytes

TOKEN = "e2e-faults-token"
POOL = 2
RESET_AFTER = 64 * 1024
FLOOD_SIZE = 64 * MIB


class TcpReset(_TcpService):
    """Answers with RESET_AFTER bytes, then resets the connection instead of closing it."""

    def serve(self, conn: socket.socket) -> None:
        conn.recv(1 << 16)
        conn.sendall(source_bytes(RESET_AFTER, b"reset"))
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class TcpFlood(_TcpService):
    """Sends FLOOD_SIZE bytes as fast as the connection takes them, then closes."""

    data = source_bytes(FLOOD_SIZE, b"flood")

    def serve(self, conn: socket.socket) -> None:
        conn.sendall(self.data)


def descriptors(pid: int) -> int:
    """The client's open sockets: what a connection that was not let go of would leave behind
    (each thread's own event descriptors come and stay with the thread)."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass  # closed while we looked
    return count


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def idle_proxies(dev) -> int:
    clients = dev.admin.state()["clients"]
    return clients[0]["proxies_idle"] if clients else 0


@pytest.fixture
def online(client, client_facing_devserver):
    with TcpEcho() as echo, TcpReset() as reset, TcpFlood() as flood:
        dev = client_facing_devserver(
            [account([tunnel("echo", "tcp", echo.addr), tunnel("reset", "tcp", reset.addr),
                      tunnel("flood", "tcp", flood.addr)], authtoken=TOKEN)],
            proxy_pool=POOL, inspect_addr="disabled")
        running = client.start("-log=stdout", "-log-level=INFO", f"-authtoken={TOKEN}")
        for url in dev.urls.values():
            running.wait_for_output(f"Tunnel established at {url}\n")
        dev.wait_idle_proxies(POOL)
        pid = running.proc.pid
        # Each idle proxy connection is one socket of the client; the rest is its own.
        own = descriptors(pid) - idle_proxies(dev)
        yield types.SimpleNamespace(dev=dev, client=running, pid=pid, own=own)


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
    wire.wait_for(lambda: descriptors(on.pid) - idle_proxies(on.dev) <= on.own,
                  f"the client's sockets back at {on.own} beside its idle proxies")


def test_proxy_connections_ending_before_their_user_are_survived(online):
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
    assert "Server failed to write StartProxy" in online.client.stdout
    settled(online)


def test_local_service_resetting_mid_stream_ends_only_its_pair(online):
    with public(online.dev, "reset") as sock:
        sock.sendall(b"give me everything")
        received = bytearray()
        while chunk := sock.recv(1 << 16):
            received += chunk
    # Whatever came before the reset is what the service sent, unchanged.
    assert bytes(received) == source_bytes(RESET_AFTER, b"reset")[:len(received)]
    assert echo_intact(online.dev, 200_000, b"after reset")
    settled(online)


def test_a_burst_of_public_connections_each_gets_its_own_bytes_back(online):
    with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
        results = list(pool.map(lambda i: echo_intact(online.dev, 32 * 1024, b"%d" % i),
                                range(200)))
    assert all(results), f"{results.count(False)} of 200 transfers were not intact"
    settled(online)


def test_a_slow_public_reader_holds_back_the_service_instead_of_filling_memory(online):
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
    # Back-pressure, not buffering: the client's memory did not take up the difference.
    assert peak - before < 16 * 1024, f"RSS grew by {peak - before} KiB while the reader lagged"
    settled(online)

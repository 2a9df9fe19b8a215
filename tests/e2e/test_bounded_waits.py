"""No connection of the real client waits on a peer without a bound: a tunnel server that accepts
and stalls is given up step by step (TLS handshake, AuthResp) and the client reconnects with its
usual waits; a proxy connection whose handshake stalls is closed; every dialled socket carries TCP
keep-alive, and connections whose peer vanished without a word are closed by it."""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys

import pytest

import wire
from connect_proxy import ConnectProxy
from devserver import account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from stalling_front import StallingFront

TOKEN = "e2e-bounded-token"
NO_INSPECTOR = "disabled"
POOL = 1
RECOVERING = "[EROR] control recovering from failure "
STEP_LIMIT = 10.0  # the client's limit on each set-up step
HERE = pathlib.Path(__file__).parent


@pytest.fixture
def behind_front(client, client_facing_devserver, echo):
    """behind_front(script) -> (front, devserver, running client): a client whose account sends it
    to a StallingFront with `script`, in front of a devserver with one TCP tunnel to an echo."""
    fronts = []

    def start(script: list[str]):
        front = StallingFront(script)
        fronts.append(front)
        dev = client_facing_devserver([account([tunnel("echo", "tcp", echo.addr)],
                                               authtoken=TOKEN)],
                                      proxy_pool=POOL, inspect_addr=NO_INSPECTOR,
                                      server_addr=front.addr)
        front.upstream = dev.tunnel
        running = client.start("-log=stdout", "-log-level=DEBUG", f"-authtoken={TOKEN}")
        return front, dev, running

    yield start
    for front in fronts:
        front.close()


def tunnel_established(dev, running) -> None:
    running.wait_for_output(f"[INFO] [client] Tunnel established at {dev.urls['echo']}\n",
                            timeout=3 * STEP_LIMIT)



def assert_held_for_the_limit(record) -> None:
    assert record.closed.wait(STEP_LIMIT + 5), f"{record.behaviour} connection never closed"
    assert STEP_LIMIT - 0.5 <= record.held <= STEP_LIMIT + 3, (record.behaviour, record.held)


# ---- set-up steps --------------------------------------------------------------------------

def test_a_stalled_handshake_or_auth_is_given_up_and_a_sane_server_serves(behind_front):
    # First a server that accepts and says nothing; then one that finishes the TLS handshake and
    # holds the AuthResp back for 30 s; then the real devserver.
    front, dev, running = behind_front(["silent", "late"])
    address = front.addr
    handshake = running.wait_for_output(f"{RECOVERING}TLS handshake with {address}: i/o timeout\n",
                                        timeout=2 * STEP_LIMIT)
    answer = running.wait_for_output(f"{RECOVERING}no AuthResp from {address}: i/o timeout\n",
                                     timeout=3 * STEP_LIMIT)
    tunnel_established(dev, running)

    silent, late, sane = front.accepted[:3]
    assert (silent.behaviour, late.behaviour, sane.behaviour) == ("silent", "late", "relay")
    assert_held_for_the_limit(silent)
    assert_held_for_the_limit(late)
    # One line for each failure, and the usual waits after them: the connection that was given up
    # never got as far as a tunnel, so the wait grows.
    assert running.stdout.count(RECOVERING) == 2, running.stdout
    assert running.stdout.index(handshake) < running.stdout.index(answer)
    assert wire.reconnect_waits(running) == [1, 2]
    assert "Authenticated with server" in running.stdout
    wire.echoes(dev)


def test_a_proxy_connection_whose_handshake_stalls_is_closed_and_another_serves(behind_front):
    # The control connection goes through; the first proxy connection meets a silent server.
    front, dev, running = behind_front(["relay", "silent"])
    tunnel_established(dev, running)
    running.wait_for_output(f"Failed to write RegProxy: TLS handshake with {front.addr}: "
                            "i/o timeout\n", timeout=2 * STEP_LIMIT)
    stalled = front.accepted[1]
    assert stalled.behaviour == "silent"
    assert_held_for_the_limit(stalled)
    # Nothing else failed, and a public user still gets through: the server asks again.
    assert RECOVERING not in running.stdout
    wire.echoes(dev)
    assert running.proc.poll() is None


# ---- keep-alive ----------------------------------------------------------------------------

KEEPALIVE_TIMER = re.compile(r"timer:\(keepalive,(?:(\d+)min)?(\d+(?:\.\d+)?)(ms|sec),\d+\)")


def client_sockets(pid: int) -> list[str]:
    """The established TCP sockets of process `pid`, one `ss -tnpo` line each."""
    out = subprocess.run(["ss", "-tnpoH", "state", "established"], capture_output=True,
                         text=True, check=True).stdout
    return [line for line in out.splitlines() if f"pid={pid}," in line]


def keepalive_seconds(line: str) -> float | None:
    """The seconds left before the socket's next keep-alive probe; None without keep-alive."""
    match = KEEPALIVE_TIMER.search(line)
    if not match:
        return None
    minutes, value, unit = match.groups()
    return int(minutes or 0) * 60 + float(value) / (1000 if unit == "ms" else 1)


@pytest.mark.skipif(shutil.which("ss") is None, reason="needs ss (iproute2)")
@pytest.mark.parametrize("via_proxy", [False, True], ids=["direct", "http-proxy"])
def test_every_dialled_socket_has_keep_alive(client, client_facing_devserver, echo, via_proxy):
    with ConnectProxy() as proxy:
        dev = client_facing_devserver([account([tunnel("echo", "tcp", echo.addr)],
                                               authtoken=TOKEN)],
                                      proxy_pool=POOL, inspect_addr=NO_INSPECTOR)
        if via_proxy:
            client.write_config(f"[default]\nhttp_proxy = {proxy.url()}\n")
        running = client.start("-log=stdout", "-log-level=DEBUG", f"-authtoken={TOKEN}")
        tunnel_established(dev, running)
        dev.wait_idle_proxies(POOL)
        address = ("127.0.0.1", wire.url_port(dev.urls["echo"]))
        # A public user keeps a pair open: the proxy connection and the one to the local service.
        with wire.FrameConn(socket.create_connection(address, timeout=wire.IO_TIMEOUT)) as public:
            public.send_raw(b"hello")
            assert public.read_exact(5) == b"hello"
            dev.wait_idle_proxies(POOL)

            def all_kept_alive():
                lines = client_sockets(running.proc.pid)
                # control, idle proxy, joined proxy, local service
                if len(lines) >= 4 and all(keepalive_seconds(line) is not None for line in lines):
                    return lines
                return None
            # A socket with bytes in flight shows its retransmission timer for a moment instead.
            lines = wire.wait_for(all_kept_alive, "keep-alive on every socket of the client")
        peers = {line.split()[3] for line in lines}
        assert echo.addr in peers
        assert (proxy.addr if via_proxy else dev.tunnel) in peers, lines
        for line in lines:
            assert 0 < keepalive_seconds(line) <= 15, line


UNSHARE = shutil.which("unshare")


def can_make_network_namespace() -> bool:
    if UNSHARE is None or shutil.which("ip") is None and not os.path.exists("/usr/sbin/ip"):
        return False
    return subprocess.run([UNSHARE, "-n", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not can_make_network_namespace(),
                    reason="needs a network namespace of its own (unshare -n)")
def test_connections_whose_peer_vanished_are_closed_by_keep_alive(tmp_path):
    """In a network namespace of its own, with the system's keep-alive shortened there (1 s idle,
    1 s interval, 2 probes; the client keeps the system's values where they are shorter than its
    own), the network goes away under an idle UDP carrier and an idle proxy connection."""
    result = subprocess.run([UNSHARE, "-n", sys.executable, str(HERE / "vanishing_peer.py"),
                             str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout.strip().splitlines()[-1])
    # Every TCP connection of the client is gone (descriptor and all) a few seconds after the
    # network went, the carrier and the proxy connection waiting for StartProxy among them.
    assert report["sockets_before"] >= 3, report
    assert report["sockets_after"] == 0, report
    assert report["gone_after"] <= 8.0, report
    assert report["carrier_closed"] and report["idle_proxy_closed"], report

"""The real client against the real devserver: every kind of tunnel carries a public user's
traffic to a local service and back, unreachable local services are answered as a user expects,
and all of it also works through an HTTP CONNECT proxy with Basic credentials."""
import concurrent.futures
import hashlib
import http.client
import platform
import re
import socket
import ssl
import types

import pytest

import wire
from connect_proxy import ConnectProxy, basic_credentials
from devserver import account, build_setting, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import (MIB, DeadPort, HttpService, TcpBulk, TcpEcho, TcpGreeter, UdpEcho,
                            exchange, source_bytes)

TOKEN = "e2e-tunnels-token"
USER_ID = 42
# The inspector's address is fixed; these runs have no use for it.
NO_INSPECTOR = "disabled"
POOL = 2
GREETING = b"220 local service ready\r\n"
PUBLIC_TIMEOUT = 60.0  # an upper bound for a 10 MiB exchange, never a goal

# The architecture names the tunnel server knows, by what this machine calls itself.
ARCH = {"x86_64": "amd64", "amd64": "amd64", "aarch64": "arm64", "arm64": "arm64",
        "i386": "386", "i686": "386", "mips": "mips", "mipsel": "mipsle"}


@pytest.fixture
def local():
    with (TcpBulk() as bulk, TcpEcho() as echo, TcpGreeter(GREETING) as greeter,
          HttpService() as web, UdpEcho() as udp, DeadPort() as dead):
        yield types.SimpleNamespace(bulk=bulk, echo=echo, greeter=greeter, web=web, udp=udp,
                                    dead=dead)


def tunnels_to(local) -> list[dict]:
    return [
        tunnel("web", "http", local.web.addr, subdomain="web"),
        tunnel("site", "https", local.web.addr, subdomain="site"),
        tunnel("bulk", "tcp", local.bulk.addr),
        tunnel("sec", "tls", local.bulk.addr),
        tunnel("echo", "tcp", local.echo.addr),
        tunnel("greeter", "tcp", local.greeter.addr),
        tunnel("dns", "udp", local.udp.addr),
        tunnel("down-web", "http", local.dead.addr, subdomain="down-web"),
        tunnel("down-site", "https", local.dead.addr, subdomain="down-site"),
        tunnel("down-tcp", "tcp", local.dead.addr),
        tunnel("down-tls", "tls", local.dead.addr),
    ]


def start_online(client, dev, config_ini: str = ""):
    """Starts the client for TOKEN and waits until each tunnel of the devserver is established
    and the server holds its pool of idle proxy connections."""
    if config_ini:
        client.write_config(config_ini)
    running = client.start("-log=stdout", "-log-level=DEBUG", f"-authtoken={TOKEN}")
    for url in dev.urls.values():
        running.wait_for_output(f"[INFO] [client] Tunnel established at {url}\n")
    dev.wait_idle_proxies(POOL)
    return running


@pytest.fixture
def online(client, client_facing_devserver, local):
    dev = client_facing_devserver([account(tunnels_to(local), authtoken=TOKEN, user_id=USER_ID)],
                                  proxy_pool=POOL, inspect_addr=NO_INSPECTOR)
    running = start_online(client, dev)
    return types.SimpleNamespace(dev=dev, client=running, local=local)


def public_tcp(url: str) -> socket.socket:
    return socket.create_connection(("127.0.0.1", wire.url_port(url)), timeout=PUBLIC_TIMEOUT)


def bulk_through(url: str, bulk: TcpBulk) -> None:
    """A public user and the bulk service each send the other bulk.size bytes at once; both
    sides must receive exactly what the other sent."""
    data = source_bytes(bulk.size, b"public user " + url.encode())
    with public_tcp(url) as public:
        assert exchange(public, data, bulk.size, PUBLIC_TIMEOUT) == (bulk.size, bulk.digest)
        assert bulk.result(PUBLIC_TIMEOUT) == (bulk.size, hashlib.sha256(data).hexdigest())


# ---- tunnels ------------------------------------------------------------------------------

def test_every_announced_tunnel_is_established_and_auth_names_this_build(online):
    established = re.findall(r"\[INFO\] \[client\] Tunnel established at (\S+)\n",
                             online.client.stdout)
    assert sorted(established) == sorted(online.dev.urls.values())
    (state,) = online.dev.admin.state()["clients"]
    assert state["auth"] == {
        "Version": "4", "MmVersion": "2.1", "User": TOKEN, "Password": "", "OS": "linux",
        "Arch": ARCH.get(platform.machine(), platform.machine()), "ClientId": "",
        "UserId": USER_ID, "AuthToken": TOKEN, "ClientToken": ""}
    assert f"Authenticated with server, client id: {state['client_id']}\n" in online.client.stdout
    # The UDP tunnel was acknowledged on the control connection.
    assert f"TunnelAlready from client {state['client_id']}" in online.dev.log()


@pytest.mark.parametrize("name", ["bulk", "sec"], ids=["tcp", "tls"])
def test_byte_tunnels_carry_10_mib_each_way_intact(online, name):
    bulk_through(online.dev.urls[name], online.local.bulk)


def test_small_exchanges_go_through_without_waiting_for_more_traffic(online):
    # Each round waits for its answer before the next is sent, so a byte that a tunnel held
    # back until more traffic came would stall the exchange.
    sizes = [1, 2, 255, 256, 257, 511, 1000, 4096, 70000] * 3
    with wire.FrameConn(public_tcp(online.dev.urls["echo"])) as public:
        for i, size in enumerate(sizes):
            data = source_bytes(size, b"round %d" % i)
            public.send_raw(data)
            assert public.read_exact(size) == data, (i, size)
    assert online.local.echo.ended.get(timeout=wire.IO_TIMEOUT) == sum(sizes)


def test_a_local_service_that_speaks_first_and_closes_ends_the_public_connection(online):
    with public_tcp(online.dev.urls["greeter"]) as public:
        assert read_until_closed(public) == GREETING


def test_many_public_connections_at_once_each_get_their_own_bytes_back(online):
    url, size = online.dev.urls["echo"], 256 << 10

    def one(i: int) -> bool:
        data = source_bytes(size, b"connection %d" % i)
        with public_tcp(url) as public:
            return exchange(public, data, size, PUBLIC_TIMEOUT) == (
                size, hashlib.sha256(data).hexdigest())

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        assert list(pool.map(one, range(16))) == [True] * 16


def test_waves_of_short_connections_at_once_each_get_their_own_bytes_back(online):
    """Many pairs set up at the same moment on every client thread, wave after wave: what a
    pair's start shares with other threads (the views' notification, the pool's refills) must
    hold up under it."""
    url, size = online.dev.urls["echo"], 4 << 10

    def one(i: int) -> bool:
        data = source_bytes(size, b"connection %d" % i)
        with public_tcp(url) as public:
            return exchange(public, data, size, PUBLIC_TIMEOUT) == (
                size, hashlib.sha256(data).hexdigest())

    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        for wave in range(8):
            assert list(pool.map(one, range(wave * 32, wave * 32 + 32))) == [True] * 32, wave


@pytest.mark.parametrize("name", ["web", "site"], ids=["http", "https"])
def test_http_tunnels_carry_10_mib_each_way_on_one_kept_alive_connection(online, name):
    url = online.dev.urls[name]
    scheme, _, host = url.partition("://")
    front_port = wire.split_addr(online.dev.http if scheme == "http" else online.dev.https)[1]
    conn = (http.client.HTTPSConnection("127.0.0.1", front_port, context=online.dev.ctx,
                                        timeout=PUBLIC_TIMEOUT) if scheme == "https"
            else http.client.HTTPConnection("127.0.0.1", front_port, timeout=PUBLIC_TIMEOUT))
    body = source_bytes(10 * MIB, b"http body " + url.encode())
    try:
        conn.request("POST", "/upload?n=1", body=body, headers={"Host": host})
        resp = conn.getresponse()
        echoed = resp.read()
        assert resp.status == 200
        assert (len(echoed), hashlib.sha256(echoed).digest()) == (len(body),
                                                                  hashlib.sha256(body).digest())
        first_sock = conn.sock
        conn.request("GET", "/again", headers={"Host": host})
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"GET /again")
        assert conn.sock is first_sock, "the public connection was not kept alive"
    finally:
        conn.close()
    upload, again = online.local.web.requests
    assert (upload["method"], upload["path"], upload["headers"]["host"]) == (
        "POST", "/upload?n=1", host)
    assert (upload["length"], upload["sha256"]) == (len(body), hashlib.sha256(body).hexdigest())
    assert (again["method"], again["path"], again["headers"]["host"]) == ("GET", "/again", host)
    # Both requests reached the local service over the one local connection.
    assert again["peer_port"] == upload["peer_port"]


def test_udp_tunnel_gives_each_sender_its_own_local_port_and_replies(online):
    public = ("127.0.0.1", wire.url_port(online.dev.urls["dns"]))
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    try:
        for sender in senders:
            sender.bind(("127.0.0.1", 0))
            sender.settimeout(wire.IO_TIMEOUT)
        sender_ports = {sender.getsockname()[1] for sender in senders}
        # Every byte value travels, and each datagram says whose it is.
        for round_ in range(2):
            for i, sender in enumerate(senders):
                datagram = b"sender %d round %d:" % (i, round_) + bytes(range(256))
                sender.sendto(datagram, public)
                assert sender.recvfrom(4096) == (datagram, public)
        # A reply longer than a UDP reply may be is cut, not lost.
        long = source_bytes(40000, b"long datagram")
        senders[0].sendto(long, public)
        assert senders[0].recvfrom(1 << 16) == (long[:32767], public)
    finally:
        for sender in senders:
            sender.close()
    a1, b1, a2, b2, a3 = online.local.udp.peers
    assert a1 != b1, "both senders reached the local service from one port"
    assert (a2, b2, a3) == (a1, b1, a1), "a sender's later datagram came from a new local socket"
    assert {a1[1], b1[1]}.isdisjoint(sender_ports | {public[1]})


def test_udp_tunnel_carries_an_empty_datagram_both_ways(online):
    # A zero-length datagram is a datagram (a keep-alive, a probe): it reaches the local service
    # and its empty reply comes back, in order with its neighbours.
    public = ("127.0.0.1", wire.url_port(online.dev.urls["dns"]))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.bind(("127.0.0.1", 0))
        sender.settimeout(wire.IO_TIMEOUT)
        for datagram in (b"abc", b"", b"xyz"):
            sender.sendto(datagram, public)
            assert sender.recvfrom(4096) == (datagram, public)
    assert len(online.local.udp.peers) == 3


def read_until_closed(sock: socket.socket) -> bytes:
    data = b""
    try:
        while chunk := sock.recv(1 << 16):
            data += chunk
    except ssl.SSLEOFError:
        pass  # an end without TLS close_notify still ends the answer
    return data


@pytest.mark.parametrize("name", ["down-web", "down-site"], ids=["http", "https"])
def test_unreachable_local_web_service_answers_the_502_page(online, name):
    url = online.dev.urls[name]
    scheme, _, host = url.partition("://")
    front = online.dev.http if scheme == "http" else online.dev.https
    with socket.create_connection(wire.split_addr(front), timeout=wire.IO_TIMEOUT) as raw:
        sock = (online.dev.ctx.wrap_socket(raw, server_hostname="127.0.0.1")
                if scheme == "https" else raw)
        sock.sendall(f"GET /page HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        reply = read_until_closed(sock)
    head, sep, page = reply.partition(b"\n\n")
    status, *header_lines = head.split(b"\n")
    assert (status, sep) == (b"HTTP/1.0 502 Bad Gateway", b"\n\n"), reply[:300]
    headers = dict(line.split(b": ", 1) for line in header_lines)
    assert headers == {b"Content-Type": b"text/html",
                       b"Content-Length": str(len(page)).encode()}, head
    text = page.decode("utf-8")
    assert "<title>Web服务错误</title>" in text
    assert url in text and online.local.dead.addr in text, text
    online.client.wait_for_output(f"Failed to open private leg {online.local.dead.addr}: ")


@pytest.mark.parametrize("name", ["down-tcp", "down-tls"], ids=["tcp", "tls"])
def test_unreachable_local_byte_service_closes_the_public_connection(online, name):
    with public_tcp(online.dev.urls[name]) as public:
        public.settimeout(wire.IO_TIMEOUT)
        assert public.recv(4096) == b""
    online.client.wait_for_output(f"Failed to open private leg {online.local.dead.addr}: ")


# ---- through an HTTP CONNECT proxy --------------------------------------------------------

def test_everything_goes_through_a_connect_proxy_with_basic_credentials(
        client, client_facing_devserver, local):
    with ConnectProxy("e2e-user", "s3cret-pw") as proxy:
        dev = client_facing_devserver(
            [account([tunnel("bulk", "tcp", local.bulk.addr)], authtoken=TOKEN)],
            proxy_pool=POOL, inspect_addr=NO_INSPECTOR)
        running = start_online(client, dev, "[default]\nhttp_proxy = "
                               f"{proxy.url('e2e-user', 's3cret-pw')}\n")
        bulk_through(dev.urls["bulk"], local.bulk)
        # The used proxy connection is replaced, through the proxy as well.
        dev.wait_idle_proxies(POOL)

        assert proxy.refused == []
        assert {t.authorization for t in proxy.tunnels} == {
            basic_credentials("e2e-user", "s3cret-pw")}
        # The login, then the control connection and three proxy connections at least: two for the pool, one
        # replacing the one the transfer used.
        assert proxy.count(build_setting("KELVO_AUTH_HOST")) >= 1, proxy.tunnels
        assert proxy.count(dev.tunnel) >= 1 + POOL + 1, proxy.tunnels
        dials = re.findall(r"\[(ctl|pxy):[0-9a-f]+\] New connection to: (\S+)\n", running.stdout)
        assert {kind for kind, _ in dials} == {"ctl", "pxy"}
        assert {target for _, target in dials} == {proxy.addr}, dials

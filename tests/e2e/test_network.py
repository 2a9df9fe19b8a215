"""What a real network does to the real client: a DNS server that answers slowly, a proxy whose
URL leaves its port out, tunnel servers whose certificates fail the check for each of the usual
reasons, and login connections that two devices must not name alike. Programs of the field play the other side (squid, openssl's certificates); the
slow DNS server is the test's own (slow_dns.py), as no packaged one delays on purpose."""
import concurrent.futures
import os
import random
import re
import socket
import subprocess
import time

import pytest

import certs
import wire
from conftest import RunningClient
from devserver import account, build_setting, tunnel
from devserver import client_facing_devserver, start_devserver  # noqa: F401  (fixtures)
from slow_dns import SlowDns
from squid_proxy import Squid

TOKEN = "e2e-network-token"
NO_INSPECTOR = "disabled"
AS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(
    not AS_ROOT, reason="binds ports 53 and 80 and mounts a private resolv.conf: needs root")


def can_unshare_mounts() -> bool:
    try:
        return subprocess.run(["unshare", "--mount", "true"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


needs_mount_namespace = pytest.mark.skipif(
    not AS_ROOT or not can_unshare_mounts(),
    reason="the client's private resolv.conf needs a mount namespace of its own (root)")


def private_loopback(port: int, kind=socket.SOCK_STREAM) -> str:
    """An address of 127.0.0.0/8 on which `port` is free, chosen at random so that runs side by
    side do not meet."""
    for _ in range(50):
        host = f"127.{random.randint(100, 250)}.{random.randint(0, 255)}.1"
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind((host, port))
                return host
            except OSError:
                continue
    pytest.skip(f"no loopback address with port {port} free")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_with_resolver(client, nameserver: str, *args) -> RunningClient:
    """The client with a resolv.conf of its own (in a mount namespace of its own): every name it
    looks up goes to `nameserver`, once per query and without retries."""
    resolv = client.dir / "resolv.conf"
    resolv.write_text(f"nameserver {nameserver}\noptions timeout:9 attempts:1\n", encoding="ascii")
    cmd = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
           str(resolv), str(client.path), *args]
    running = RunningClient(cmd, client._env(None), client.dir)
    client.started.append(running)
    return running


def echo_through(url: str, data: bytes) -> bytes:
    with wire.FrameConn(socket.create_connection(("127.0.0.1", wire.url_port(url)),
                                                 timeout=30)) as public:
        public.send_raw(data)
        return public.read_exact(len(data))


# ---- a slow DNS server ----------------------------------------------------------------------

DNS_DELAY = 3.0  # each answer: four in a row pass a dial's 10 s
# More lookups at once than the client has threads (one per core), four times over: lookups that
# queued behind one another, one resolver thread each, would fail the last of every four.
BURST = 4 * max(2, os.cpu_count() or 2)
CACHE_TTL = 5.0  # how long the client keeps the tunnel server's addresses


@needs_mount_namespace
def test_a_burst_of_proxy_connections_behind_a_slow_dns_server_all_get_through(
        client, client_facing_devserver, echo, tmp_path):
    port = free_port()
    chain, key = certs.server_cert(tmp_path, "tunnel-test", "DNS:tunnel.test, IP:127.0.0.1",
                                   certs.EMBEDDED_CA)
    dev = client_facing_devserver(
        [account([tunnel("echo", "tcp", echo.addr)], authtoken=TOKEN)],
        tunnel_listen=f"127.0.0.1:{port}", server_addr=f"tunnel.test:{port}", cert=chain,
        key=key, proxy_pool=2, inspect_addr=NO_INSPECTOR)
    with SlowDns(private_loopback(53, socket.SOCK_DGRAM), {"tunnel.test": "127.0.0.1"},
                 DNS_DELAY) as dns:
        running = start_with_resolver(client, dns.addr[0], "-log=stdout", "-log-level=DEBUG",
                                      f"-authtoken={TOKEN}")
        url = dev.urls["echo"]
        running.wait_for_output(f"Tunnel established at {url}", timeout=30)
        dev.wait_idle_proxies(2, timeout=30)
        # The session's first proxy connections took the address the control connection found.
        assert dns.queries("tunnel.test") == 1
        # Then every public connection of a burst takes an idle proxy connection and has the
        # server ask for a new one, each with a lookup of its own once the kept address is stale.
        time.sleep(CACHE_TTL + 0.5)
        with concurrent.futures.ThreadPoolExecutor(BURST) as pool:
            data = [b"user %d " % i * 100 for i in range(BURST)]
            assert list(pool.map(lambda d: echo_through(url, d), data)) == data
        dev.wait_idle_proxies(2, timeout=30)
        assert "lookup tunnel.test" not in running.stdout, running.stdout
        assert dns.queries("tunnel.test") > 1


# ---- a proxy URL without a port -------------------------------------------------------------

@needs_root
def test_a_proxy_url_without_a_port_reaches_squid_on_port_80(client, client_facing_devserver, echo):
    host = private_loopback(80)
    with Squid(host, 80) as squid:
        dev = client_facing_devserver(
            [account([tunnel("echo", "tcp", echo.addr)], authtoken=TOKEN)],
            proxy_pool=1, inspect_addr=NO_INSPECTOR)
        client.write_config(f"[default]\nhttp_proxy = http://{host}\n")
        running = client.start("-log=stdout", "-log-level=DEBUG", f"-authtoken={TOKEN}")
        url = dev.urls["echo"]
        running.wait_for_output(f"Tunnel established at {url}")
        dev.wait_idle_proxies(1)
        assert echo_through(url, b"through squid") == b"through squid"
        # squid logs a tunnel when it ends: the login's, and the proxy connection the echo used.
        auth = build_setting("KELVO_AUTH_HOST")
        wire.wait_for(lambda: {auth, dev.tunnel} <= set(squid.connects()),
                      "squid's log of the login's and a proxy connection's CONNECT")
        # Every connection of the client, the control connection's too, went to squid.
        dials = re.findall(r"\[(?:auth|ctl|pxy):[0-9a-f]+\] New connection to: (\S+)\n",
                           running.stdout)
        assert set(dials) == {f"{host}:80"}, dials


# ---- refusals of the tunnel server's certificate name their reason --------------------------

@pytest.fixture(scope="module")
def refused_certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("refused-certs")
    foreign = certs.new_ca(d, "foreign-ca")
    here = "IP:127.0.0.1, DNS:localhost"
    return {
        "wrong-name": certs.server_cert(d, "wrong-name", "DNS:other.example", certs.EMBEDDED_CA),
        "self-signed": certs.server_cert(d, "self-signed", here),
        "expired": certs.server_cert(d, "expired", here, certs.EMBEDDED_CA,
                                     start="20200101000000Z", end="20200201000000Z"),
        "not-yet-valid": certs.server_cert(d, "not-yet-valid", here, certs.EMBEDDED_CA,
                                           start="20990101000000Z", end="20990201000000Z"),
        "wrong-anchor": certs.server_cert(d, "wrong-anchor", here, foreign),
    }


@pytest.mark.parametrize("case, reason", [
    ("wrong-name", "IP address mismatch"),
    ("self-signed", "self-signed certificate"),
    ("expired", "certificate has expired"),
    ("not-yet-valid", "certificate is not yet valid"),
    ("wrong-anchor", "self-signed certificate in certificate chain"),  # its root comes along
])
def test_a_refused_tunnel_server_certificate_names_the_reason(
        client, start_devserver, client_facing_devserver, refused_certs, case, reason):
    chain, key = refused_certs[case]
    impostor = start_devserver([account([], authtoken=TOKEN)], cert=chain, key=key)
    client_facing_devserver([account([], authtoken=TOKEN)], server_addr=impostor.tunnel,
                            inspect_addr=NO_INSPECTOR)
    running = client.start("-log=stdout", f"-authtoken={TOKEN}")
    line = running.wait_for_output("[EROR] control recovering from failure ")
    assert line.endswith(f"control recovering from failure tls: failed to verify certificate: "
                         f"{reason}\n"), line


# ---- the login's connection is named at random --------------------------------------------

def test_the_login_connection_has_a_new_id_in_every_run(client, client_facing_devserver):
    client_facing_devserver([account([], authtoken=TOKEN)], inspect_addr=NO_INSPECTOR)
    ids = []
    for _ in range(2):
        running = client.start("-log=stdout", "-log-level=DEBUG", f"-authtoken={TOKEN}")
        line = running.wait_for_output("] New connection to: ")
        ids.append(re.search(r"\[auth:([0-9a-f]+)\]", line).group(1))
        running.stop()
    assert ids[0] != ids[1], ids

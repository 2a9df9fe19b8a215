"""The client cross-built for 32-bit little-endian MIPS, run under qemu-mipsel, against the native
devserver: it logs in, announces the architecture it was built for, and its HTTP and TCP tunnels
carry a public user's bytes intact both ways.

Runs only when KELVO_MIPSEL_BUILD_DIR names the cross build (`make test-mipsel` sets it); the
devserver comes from KELVO_BUILD_DIR as in every end-to-end test. With KELVO_MIPSEL_DIST naming
the folder of the release tarballs (`make test-mipsel-dist`), the client is the mipsel tarball's,
run from an empty root: a folder that holds the unpacked release, a static qemu-mipsel, and an
/etc with only hosts and resolv.conf, entered with chroot. It then reads its token from
config.ini and reaches its local services by name: one through /etc/hosts, one through a dnsmasq
of the test's own. All of it runs in a network namespace the test makes (root needed); as root,
so does the run with the build's client."""
import ctypes
import hashlib
import http.client
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import types

import pytest

import wire
from conftest import Client, RunningClient
from devserver import account, client_facing_devserver, tunnel  # noqa: F401  (fixture)
from local_services import MIB, HttpService, TcpBulk, exchange, source_bytes

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import elf_libs  # noqa: E402

MIPSEL_BUILD_DIR = os.environ.get("KELVO_MIPSEL_BUILD_DIR", "")
MIPSEL_DIST = os.environ.get("KELVO_MIPSEL_DIST", "")
pytestmark = pytest.mark.skipif(not MIPSEL_BUILD_DIR,
                                reason="KELVO_MIPSEL_BUILD_DIR names no mipsel build")

# The empty root's names: one only /etc/hosts knows, one only the name server knows (it answers
# "no such name" for the first).
HOSTS_NAME = "bulk.hosts.test"
DNS_NAME = "web.dns.test"
CLONE_NEWNET = 0x40000000

TOKEN = "e2e-mipsel-token"
USER_ID = 77
POOL = 2
SIZE = 2 * MIB  # enough to cross many TLS records and buffers; emulated crypto is slow
# Upper bounds under emulation, never goals.
START_TIMEOUT = 90.0
IO_TIMEOUT = 90.0


class MipselClient(Client):
    """A private copy of the mipsel client, started through the build's emulator command; or,
    from `tarball`, the release's folder unpacked into an empty root in `directory`, started in
    it by a static emulator."""

    def __init__(self, directory: pathlib.Path, build_dir: pathlib.Path,
                 tarball: pathlib.Path | None = None):
        self.started: list[RunningClient] = []
        if tarball is None:
            self.emulator = [part for part in
                             elf_libs.read_cache(build_dir, "CMAKE_CROSSCOMPILING_EMULATOR")
                             .split(";") if part]
            assert self.emulator, "the mipsel build names no emulator"
            self.dir = directory
            self.path = directory / "kelvo"
            shutil.copy2(build_dir / "kelvo", self.path)
            return
        root = directory / "root"
        (root / "etc").mkdir(parents=True)
        (root / "etc" / "hosts").write_text(f"127.0.0.1 localhost\n127.0.0.1 {HOSTS_NAME}\n")
        (root / "etc" / "resolv.conf").write_text("nameserver 127.0.0.1\n")
        shutil.copy2(shutil.which("qemu-mipsel-static"), root / "qemu-mipsel")
        # The local flavour checks the account service against its build's CA file (a release
        # embeds its roots or uses the system's): the one test file outside the release.
        ca = build_dir / "local-ca" / "root.crt"
        (root / ca.parent.relative_to("/")).mkdir(parents=True)
        shutil.copy2(ca, root / ca.relative_to("/"))
        subprocess.run(["tar", "-xzf", str(tarball), "-C", str(root)], check=True)
        (self.dir,) = root.glob("kelvo-*")
        self.path = self.dir / "kelvo"
        self.emulator = ["chroot", str(root), "/qemu-mipsel"]
        self.path_inside = "/" + self.dir.name + "/kelvo"

    def start(self, *args, env=None) -> RunningClient:
        path = getattr(self, "path_inside", str(self.path))
        running = RunningClient([*self.emulator, path, *args], self._env(env), self.dir)
        self.started.append(running)
        return running


def _system_program(name: str) -> str | None:
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


@pytest.fixture
def private_network():
    """As root, a network namespace of the test's own (its loopback only), where the test's
    servers and the client all run: the account API's fixed address is never another run's. For
    the release's client (root needed) also a dnsmasq on 127.0.0.1:53 that knows DNS_NAME."""
    if os.geteuid() != 0:
        if MIPSEL_DIST:
            pytest.skip("the empty-root run needs root (chroot and a network namespace)")
        yield
        return
    programs = ("dnsmasq", "ip", "chroot", "qemu-mipsel-static") if MIPSEL_DIST else ("ip",)
    for program in programs:
        if _system_program(program) is None:
            pytest.skip(f"{program} is missing: run scripts/setup --mipsel")
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/self/ns/net", "rb") as original:
        if libc.unshare(CLONE_NEWNET) != 0:
            pytest.skip(f"no network namespace: {os.strerror(ctypes.get_errno())}")
        dnsmasq = None
        try:
            subprocess.run([_system_program("ip"), "link", "set", "lo", "up"], check=True)
            if not MIPSEL_DIST:
                yield
                return
            dnsmasq = subprocess.Popen(
                [_system_program("dnsmasq"), "--keep-in-foreground", "--conf-file=/dev/null",
                 "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--port=53",
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--log-facility=-",
                 f"--host-record={DNS_NAME},127.0.0.1",
                 f"--address=/{HOSTS_NAME.split('.', 1)[1]}/"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            wait_for_name_server(dnsmasq)
            yield
        finally:
            if dnsmasq is not None:
                dnsmasq.terminate()
                dnsmasq.wait(10)
            if libc.setns(original.fileno(), CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "cannot go back to the host's network")


def wait_for_name_server(dnsmasq: subprocess.Popen, timeout: float = 10.0) -> None:
    """Until port 53 on 127.0.0.1 is taken (by dnsmasq)."""
    deadline = time.monotonic() + timeout
    while True:
        assert dnsmasq.poll() is None, dnsmasq.stdout.read().decode(errors="replace")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", 53))
            except OSError:
                return
        assert time.monotonic() < deadline, "dnsmasq did not start"
        time.sleep(0.05)


@pytest.fixture
def mipsel_build() -> pathlib.Path:
    build_dir = pathlib.Path(MIPSEL_BUILD_DIR).resolve()
    assert (build_dir / "kelvo").is_file(), f"no mipsel client in {build_dir}: run make mipsel"
    # ELF class 32-bit, little-endian, machine EM_MIPS: the emulator, not the host, runs it.
    header = (build_dir / "kelvo").read_bytes()[:20]
    assert (header[:4], header[4], header[5], int.from_bytes(header[18:20], "little")) == (
        b"\x7fELF", 1, 1, 8), "the mipsel build's client is no 32-bit little-endian MIPS program"
    return build_dir


@pytest.fixture
def client(tmp_path, private_network, mipsel_build):
    # Named like conftest's fixture, so that a failed test's report carries the client's output.
    tarball = None
    if MIPSEL_DIST:
        (tarball,) = pathlib.Path(MIPSEL_DIST).glob("kelvo-*-linux-mipsel.tar.gz")
    c = MipselClient(tmp_path, mipsel_build, tarball)
    yield c
    for running in c.started:
        running.stop()


@pytest.fixture
def online(client, client_facing_devserver, mipsel_build):
    with TcpBulk(SIZE) as bulk, HttpService() as web:
        ca = mipsel_build / "local-ca"
        web_local, bulk_local = web.addr, bulk.addr
        args = ["-log=stdout", "-log-level=DEBUG", f"-authtoken={TOKEN}"]
        if MIPSEL_DIST:
            # The release's client finds its token in config.ini and its services by name.
            web_local = f"{DNS_NAME}:{wire.split_addr(web.addr)[1]}"
            bulk_local = f"{HOSTS_NAME}:{wire.split_addr(bulk.addr)[1]}"
            client.write_config(f"[default]\nauthtoken = {TOKEN}\n")
            args = args[:2]
        # The mipsel client trusts its own build's CA and logs in with its own build's settings.
        dev = client_facing_devserver(
            [account([tunnel("web", "http", web_local, subdomain="mipsweb"),
                      tunnel("bulk", "tcp", bulk_local)], authtoken=TOKEN, user_id=USER_ID)],
            auth_listen=elf_libs.read_cache(mipsel_build, "KELVO_AUTH_HOST"),
            app_token=elf_libs.read_cache(mipsel_build, "KELVO_APP_TOKEN"),
            sign_salt=elf_libs.read_cache(mipsel_build, "KELVO_SIGN_SALT"),
            cert=str(ca / "server-chain.crt"), key=str(ca / "server.key"),
            proxy_pool=POOL, inspect_addr="disabled")
        running = client.start(*args)
        for url in dev.urls.values():
            running.wait_for_output(f"[INFO] [client] Tunnel established at {url}\n",
                                    timeout=START_TIMEOUT)
        dev.wait_idle_proxies(POOL, timeout=START_TIMEOUT)
        yield types.SimpleNamespace(dev=dev, client=running, bulk=bulk, web=web)


def test_mipsel_client_logs_in_as_mipsle_and_carries_http_and_tcp_intact(online):
    dev = online.dev
    (state,) = dev.admin.state()["clients"]
    assert state["auth"] == {
        "Version": "4", "MmVersion": "2.1", "User": TOKEN, "Password": "", "OS": "linux",
        "Arch": "mipsle", "ClientId": "", "UserId": USER_ID, "AuthToken": TOKEN,
        "ClientToken": ""}
    assert f"Authenticated with server, client id: {state['client_id']}\n" in online.client.stdout

    # HTTP: a body of every byte value goes to the local service and comes back, on one kept-alive
    # public connection.
    host = dev.urls["web"].partition("://")[2]
    body = source_bytes(SIZE, b"mipsel http body")
    conn = http.client.HTTPConnection("127.0.0.1", wire.split_addr(dev.http)[1],
                                      timeout=IO_TIMEOUT)
    try:
        conn.request("POST", "/upload", body=body, headers={"Host": host})
        resp = conn.getresponse()
        echoed = resp.read()
        assert resp.status == 200
        assert (len(echoed), hashlib.sha256(echoed).digest()) == (
            len(body), hashlib.sha256(body).digest())
        conn.request("GET", "/again", headers={"Host": host})
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"GET /again")
    finally:
        conn.close()
    upload, again = online.web.requests
    assert (upload["method"], upload["path"], upload["headers"]["host"]) == (
        "POST", "/upload", host)
    assert (upload["length"], upload["sha256"]) == (len(body), hashlib.sha256(body).hexdigest())
    assert (again["method"], again["path"]) == ("GET", "/again")

    # TCP: both ends send SIZE bytes at once; each receives exactly what the other sent.
    data = source_bytes(SIZE, b"mipsel public user")
    with socket.create_connection(("127.0.0.1", wire.url_port(dev.urls["bulk"])),
                                  timeout=IO_TIMEOUT) as public:
        assert exchange(public, data, SIZE, IO_TIMEOUT) == (SIZE, online.bulk.digest)
        assert online.bulk.result(IO_TIMEOUT) == (SIZE, hashlib.sha256(data).hexdigest())

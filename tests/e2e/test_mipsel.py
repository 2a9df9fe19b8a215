"""The client cross-built for 32-bit little-endian MIPS, run under qemu-mipsel, against the native
devserver: it logs in, announces the architecture it was built for, and its HTTP and TCP tunnels
carry a public user's bytes intact both ways.

Runs only when KELVO_MIPSEL_BUILD_DIR names the cross build (`make test-mipsel` sets it); the
devserver comes from KELVO_BUILD_DIR as in every end-to-end test. With KELVO_MIPSEL_DIST naming
the folder of the release tarballs (`make test-mipsel-dist`), the client is the mipsel tarball's,
unpacked into an empty folder and run with only its own libraries and the C library of the
sysroot."""
import hashlib
import http.client
import os
import pathlib
import shutil
import socket
import subprocess
import sys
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

TOKEN = "e2e-mipsel-token"
USER_ID = 77
POOL = 2
SIZE = 2 * MIB  # enough to cross many TLS records and buffers; emulated crypto is slow
# Upper bounds under emulation, never goals.
START_TIMEOUT = 90.0
IO_TIMEOUT = 90.0


class MipselClient(Client):
    """A private copy of the mipsel client, started through the build's emulator command; or,
    from `tarball`, the release's folder unpacked into `directory`, started by the emulator with
    a root that holds the sysroot's C library and nothing else."""

    def __init__(self, directory: pathlib.Path, build_dir: pathlib.Path,
                 tarball: pathlib.Path | None = None):
        self.started: list[RunningClient] = []
        self.emulator = [part for part in
                         elf_libs.read_cache(build_dir, "CMAKE_CROSSCOMPILING_EMULATOR").split(";")
                         if part]
        assert self.emulator, "the mipsel build names no emulator"
        if tarball is None:
            self.dir = directory
            self.path = directory / "kelvo"
            shutil.copy2(build_dir / "kelvo", self.path)
            return
        unpacked = directory / "unpacked"
        unpacked.mkdir()
        subprocess.run(["tar", "-xzf", str(tarball), "-C", str(unpacked)], check=True)
        (self.dir,) = unpacked.iterdir()
        self.path = self.dir / "kelvo"
        sysroot = pathlib.Path(elf_libs.read_cache(build_dir, "KELVO_MIPSEL_SYSROOT"))
        libc_root = directory / "libc-root"
        for libdir in elf_libs.mipsel_library_dirs(build_dir):
            for lib in libdir.iterdir():
                if elf_libs.is_c_library(lib.name) and lib.is_file():
                    target = libc_root / lib.relative_to(sysroot)
                    target.parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(lib, target)
        (libc_root / "lib" / "ld.so.1").symlink_to("mipsel-linux-gnu/ld.so.1")
        emulator, _, _ = self.emulator
        self.emulator = [emulator, "-L", str(libc_root)]

    def start(self, *args, env=None) -> RunningClient:
        running = RunningClient([*self.emulator, str(self.path), *args], self._env(env), self.dir)
        self.started.append(running)
        return running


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
def client(tmp_path, mipsel_build):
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
        # The mipsel client trusts its own build's CA and logs in with its own build's settings.
        dev = client_facing_devserver(
            [account([tunnel("web", "http", web.addr, subdomain="mipsweb"),
                      tunnel("bulk", "tcp", bulk.addr)], authtoken=TOKEN, user_id=USER_ID)],
            auth_listen=elf_libs.read_cache(mipsel_build, "KELVO_AUTH_HOST"),
            app_token=elf_libs.read_cache(mipsel_build, "KELVO_APP_TOKEN"),
            sign_salt=elf_libs.read_cache(mipsel_build, "KELVO_SIGN_SALT"),
            cert=str(ca / "server-chain.crt"), key=str(ca / "server.key"),
            proxy_pool=POOL, inspect_addr="disabled")
        running = client.start("-log=stdout", "-log-level=DEBUG", f"-authtoken={TOKEN}")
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

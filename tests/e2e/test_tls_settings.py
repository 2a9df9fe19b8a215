"""The TLS settings of every connection are the programs' own, whatever the host's OpenSSL
configuration says: under a configuration that puts P-384 first (as some hardened hosts do),
the client still offers X25519 first on its login, its https proxy and its tunnel server, and the
devserver still chooses X25519. `openssl s_server -trace` and `openssl s_client` play the other
side and report what was offered and negotiated."""
import re
import socket
import subprocess
import threading
import time

import pytest

from devserver import (BUILD_DIR, account, build_setting,  # noqa: F401  (fixture)
                       client_facing_devserver)

LOCAL_CA = BUILD_DIR / "local-ca"
AUTH_HOST, _, _AUTH_PORT = build_setting("KELVO_AUTH_HOST").rpartition(":")
AUTH_PORT = int(_AUTH_PORT) if _AUTH_PORT.isdigit() else 443
TOKEN = "e2e-tls-settings-token"
BIND_RETRY_TIMEOUT = 120.0  # another test run may hold the account address for a while
OWN_GROUPS = ["ecdh_x25519", "secp256r1", "secp384r1"]

HARDENED_HOST = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
Groups = P-384:P-521:P-256:X25519
"""


@pytest.fixture
def hardened_conf(tmp_path):
    path = tmp_path / "hardened-openssl.cnf"
    path.write_text(HARDENED_HOST, encoding="utf-8")
    return str(path)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TraceServer:
    """`openssl s_server -trace` on `port` (under the default OpenSSL configuration), with the
    local CA's server certificate; its output is kept."""

    def __init__(self, port: int):
        self.addr = f"127.0.0.1:{port}"
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", self.addr, "-cert", str(LOCAL_CA / "server-chain.crt"),
             "-key", str(LOCAL_CA / "server.key"), "-trace"],
            # Its standard input stays open: at its end s_server quits.
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, errors="replace")
        self._lines: list[str] = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            with self._lock:
                self._lines.append(line)

    def text(self) -> str:
        with self._lock:
            return "".join(self._lines)

    def wait_for(self, predicate, what: str, timeout: float = 20.0) -> None:
        deadline = time.monotonic() + timeout
        while not predicate(self.text()):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"{what} not seen (exit {self.proc.poll()}):\n{self.text()}")
            time.sleep(0.05)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self._reader.join(5)


def start_trace_server(port: int, *, retry_for: float = 0.0) -> TraceServer:
    """A TraceServer that listens; one that found the port taken is started again."""
    deadline = time.monotonic() + retry_for
    while True:
        server = TraceServer(port)
        try:
            server.wait_for(lambda text: "ACCEPT" in text, "ACCEPT", timeout=10)
            return server
        except AssertionError:
            server.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def first_hello(trace: str) -> tuple[list[str], str]:
    """The groups that the first ClientHello in `trace` supports (in its order) and the group of
    the ServerHello that answered it (after a HelloRetryRequest, the second one's)."""
    hellos = re.split(r"\n\s*(?=ClientHello|ServerHello)", trace)
    client_hello = next(h for h in hellos if h.startswith("ClientHello"))
    supported = re.search(r"extension_type=supported_groups\(10\).*?\n((?:\s+\S.*\(\d+\)\n)+)",
                          client_hello)
    assert supported, client_hello
    groups = [line.split()[0] for line in supported.group(1).splitlines()]
    server_hellos = [h for h in hellos if h.startswith("ServerHello")]
    negotiated = re.findall(r"NamedGroup: (\S+)", server_hellos[-1]) if server_hellos else []
    return groups, negotiated[-1] if negotiated else ""


def has_server_hello(text: str) -> bool:
    return "ServerHello" in text and "NamedGroup" in text.split("ServerHello", 1)[1]


@pytest.mark.parametrize("where", ["login", "login-https-proxy", "tunnel-server"])
def test_the_client_offers_and_negotiates_x25519_under_a_host_config_that_puts_p384_first(
        client, client_facing_devserver, hardened_conf, where):
    env = {"OPENSSL_CONF": hardened_conf}
    if where == "login":
        server = start_trace_server(AUTH_PORT, retry_for=BIND_RETRY_TIMEOUT)
        client.write_config("[default]\n")
    elif where == "login-https-proxy":
        server = start_trace_server(free_port())
        client.write_config(f"[default]\nhttp_proxy = https://{server.addr}\n")
    else:
        server = start_trace_server(free_port())
        client_facing_devserver([account([], authtoken=TOKEN)], server_addr=server.addr,
                                inspect_addr="disabled")
        client.write_config("[default]\n")
    try:
        running = client.start("-log=stdout", f"-authtoken={TOKEN}", env=env)
        server.wait_for(has_server_hello, "a ServerHello")
        running.stop()
        groups, negotiated = first_hello(server.text())
    finally:
        server.close()
    assert groups == OWN_GROUPS
    assert negotiated == "ecdh_x25519"


def test_the_devserver_chooses_x25519_under_a_host_config_that_puts_p384_first(
        start_devserver, hardened_conf, monkeypatch):
    monkeypatch.setenv("OPENSSL_CONF", hardened_conf)
    dev = start_devserver([account([], authtoken=TOKEN)])
    monkeypatch.delenv("OPENSSL_CONF")
    # A client that offers a key for P-521 first: a server of the host's settings takes it, ours
    # asks for X25519 instead.
    for addr in (dev.tunnel, dev.auth):
        out = subprocess.run(
            ["openssl", "s_client", "-connect", addr, "-groups", "P-521:X25519", "-brief"],
            input="", capture_output=True, text=True, timeout=20)
        assert "Server Temp Key: X25519" in out.stdout + out.stderr, (addr, out.stdout + out.stderr)

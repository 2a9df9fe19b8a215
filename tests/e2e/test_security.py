"""What the real client must never give away: its tokens appear in no log line at any level,
through a login, the tunnels, a proxied connection and a reconnection (which sends the Auth
again)."""
import pathlib
import socket
import time

import pytest

import wire
from devserver import account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import TcpEcho

# Distinctive, and with characters that JSON and URLs escape, so an escaped copy shows up too.
AUTHTOKEN = "sec-auth-7f3a9c1e<&>"
CLIENTTOKEN = "sec-client-5b21d08a+/="
AUTHENTICATED = "Authenticated with server, client id: "
LOG_TIMEOUT = 20.0


def forms(secret: str) -> set[str]:
    """The token as it stands and as the client's encoders would write it."""
    json_escaped = secret.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    url_escaped = "".join(c if c.isalnum() or c in "-._~" else f"%{ord(c):02X}" for c in secret)
    # A prefix long enough to be the token, short enough to survive a cut-off or an escape.
    return {secret, json_escaped, url_escaped, secret[:12]}


def wait_in_file(path: pathlib.Path, text: str, count: int = 1) -> str:
    deadline = time.monotonic() + LOG_TIMEOUT
    while True:
        content = path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""
        if content.count(text) >= count:
            return content
        if time.monotonic() > deadline:
            raise AssertionError(f"{text!r} x{count} not in the log within {LOG_TIMEOUT} s:\n"
                                 f"{content}")
        time.sleep(0.05)


@pytest.fixture
def echo():
    with TcpEcho() as service:
        yield service


def test_tokens_never_appear_in_the_debug_log(client, client_facing_devserver, echo, tmp_path):
    dev = client_facing_devserver(
        [account([tunnel("sec-echo", "tcp", echo.addr)], authtoken=AUTHTOKEN,
                 clienttoken=CLIENTTOKEN)],
        proxy_pool=1, inspect_addr="disabled")
    log = tmp_path / "kelvo.log"
    running = client.start(f"-log={log}", "-log-level=DEBUG", f"-authtoken={AUTHTOKEN}",
                           f"-clienttoken={CLIENTTOKEN}")
    url = dev.urls["sec-echo"]
    wait_in_file(log, f"Tunnel established at {url}")
    dev.wait_idle_proxies(1)

    # A public connection through a proxy connection, then a reconnection.
    data = b"through the tunnel\n" * 32
    address = ("127.0.0.1", wire.url_port(url))
    with wire.FrameConn(socket.create_connection(address, timeout=wire.IO_TIMEOUT)) as public:
        public.send_raw(data)
        assert public.read_exact(len(data)) == data
    dev.admin.drop()
    content = wait_in_file(log, AUTHENTICATED, count=2)
    running.stop()
    content = log.read_text(encoding="utf-8", errors="replace")

    # The log is the debug log of all of that: the Auth was written, twice.
    assert content.count("Writing message: ") >= 2
    assert "RegProxy" in content and "StartProxy" in content
    for secret in (AUTHTOKEN, CLIENTTOKEN):
        for form in forms(secret):
            leaked = [line for line in content.splitlines() if form in line]
            assert leaked == [], f"{form!r} in the log"
            assert form not in running.stdout + running.stderr

"""What the real client must never give away or let in: its tokens and its proxy password appear
in no log line at any level nor on its outputs; its inspector serves only its own routes, to its
own host and origin; and its tunnel server is trusted only through the embedded roots."""
import base64
import pathlib
import socket
import subprocess
import time
import urllib.parse

import pytest

import wire
from connect_proxy import ConnectProxy, basic_credentials
from devserver import BUILD_DIR, account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)

# Distinctive, and with characters that JSON and URLs escape, so an escaped copy shows up too.
AUTHTOKEN = "sec-auth-7f3a9c1e<&>"
CLIENTTOKEN = "sec-client-5b21d08a+/="
AUTHENTICATED = "Authenticated with server, client id: "
LOG_TIMEOUT = 20.0


def forms(secret: str) -> set[str]:
    """The secret as it stands and as the client's encoders would write it."""
    json_escaped = secret.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    url_escaped = "".join(c if c.isalnum() or c in "-._~" else f"%{ord(c):02X}" for c in secret)
    form_escaped = urllib.parse.quote_plus(secret)
    # A prefix long enough to be the secret, short enough to survive a cut-off or an escape.
    return {secret, json_escaped, url_escaped, form_escaped, url_escaped.lower(), secret[:12]}


def base64_forms(text: str) -> set[str]:
    """`text` in Base64, also where it stands inside a longer encoded text: each of the three
    alignments, cut to the characters that do not depend on what surrounds it."""
    raw, found = text.encode(), set()
    for shift in range(3):
        encoded = base64.b64encode(b"\0" * shift + raw).decode()
        # Only whole groups of three bytes of `text` give characters of their own.
        found.add(encoded[4 * -(-shift // 3):4 * ((shift + len(raw)) // 3)])
    return {f for f in found if len(f) >= 8}


def assert_never_written(secrets: set[str], **texts: str) -> None:
    for where, text in texts.items():
        for form in secrets:
            leaked = [line for line in text.splitlines() if form in line]
            assert leaked == [], f"{form!r} in the {where}"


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


def debug_logged_session(client, client_facing_devserver, echo, log: pathlib.Path, data: bytes):
    """Runs the client with its debug log in `log` through one public connection over a proxy
    connection and one reconnection, then stops it; returns (devserver, stopped client, log)."""
    dev = client_facing_devserver(
        [account([tunnel("sec-echo", "tcp", echo.addr)], authtoken=AUTHTOKEN,
                 clienttoken=CLIENTTOKEN)],
        proxy_pool=1, inspect_addr="disabled")
    running = client.start(f"-log={log}", "-log-level=DEBUG", f"-authtoken={AUTHTOKEN}",
                           f"-clienttoken={CLIENTTOKEN}")
    url = dev.urls["sec-echo"]
    wait_in_file(log, f"Tunnel established at {url}")
    dev.wait_idle_proxies(1)
    address = ("127.0.0.1", wire.url_port(url))
    with wire.FrameConn(socket.create_connection(address, timeout=wire.IO_TIMEOUT)) as public:
        public.send_raw(data)
        assert public.read_exact(len(data)) == data
    dev.admin.drop()
    wait_in_file(log, AUTHENTICATED, count=2)
    running.stop()
    return dev, running, log.read_text(encoding="utf-8", errors="replace")


def test_tokens_never_appear_in_the_debug_log(client, client_facing_devserver, echo, tmp_path):
    _, running, content = debug_logged_session(client, client_facing_devserver, echo,
                                               tmp_path / "kelvo.log", b"through the tunnel\n" * 32)

    # The log is the debug log of all of that: the Auth was written, twice.
    assert content.count("Writing message: ") >= 2
    assert "RegProxy" in content and "StartProxy" in content
    assert_never_written(forms(AUTHTOKEN) | forms(CLIENTTOKEN), log=content,
                         stdout=running.stdout, stderr=running.stderr)


# ---- the proxy password ---------------------------------------------------------------------

PROXY_USER = "sec-proxy-user"
# Characters a URL must escape, so the userinfo of the proxy URL differs from the password.
PROXY_PASSWORD = "px-6c1f:p@ss w/rd"


def test_tokens_and_proxy_password_never_appear_through_a_connect_proxy(
        client, client_facing_devserver, echo, tmp_path):
    with ConnectProxy(PROXY_USER, PROXY_PASSWORD) as proxy:
        userinfo = f"{PROXY_USER}:{urllib.parse.quote(PROXY_PASSWORD, safe='')}"
        client.write_config(f"[default]\nhttp_proxy = http://{userinfo}@{proxy.addr}\n")
        dev, running, content = debug_logged_session(client, client_facing_devserver, echo,
                                                     tmp_path / "kelvo.log",
                                                     b"through the proxy\n" * 32)

        # Everything went through the proxy, with the credentials: the login, the control
        # connection twice and the proxy connections.
        assert proxy.refused == []
        assert {t.authorization for t in proxy.tunnels} == {
            basic_credentials(PROXY_USER, PROXY_PASSWORD)}
        assert proxy.count(dev.tunnel) >= 2 + 2, proxy.tunnels
    assert content.count("Writing message: ") >= 2
    secrets = (forms(AUTHTOKEN) | forms(CLIENTTOKEN) | forms(PROXY_PASSWORD)
               | {userinfo} | base64_forms(f"{PROXY_USER}:{PROXY_PASSWORD}")
               | base64_forms(PROXY_PASSWORD))
    assert_never_written(secrets, log=content, stdout=running.stdout, stderr=running.stderr)


# ---- the inspector ----------------------------------------------------------------------------

INSPECTOR_MARKER = "inspector-must-not-serve-this-9e1b"
FOREIGN = "evil.example"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raw_http(addr: str, request: bytes) -> tuple[int, dict[str, str], bytes]:
    """One request on a fresh connection; the status, headers (lower-case names) and body of
    the answer, read up to its Content-Length (a 101 has no body)."""
    with socket.create_connection(wire.split_addr(addr), timeout=wire.IO_TIMEOUT) as sock:
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            assert chunk, f"answer cut short: {data!r}"
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status_line, *lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        status = int(status_line.split(" ")[1])
        length = 0 if status == 101 else int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            body += chunk
    return status, headers, body


def get(addr: str, target: str, host: str | None = None, extra: str = "") -> tuple:
    return raw_http(addr, (f"GET {target} HTTP/1.1\r\nHost: {host or addr}\r\n{extra}"
                           "Connection: close\r\n\r\n").encode("latin-1"))


def upgrade(origin: str | None, host: str) -> str:
    lines = ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
             "Sec-WebSocket-Key: " + base64.b64encode(b"0123456789abcdef").decode()]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    return "".join(line + "\r\n" for line in lines)


@pytest.fixture
def inspector(client, client_facing_devserver):
    """The address of a running client's inspector. A comment in the config.ini beside the
    executable carries a marker that no answer may contain."""
    addr = f"127.0.0.1:{free_port()}"
    client_facing_devserver([account([], authtoken=AUTHTOKEN)], proxy_pool=1, inspect_addr=addr)
    client.write_config(f"# {INSPECTOR_MARKER}\n[default]\n")
    running = client.start("-log=stdout", "-log-level=INFO", f"-authtoken={AUTHTOKEN}")
    running.wait_for_output(f"Serving web interface on {addr}")
    wire.wait_for(lambda: get_or_none(addr, "/"), "the inspector answering")
    return addr


def get_or_none(addr: str, target: str):
    try:
        return get(addr, target)
    except OSError:
        return None


# Each target, and the status of the first answer: paths that escape or re-spell a route are
# sent to their clean form, which no route but "/" takes; names the store must not serve are 404.
TARGETS = [
    ("/static/../../../../etc/passwd", 301),
    ("/static/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 301),
    ("/static/..%2f..%2f..%2fetc%2fpasswd", 301),
    ("/static/%2E%2E%2Fpage.html", 301),
    ("/static/../tls/tovikroot.crt", 301),
    ("//etc/passwd", 301),
    ("/static/js/..%5c..%5cpage.html", 404),
    ("/static/%252e%252e/page.html", 404),
    ("/static/js/app.js%00.png", 404),
    ("/static/", 404),
    ("/page.html", 302),
    ("/config.ini", 302),
    ("/no/such/route", 302),
]


def route_problem(addr: str, target: str, first: int) -> str | None:
    """What is wrong with the answers to `target` and the redirects it leads to, if anything."""
    status, headers, body = get(addr, target)
    if status != first:
        return f"answered {status}, not {first}: {body[:100]!r}"
    seen, location = [body], target
    for _ in range(5):  # wherever the redirects lead, they stay on the inspector's routes
        if status not in (301, 302):
            break
        location = headers["location"]
        if not location.startswith("/") or location.startswith("//"):
            return f"redirected off the inspector to {location!r}"
        status, headers, body = get(addr, location)
        seen.append(body)
    # The end is the inspector's own page or a refusal, never a file or a stored asset (the
    # raw page template among them).
    if not (status == 200 and location.startswith("/http/in") or status in (400, 404)):
        return f"ended at {location} with {status}"
    for text in seen:
        for secret in (INSPECTOR_MARKER.encode(), b"root:x:0:0", b"-----BEGIN", b"{% . %}"):
            if secret in text:
                return f"served {secret!r}"
    return None


def test_inspector_serves_nothing_outside_its_routes(inspector):
    problems = {target: problem for target, first in TARGETS
                if (problem := route_problem(inspector, target, first))}
    assert problems == {}


def test_inspector_refuses_a_host_header_naming_another_site(inspector):
    answers = {}
    for host in (FOREIGN, f"{FOREIGN}:80", "127.0.0.1.evil.example", "localhost.evil.example"):
        for target in ("/", "/http/in", "/static/js/app.js", "/_ws"):
            extra = upgrade(f"http://{host}", host) if target == "/_ws" else ""
            answers[host, target] = get(inspector, target, host=host, extra=extra)[0]
    assert set(answers.values()) == {403}, answers
    # The inspector's own names are served.
    for host in (inspector, f"localhost:{wire.split_addr(inspector)[1]}"):
        assert get(inspector, "/http/in", host=host)[0] == 200, host


def test_inspector_websocket_upgrade_only_from_its_own_origin(inspector):
    cases = {f"http://{FOREIGN}": 403, "null": 403,
             "http://127.0.0.1:1": 403,  # the same host on another port is another origin
             None: 101,                  # no browser: nothing to guard against
             f"http://{inspector}": 101}
    answers = {}
    for origin in cases:
        status, headers, _ = get(inspector, "/_ws", extra=upgrade(origin, inspector))
        answers[origin] = status
        if status == 101:
            assert headers["upgrade"].lower() == "websocket"
    assert answers == cases


# ---- the embedded trust ---------------------------------------------------------------------

LOCAL_CA = BUILD_DIR / "local-ca"
EXTENSIONS = """[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {names}
"""


def openssl(*args, cwd) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def issue(directory: pathlib.Path, name: str, names: str, ca_cert, ca_key) -> tuple[str, str]:
    """A server certificate for `names` signed by the CA given; returns (chain file, key file),
    the chain being the certificate and then the CA's own."""
    (directory / f"{name}.cnf").write_text(EXTENSIONS.format(names=names), encoding="ascii")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-subj", f"/CN={name}", "-out", f"{name}.csr", cwd=directory)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", str(ca_cert), "-CAkey", str(ca_key),
            "-days", "30", "-sha256", "-extfile", f"{name}.cnf", "-extensions", "server",
            "-out", f"{name}.crt", cwd=directory)
    chain = directory / f"{name}-chain.crt"
    chain.write_bytes((directory / f"{name}.crt").read_bytes() + pathlib.Path(ca_cert).read_bytes())
    return str(chain), str(directory / f"{name}.key")


@pytest.fixture(scope="module")
def foreign_certs(tmp_path_factory):
    """Certificates that the client must refuse for its tunnel server at 127.0.0.1: one for the
    right address from a CA of its own ("foreign"), and one from the embedded CA for another
    host name ("other-host"); also that CA as a certificate file and a hashed folder."""
    d = tmp_path_factory.mktemp("foreign-ca")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.crt", "-days", "30", "-subj", "/CN=Foreign Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    (d / "store").mkdir()
    (d / "store" / "ca.crt").write_bytes((d / "ca.crt").read_bytes())
    openssl("rehash", "store", cwd=d)
    return {
        "foreign": issue(d, "foreign", "IP:127.0.0.1, IP:::1, DNS:localhost", d / "ca.crt",
                         d / "ca.key"),
        "other-host": issue(d, "other-host", "DNS:other.example", LOCAL_CA / "intermediate.crt",
                            LOCAL_CA / "intermediate.key"),
        "ca_file": str(d / "ca.crt"), "ca_dir": str(d / "store"),
    }


@pytest.mark.parametrize("cert, host_store", [
    ("foreign", False), ("foreign", True), ("other-host", False)],
    ids=["another-ca", "another-ca-in-the-host-store", "another-host-name"])
def test_a_tunnel_server_without_the_embedded_trust_is_refused(
        client, start_devserver, client_facing_devserver, foreign_certs, cert, host_store):
    chain, key = foreign_certs[cert]
    # The impostor: a tunnel server with the foreign certificate. The account service that the
    # client logs in to is the usual one and sends it there.
    impostor = start_devserver([account([], authtoken=AUTHTOKEN)], cert=chain, key=key)
    client_facing_devserver([account([], authtoken=AUTHTOKEN)], server_addr=impostor.tunnel,
                            inspect_addr="disabled")
    env = ({"SSL_CERT_FILE": foreign_certs["ca_file"], "SSL_CERT_DIR": foreign_certs["ca_dir"]}
           if host_store else {})
    running = client.start("-log=stdout", "-log-level=DEBUG", f"-authtoken={AUTHTOKEN}", env=env)
    # Refused, and tried again after its wait: twice at least.
    failure = running.wait_for_output("[EROR] control recovering from failure ", count=2)
    assert "tls: failed to verify certificate: " in failure, failure
    running.wait_for_output("Waiting 2 seconds before reconnecting")
    assert running.proc.poll() is None
    assert AUTHENTICATED not in running.stdout
    # The impostor saw connections end before any message: no Auth, no tokens.
    wire.wait_for(lambda: impostor.log().count("No first message") >= 2,
                  "two connections ended at the impostor")
    assert impostor.admin.state()["clients"] == []
    assert "Auth accepted" not in impostor.log() and "Proxy connection of" not in impostor.log()
    assert_never_written(forms(AUTHTOKEN), impostor=impostor.log())

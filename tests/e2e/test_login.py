"""The account login of the real client: retries and their waits, refusals, the answers it takes
and the ones it retries, the TLS check, its time-outs and proxies. The account address is the
build's own (KELVO_AUTH_HOST); the real devserver or a small HTTPS stub listens there.

After a successful login the client goes on to the tunnel server named in the answer; a test
counts a login as done when that devserver sees the client's Auth carrying the user number that
the answer gave, and the client is still running with no retry line after it."""
import errno
import gzip
import json
import re
import socket
import ssl
import subprocess
import time

import pytest

import wire
from connect_proxy import ConnectProxy, basic_credentials
from devserver import (ACCOUNTS, BUILD_DIR, MAIN_TOKEN, account,  # noqa: F401  (fixture)
                       build_setting, client_facing_devserver)
from local_services import ThreadedTcpServer

AUTH_HOST, _, _AUTH_PORT = build_setting("KELVO_AUTH_HOST").rpartition(":")
AUTH_PORT = int(_AUTH_PORT) if _AUTH_PORT.isdigit() else 443
WEB_SITE = build_setting("KELVO_WEB_SITE")
APP_TOKEN = build_setting("KELVO_APP_TOKEN")
SIGN_SALT = build_setting("KELVO_SIGN_SALT")
LOCAL_CA = BUILD_DIR / "local-ca"

RETRY = "连接认证服务器错误 {} 秒后重试...\n"
RETRY_RE = re.compile(r"连接认证服务器错误 (\d+) 秒后重试\.\.\.\n")
FAILED = "[EROR] 认证服务器错误:"
BIND_RETRY_TIMEOUT = 120.0  # another test run may hold the account address for a while
USER_ID = 4242              # what the stub's answers announce
# Tokens that the tunnel server knows as well, so the client goes on after the stub's answer.
ODD_AUTHTOKEN, ODD_CLIENTTOKEN = "tok<&>\"1", "客户端-2"
SECRET_AUTHTOKEN, SECRET_CLIENTTOKEN = "secret-authtoken-e2e", "secret-clienttoken-e2e"
PROXY_PASSWORD = "s3cret pw:@"
PROXY_USERINFO = "alice:s3cret%20pw%3A%40"  # as written in a URL

pytestmark = pytest.mark.skipif(AUTH_HOST != "127.0.0.1",
                                reason="these tests serve the account API on 127.0.0.1")


def retries(running) -> list[int]:
    return [int(n) for n in RETRY_RE.findall(running.stdout)]


def bind_account_port(*, reuse: bool = True) -> socket.socket:
    """A socket bound to the account address, waiting while another test run holds it."""
    deadline = time.monotonic() + BIND_RETRY_TIMEOUT
    while True:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if reuse:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((AUTH_HOST, AUTH_PORT))
            return sock
        except OSError as e:
            sock.close()
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.5)


class AccountStub(ThreadedTcpServer):
    """An HTTPS server on the account address. It answers the n-th request with the n-th of
    `answers` (the last one for ever after) and records every request. `stall` makes it hold
    the connection instead: "handshake" before TLS starts, "after-handshake" once TLS is up
    without reading, "answer" after reading the request."""

    def __init__(self, answers: list[dict], *, cert=LOCAL_CA / "server-chain.crt",
                 key=LOCAL_CA / "server.key", stall: str | None = None):
        self.answers = answers
        self.stall = stall
        self.requests: list[dict] = []
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(str(cert), str(key))
        listener = bind_account_port()
        listener.listen(16)
        super().__init__(listener=listener)

    def handle(self, conn: socket.socket) -> None:
        if self.stall == "handshake":
            return  # held open, silent, until the stub stops
        conn.settimeout(wire.IO_TIMEOUT)
        try:
            tls = self._track(self._ctx.wrap_socket(conn, server_side=True))
        except (ssl.SSLError, OSError):
            return  # the client refused the certificate
        if self.stall == "after-handshake":
            return
        try:
            request = self._read_request(tls)
            with self._lock:
                self.requests.append(request)
                answer = self.answers[min(len(self.requests), len(self.answers)) - 1]
            if self.stall == "answer":
                return
            tls.sendall(self._encode(answer))
            tls.close()
        except (ssl.SSLError, OSError, ValueError):
            pass

    @staticmethod
    def _read_request(tls: ssl.SSLSocket) -> dict:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = tls.recv(4096)
            if not chunk:
                raise ValueError("request cut short")
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        request_line, *lines = head.decode("latin-1").split("\r\n")
        headers: dict[str, list[str]] = {}
        for line in lines:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        length = int(headers.get("content-length", ["0"])[0])
        while len(body) < length:
            chunk = tls.recv(4096)
            if not chunk:
                raise ValueError("body cut short")
            body += chunk
        method, target, version = request_line.split(" ")
        return {"method": method, "target": target, "version": version, "headers": headers,
                "body": body}

    @staticmethod
    def _encode(answer: dict) -> bytes:
        body = answer["body"]
        headers = [f"Content-Type: {answer.get('content_type', 'application/json')}"]
        if "location" in answer:
            headers.append(f"Location: {answer['location']}")
        if answer.get("gzip"):
            body = gzip.compress(body)
            headers.append("Content-Encoding: gzip")
        status = answer.get("status", 200)
        return (f"HTTP/1.1 {status} X\r\n" + "".join(h + "\r\n" for h in headers)
                + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body


@pytest.fixture
def account_stub():
    """Factory: account_stub(answers, **options) -> a running AccountStub, stopped at the end."""
    stubs: list[AccountStub] = []

    def start(answers, **options) -> AccountStub:
        stubs.append(AccountStub(answers, **options))
        return stubs[-1]

    yield start
    for stub in stubs:
        stub.close()


@pytest.fixture
def tunnel_server(start_devserver):
    """A devserver whose tunnel server the stub's success answers send the client to."""
    return start_devserver(ACCOUNTS + [
        account([], authtoken=ODD_AUTHTOKEN, clienttoken=ODD_CLIENTTOKEN),
        account([], authtoken=SECRET_AUTHTOKEN, clienttoken=SECRET_CLIENTTOKEN)])


def success(tunnel_server, **data) -> dict:
    fields = {"ServerAddr": tunnel_server.tunnel, "InspectAddr": "disabled", "UserId": USER_ID,
              "Version": "2.3.2", **data}
    return {"body": json.dumps({"success": True, "errorCode": 0, "msg": "",
                                "data": fields}).encode()}


def went_on(running, condition, what: str, timeout: float = 20.0):
    """Waits for `condition`, a sign that the client went on after its login; then the client
    must still run and print no further retry line. Returns what `condition` returned."""
    value = wire.wait_for(condition, what, timeout)
    before = retries(running)
    time.sleep(0.5)
    assert running.proc.poll() is None, running.stdout
    assert retries(running) == before, running.stdout
    return value


def logged_in(dev, running, user_id: int = USER_ID, timeout: float = 20.0) -> dict:
    """Waits until `dev` sees the client's Auth with `user_id`, then as went_on. Returns the
    Auth."""
    def seen():
        return next((c["auth"] for c in dev.admin.state()["clients"]
                     if c["auth"].get("UserId") == user_id), None)
    return went_on(running, seen, f"a client with user id {user_id}", timeout)


def seen_at(running, text: str, count: int = 1, timeout: float = 20.0) -> float:
    running.wait_for_output(text, timeout=timeout, count=count)
    return time.monotonic()


# ---- the real devserver ------------------------------------------------------------------------

def test_retries_with_waits_1_2_4_until_the_service_answers(client, client_facing_devserver):
    # Bound but not listening: connections are refused, and no other run can take the address.
    holder = bind_account_port(reuse=False)
    try:
        running = client.start("-log=stdout", f"-authtoken={MAIN_TOKEN}")
        times = [seen_at(running, RETRY.format(wait)) for wait in (1, 2, 4)]
    finally:
        holder.close()
    dev = client_facing_devserver(ACCOUNTS, inspect_addr="disabled")

    auth = logged_in(dev, running, user_id=42, timeout=30)
    assert auth["AuthToken"] == MAIN_TOKEN
    gaps = [b - a for a, b in zip(times, times[1:])]
    for gap, wait in zip(gaps, (1, 2)):
        assert wait - 0.2 <= gap <= wait + 1.0, gaps
    # The service came up during the 4 s wait, or at worst during the next one.
    assert retries(running) in ([1, 2, 4], [1, 2, 4, 8]), running.stdout
    assert running.stdout.count(FAILED) == len(retries(running)), running.stdout
    assert f"dial tcp {AUTH_HOST}:{AUTH_PORT}: connect: connection refused" in running.stdout


def test_refusal_prints_code_and_message_and_ends_with_status_1(client, client_facing_devserver):
    dev = client_facing_devserver(ACCOUNTS, inspect_addr="disabled")
    dev.admin.set_faults(refuse_login={"code": 7, "msg": "账户已停用"})
    r = client.run("-log=stdout", f"-authtoken={MAIN_TOKEN}")
    out = r.stdout.decode()
    assert r.returncode == 1, out
    assert out.endswith(f"认证错误 请登录 {WEB_SITE} 查看相关信息 : errorCode :7 Msg:账户已停用 \n\n")
    assert "重试" not in out
    assert dev.admin.state()["clients"] == []


# ---- answers of a stub -------------------------------------------------------------------------

def test_request_is_a_signed_post_of_the_tokens(client, account_stub, tunnel_server):
    stub = account_stub([success(tunnel_server)])
    authtoken, clienttoken = ODD_AUTHTOKEN, ODD_CLIENTTOKEN
    before = int(time.time())
    running = client.start("-log=stdout", f"-authtoken={authtoken}",
                           f"-clienttoken={clienttoken}")
    logged_in(tunnel_server, running)
    after = int(time.time())

    [request] = stub.requests
    assert request["method"] == "POST"
    path, _, query = request["target"].partition("?")
    assert path == "/auth"
    upt = re.fullmatch(r"_upt=([0-9a-f]{8})(\d+)", query)
    assert upt, request["target"]
    expiry = int(upt.group(2))
    assert before + 300 <= expiry <= after + 300
    assert upt.group(1) + upt.group(2) == wire.upt(SIGN_SALT, "/auth", expiry)
    assert request["body"] == (
        '{"Authtoken":"tok\\u003c\\u0026\\u003e\\"1","Clienttoken":"客户端-2",'
        f'"Token":"{APP_TOKEN}"}}').encode()
    headers = request["headers"]
    assert headers["host"] == [f"{AUTH_HOST}:{AUTH_PORT}"]
    assert headers["user-agent"] == ["Kelvo Client"]
    assert headers["content-type"] == ["application/json; charset=utf-8"]
    assert headers["content-length"] == [str(len(request["body"]))]
    assert "gzip" in headers["accept-encoding"][0]
    assert "expect" not in headers and "accept" not in headers


@pytest.mark.parametrize("answer", [
    {"status": 500},
    {"gzip": True},
    {"content_type": "text/html"},
], ids=["status-500", "gzip", "any-content-type"])
def test_any_answer_whose_body_decodes_is_taken(client, account_stub, tunnel_server, answer):
    stub = account_stub([{**success(tunnel_server), **answer}])
    running = client.start("-log=stdout")
    logged_in(tunnel_server, running)
    assert len(stub.requests) == 1
    assert retries(running) == []


@pytest.mark.parametrize("bad_body, failure", [
    (b"<html>Bad Gateway</html>", "invalid character '<' looking for beginning of value"),
    (b'{"success":true,"data":{"UserId":"4242"}}', "UserId of type uint32"),
    (b'{"success":true,"data":', "unexpected end of JSON input"),
], ids=["not-json", "string-user-id", "cut-short"])
def test_an_answer_that_does_not_decode_is_retried(client, account_stub, tunnel_server,
                                                   bad_body, failure):
    stub = account_stub([{"body": bad_body}, success(tunnel_server)])
    authtoken, clienttoken = SECRET_AUTHTOKEN, SECRET_CLIENTTOKEN
    running = client.start("-log=stdout", f"-authtoken={authtoken}", f"-clienttoken={clienttoken}")
    line = running.wait_for_output(FAILED)
    assert failure in line
    logged_in(tunnel_server, running)
    assert retries(running) == [1]
    assert len(stub.requests) == 2
    for secret in (authtoken, clienttoken, APP_TOKEN):
        assert secret not in running.stdout


# ---- the TLS check -----------------------------------------------------------------------------

def openssl(*args, cwd) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture
def untrusted_cert(tmp_path):
    """A self-signed certificate for the account address: right name, unknown issuer."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
            "-out", "cert.pem", "-days", "2", "-subj", f"/CN={AUTH_HOST}",
            "-addext", f"subjectAltName=IP:{AUTH_HOST}", cwd=tmp_path)
    return tmp_path / "cert.pem", tmp_path / "key.pem"


@pytest.fixture
def wrong_name_cert(tmp_path):
    """A certificate from the trusted local CA, for another host name."""
    (tmp_path / "ext.cnf").write_text("basicConstraints=critical,CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n"
                                      "subjectAltName=DNS:wrong.example\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "req.csr",
            "-subj", "/CN=wrong.example", cwd=tmp_path)
    openssl("x509", "-req", "-in", "req.csr", "-CA", str(LOCAL_CA / "intermediate.crt"),
            "-CAkey", str(LOCAL_CA / "intermediate.key"), "-set_serial", "4242", "-days", "2",
            "-extfile", "ext.cnf", "-out", "leaf.pem", cwd=tmp_path)
    chain = tmp_path / "chain.pem"
    chain.write_bytes((tmp_path / "leaf.pem").read_bytes()
                      + (LOCAL_CA / "intermediate.crt").read_bytes())
    return chain, tmp_path / "key.pem"


@pytest.mark.parametrize("cert_fixture, failure", [
    ("untrusted_cert", "tls: failed to verify certificate: self-signed certificate"),
    ("wrong_name_cert", "tls: failed to verify certificate: IP address mismatch"),
], ids=["unknown-issuer", "wrong-name"])
def test_a_certificate_that_fails_the_check_is_retried(client, account_stub, tunnel_server,
                                                       request, cert_fixture, failure):
    cert, key = request.getfixturevalue(cert_fixture)
    stub = account_stub([success(tunnel_server)], cert=cert, key=key)
    running = client.start("-log=stdout")
    running.wait_for_output(RETRY.format(2), timeout=10)
    assert failure in running.wait_for_output(FAILED, count=2)
    assert stub.requests == []
    assert tunnel_server.admin.state()["clients"] == []


# ---- redirects ---------------------------------------------------------------------------------

@pytest.mark.parametrize("status, method", [(307, "POST"), (308, "POST"), (301, "GET"),
                                            (302, "GET"), (303, "GET")])
def test_a_redirect_is_followed_as_the_platform_client_does(client, account_stub, tunnel_server,
                                                            status, method):
    stub = account_stub([{"status": status, "body": b"", "location": "/v2/auth?_upt=moved"},
                         success(tunnel_server)])
    running = client.start("-log=stdout", f"-authtoken={ODD_AUTHTOKEN}")
    logged_in(tunnel_server, running)
    first, moved = stub.requests
    assert (moved["method"], moved["target"]) == (method, "/v2/auth?_upt=moved")
    assert moved["body"] == (first["body"] if method == "POST" else b"")
    assert retries(running) == [], running.stdout


def test_a_redirect_away_from_https_is_refused_and_retried(client, account_stub, tunnel_server):
    stub = account_stub([{"status": 307, "body": b"", "location": "http://127.0.0.1:1/auth"}])
    running = client.start("-log=stdout")
    line = running.wait_for_output(FAILED)
    assert line.endswith(f'{FAILED}Post "https://{AUTH_HOST}:{AUTH_PORT}/auth": 307 redirect to '
                         '"http://127.0.0.1:1/auth" refused: the login goes over https only\n'), line
    running.wait_for_output(RETRY.format(1))
    assert len(stub.requests) == 1


# ---- time-outs ---------------------------------------------------------------------------------

AWAITING_HEADERS = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"


@pytest.mark.parametrize("stall, limit, failure", [
    ("handshake", 10.0, "net/http: TLS handshake timeout"),  # the TLS handshake's own limit
    ("after-handshake", 30.0, AWAITING_HEADERS),  # the whole exchange, from here on
    ("answer", 30.0, AWAITING_HEADERS),
], ids=["before-handshake", "after-handshake", "before-answer"])
def test_a_silent_service_is_given_up_after_the_time_limit(client, account_stub, tunnel_server,
                                                           stall, limit, failure):
    account_stub([success(tunnel_server)], stall=stall)
    started = time.monotonic()
    running = client.start("-log=stdout")
    given_up = seen_at(running, RETRY.format(1), timeout=limit + 10)
    assert limit - 0.5 <= given_up - started <= limit + 3, given_up - started
    assert failure in running.wait_for_output(FAILED)


# ---- proxies -----------------------------------------------------------------------------------

class TlsFront(ThreadedTcpServer):
    """An https proxy: TLS with the local CA's server certificate in front of a ConnectProxy."""

    def __init__(self, proxy: ConnectProxy):
        self._proxy = proxy
        self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ctx.load_cert_chain(str(LOCAL_CA / "server-chain.crt"), str(LOCAL_CA / "server.key"))
        self.accepted = 0
        super().__init__()

    def handle(self, conn: socket.socket) -> None:
        with self._lock:
            self.accepted += 1
        tls = self._track(self._ctx.wrap_socket(conn, server_side=True))  # closes itself on failure
        self._relay_to(tls, ("127.0.0.1", self._proxy.port))


@pytest.fixture
def proxy():
    with ConnectProxy(user="alice", password=PROXY_PASSWORD) as p:
        yield p


@pytest.fixture
def https_proxy(proxy):
    front = TlsFront(proxy)
    yield front
    front.close()


@pytest.mark.parametrize("where", ["config", "environment", "https-proxy"])
def test_the_login_goes_through_a_proxy_with_basic_credentials(
        client, account_stub, tunnel_server, proxy, request, where):
    stub = account_stub([success(tunnel_server)])
    if where == "environment":
        client.write_config("[default]\n")  # the environment is read only beside a config.ini
        running = client.start("-log=stdout",
                               env={"http_proxy": f"http://{PROXY_USERINFO}@{proxy.addr}"})
    elif where == "config":
        client.write_config(f"[default]\nhttp_proxy = http://{PROXY_USERINFO}@{proxy.addr}\n")
        running = client.start("-log=stdout")
    else:
        front = request.getfixturevalue("https_proxy")
        client.write_config(f"[default]\nhttp_proxy = https://{PROXY_USERINFO}@{front.addr}\n")
        running = client.start("-log=stdout")
    if where == "https-proxy":
        # The tunnel server is reached through the proxy too, but that connection trusts the
        # host's roots only, which lack the local CA: its attempt at the proxy is the sign.
        went_on(running, lambda: front.accepted >= 2, "a second connection to the proxy")
    else:
        logged_in(tunnel_server, running)

    assert len(stub.requests) == 1
    scheme, addr = ("https", front.addr) if where == "https-proxy" else ("http", proxy.addr)
    assert (f"[INFO] Proxy for the login and the tunnel server: {scheme}://{addr} "
            "(with credentials)\n") in running.stdout
    first = proxy.tunnels[0]
    assert first.target == f"{AUTH_HOST}:{AUTH_PORT}"
    assert first.authorization == basic_credentials("alice", PROXY_PASSWORD)
    assert "s3cret" not in running.stdout


def test_without_a_config_ini_the_environments_proxy_is_not_used_and_the_log_says_so(
        client, account_stub, tunnel_server, proxy):
    stub = account_stub([success(tunnel_server)])
    running = client.start("-log=stdout", env={"http_proxy": f"http://{proxy.addr}"})
    logged_in(tunnel_server, running)
    assert (f"[INFO] No proxy for the login and the tunnel server: the environment variable "
            f"http_proxy is read only when {client.dir}/config.ini exists and is readable\n"
            ) in running.stdout
    assert len(stub.requests) == 1 and proxy.tunnels == []


def test_a_proxy_that_refuses_the_credentials_is_retried(client, account_stub, tunnel_server,
                                                         proxy):
    stub = account_stub([success(tunnel_server)])
    client.write_config(f"[default]\nhttp_proxy = http://alice:wrong-secret@{proxy.addr}\n")
    running = client.start("-log=stdout")
    line = running.wait_for_output(FAILED)
    running.wait_for_output(RETRY.format(2))
    assert "407" in line
    assert stub.requests == []
    assert "wrong-secret" not in running.stdout


def test_a_proxy_that_answers_connect_slowly_is_waited_for_within_the_connect_limit(
        client, account_stub, tunnel_server):
    # Reaching the account service through the proxy, its answer to CONNECT included, may take
    # 10 s: a proxy that answers after 3 s is used, one that takes 20 s is given up after 10.
    stub = account_stub([success(tunnel_server)])
    with ConnectProxy(answer_delay=3.0) as slow:
        client.write_config(f"[default]\nhttp_proxy = http://{slow.addr}\n")
        running = client.start("-log=stdout")
        logged_in(tunnel_server, running, timeout=30)
        assert retries(running) == [], running.stdout
        assert len(stub.requests) == 1
    running.stop()

    with ConnectProxy(answer_delay=20.0) as stalled:
        client.write_config(f"[default]\nhttp_proxy = http://{stalled.addr}\n")
        started = time.monotonic()
        running = client.start("-log=stdout")
        given_up = seen_at(running, RETRY.format(1), timeout=20)
        assert 10.0 - 0.5 <= given_up - started <= 10.0 + 3, given_up - started
        line = running.wait_for_output(FAILED)
        assert f"proxyconnect tcp: {stalled.addr}: i/o timeout" in line
    assert len(stub.requests) == 1

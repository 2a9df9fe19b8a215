"""The devserver checked on the wire by an independent client: the account API, the control and
proxy connections, the public side, and every fault a test can switch on."""
import concurrent.futures
import json
import os
import socket
import ssl
import time

import pytest

import wire
from devserver import (ACCOUNTS, MAIN_TOKEN, MAIN_TUNNELS, MULTI_TOKEN, MULTI_TUNNELS,
                       SIGN_SALT, TRIAL_TUNNELS)

N_MAIN = len(MAIN_TUNNELS)


def wait_idle(server, session, n):
    def idle():
        c = server.admin.client(session.client_id)
        return c is not None and c["proxies_idle"] == n
    wire.wait_for(idle, f"{n} idle proxy connections of {session.client_id}")


def ready_session(server, n_tunnels=N_MAIN, **auth_fields):
    """A session past its NewTunnel messages and first ReqProxy, with one proxy connection idle."""
    s = server.session(**auth_fields)
    s.collect(n_tunnels, req_proxies=1)
    proxy = s.open_proxy()
    wait_idle(server, s, 1)
    return s, proxy


def read_http_head(sock) -> bytes:
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        assert chunk, f"connection ended inside the request head: {head!r}"
        head += chunk
    return head


def first_undecodable(conn: wire.FrameConn, limit=50) -> bytes:
    """Reads frames until one whose body is not JSON; every frame before it must be an envelope."""
    for _ in range(limit):
        body = conn.read_frame()
        try:
            envelope = json.loads(body)
        except ValueError:
            return body
        assert envelope["Type"] in ("NewTunnel", "ReqProxy"), envelope
    raise AssertionError(f"no undecodable frame among {limit}")


# ---- account API ---------------------------------------------------------------------------

TUNNEL_CONFIG_TYPES = {"Subdomain": str, "Hostname": str, "Protocols": dict, "HttpAuth": str,
                       "RemotePort": int, "TunnelId": int, "Https": bool}


def test_login_answers_the_account_with_types_the_client_decodes(devserver):
    status, answer = devserver.login(authtoken=MAIN_TOKEN)
    assert status == 200
    assert (answer["success"], answer["errorCode"], answer["msg"]) == (True, 0, "")
    data = answer["data"]
    assert data["ServerAddr"] == devserver.tunnel
    assert data["InspectAddr"] == "127.0.0.1:4040"
    assert ((data["UserId"], data["UserLevel"], data["UserExpire"], data["ServerType"],
             data["Version"]) == (42, 3, 1893456000, "e2e", "2.3.2"))
    tunnels = data["Tunnels"]
    # tls tunnels are announced on the control connection only: the client refuses them here.
    assert set(tunnels) == {t["name"] for t in MAIN_TUNNELS if t["protocol"] != "tls"}
    for configured in MAIN_TUNNELS:
        if configured["protocol"] == "tls":
            continue
        got = tunnels[configured["name"]]
        for key, kind in TUNNEL_CONFIG_TYPES.items():
            assert type(got[key]) is kind, (configured["name"], key, got)
        assert got["Protocols"] == {configured["protocol"]: configured["local"]}
        assert got["Subdomain"] == configured["subdomain"]
        assert 0 <= got["RemotePort"] < 1 << 16 and 0 <= got["TunnelId"] < 1 << 32


def test_login_announces_the_configured_addresses(start_devserver):
    server = start_devserver(ACCOUNTS, server_addr="tunnel.example:4443",
                             inspect_addr="disabled", version="9.1.0")
    data = server.login()[1]["data"]
    assert (data["ServerAddr"], data["InspectAddr"], data["Version"]) == (
        "tunnel.example:4443", "disabled", "9.1.0")


@pytest.mark.parametrize("tokens,tunnels", [
    ({"authtoken": MAIN_TOKEN}, MAIN_TUNNELS),
    ({"clienttoken": MULTI_TOKEN}, MULTI_TUNNELS),
    ({"authtoken": MAIN_TOKEN, "clienttoken": MULTI_TOKEN}, MAIN_TUNNELS),
    ({}, TRIAL_TUNNELS),
], ids=["authtoken", "clienttoken", "authtoken-wins", "trial"])
def test_login_finds_the_account_by_its_tokens(devserver, tokens, tunnels):
    answer = devserver.login(**tokens)[1]
    assert answer["success"] is True, answer
    assert set(answer["data"]["Tunnels"]) == {t["name"] for t in tunnels if t["protocol"] != "tls"}


def tampered(path: str) -> str:
    sig_at = path.index("=") + 1
    flipped = "0" if path[sig_at] != "0" else "1"
    return path[:sig_at] + flipped + path[sig_at + 1:]


REFUSALS = [
    # name, request fields (built at call time), errorCode
    ("unknown token", lambda: {"authtoken": "nobody"}, 1),
    ("unknown clienttoken", lambda: {"clienttoken": "nobody"}, 1),
    ("bad application token", lambda: {"app_token": "x" * 24}, 2),
    ("tampered signature", lambda: {"path": tampered(wire.signed_path(SIGN_SALT, "/auth"))}, 3),
    ("expired signature",
     lambda: {"path": "/auth?_upt=" + wire.upt(SIGN_SALT, "/auth", int(time.time()) - 5)}, 3),
    ("signature of another path", lambda: {"path": wire.signed_path(SIGN_SALT, "/other")
                                           .replace("/other", "/auth")}, 3),
    ("signed with another salt", lambda: {"path": wire.signed_path("wrong-salt-1", "/auth")}, 3),
    ("no signature", lambda: {"path": "/auth"}, 3),
    ("body not JSON", lambda: {"body": b"{not json"}, 4),
]


@pytest.mark.parametrize("name,fields,code", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_login_refusals_carry_their_codes(devserver, name, fields, code):
    status, answer = devserver.login(**fields())
    assert status == 200, name
    assert (answer["success"], answer["errorCode"]) == (False, code), (name, answer)
    assert isinstance(answer["msg"], str), name


# ---- control connection --------------------------------------------------------------------

def test_public_urls_in_the_ready_line(devserver):
    http_port, https_port = (wire.split_addr(a)[1] for a in (devserver.http, devserver.https))
    urls = devserver.urls
    assert urls["web"] == f"http://demo.localhost:{http_port}"
    assert urls["site"] == f"https://secure.localhost:{https_port}"
    for name, scheme in (("echo", "tcp"), ("dns", "udp"), ("sec", "tls")):
        assert urls[name].startswith(f"{scheme}://127.0.0.1:"), urls[name]
        assert wire.url_port(urls[name]) > 0
    assert set(urls) == {t["name"] for t in MAIN_TUNNELS + MULTI_TUNNELS + TRIAL_TUNNELS}


@pytest.mark.parametrize("fields,tunnels", [
    ({"auth_token": MAIN_TOKEN}, MAIN_TUNNELS),
    ({"client_token": MULTI_TOKEN}, MULTI_TUNNELS),
    ({}, TRIAL_TUNNELS),
], ids=["authtoken", "clienttoken", "trial"])
def test_auth_is_answered_then_a_new_tunnel_per_tunnel(devserver, fields, tunnels):
    with devserver.session(**fields) as s:
        assert s.auth_resp["Error"] == "" and s.client_id
        got = s.collect(len(tunnels), req_proxies=1)
        s.ping()
    by_url = {t["Url"]: t for t in got}
    assert len(by_url) == len(tunnels), got
    for configured in tunnels:
        t = by_url[devserver.urls[configured["name"]]]
        assert t["LocalAddr"] == configured["local"], t
        assert t["Error"] == "", t
        if configured["protocol"] == "tls":
            assert t["Protocol"] == "tls" or t["IsTls"] is True, t
        else:
            assert (t["Protocol"], t["IsTls"]) == (configured["protocol"], False), t


def test_reconnection_that_sends_the_client_id_back_keeps_it(devserver):
    with devserver.session(auth_token=MAIN_TOKEN) as first:
        client_id = first.client_id
        first.collect(N_MAIN)
        devserver.admin.drop()
        first.control.read_until_closed()
    with devserver.session(auth_token=MAIN_TOKEN, client_id=client_id) as again:
        assert (again.auth_resp["Error"], again.client_id) == ("", client_id)
        assert again.collect(N_MAIN)
    with devserver.session(auth_token=MAIN_TOKEN) as other:
        assert other.client_id not in ("", client_id)


def test_pings_are_answered_and_tunnel_already_is_accepted(devserver):
    with devserver.session(auth_token=MAIN_TOKEN) as s:
        s.collect(N_MAIN)
        s.control.send("TunnelAlready")
        for _ in range(3):
            s.ping()


@pytest.mark.parametrize("pool", [1, 3])
def test_req_proxy_keeps_the_pool_of_idle_proxies(start_devserver, pool):
    server = start_devserver(ACCOUNTS, proxy_pool=pool)
    with server.session(auth_token=MAIN_TOKEN) as s:
        s.collect(N_MAIN, req_proxies=pool)
        s.ping()
        assert s.req_proxies == pool
        proxies = [s.open_proxy() for _ in range(pool)]
        try:
            wait_idle(server, s, pool)
        finally:
            for p in proxies:
                p.close()


def test_state_shows_the_auth_as_received(devserver):
    fields = dict(auth_token=MAIN_TOKEN, client_token="ct<&>é", user_id=42, arch="mipsle",
                  mm_version="2.3")
    with devserver.session(**fields) as s:
        client = wire.wait_for(lambda: devserver.admin.client(s.client_id), "the client in /state")
        assert client["auth"] == s.auth
        assert client["proxies_idle"] == 0


# ---- public side ---------------------------------------------------------------------------

def echo_until_closed(sock) -> int:
    total = 0
    try:
        while chunk := sock.recv(1 << 16):
            sock.sendall(chunk)
            total += len(chunk)
    except (ConnectionError, ssl.SSLError):
        pass
    return total


def test_tcp_tunnel_carries_bytes_both_ways(devserver):
    url = devserver.urls["echo"]
    public_addr = ("127.0.0.1", wire.url_port(url))
    data = os.urandom(1 << 20)
    s, proxy = ready_session(devserver, auth_token=MAIN_TOKEN)
    with s, proxy, concurrent.futures.ThreadPoolExecutor(2) as pool:
        with socket.create_connection(public_addr, timeout=wire.IO_TIMEOUT) as public:
            sent = pool.submit(public.sendall, data)
            start = proxy.expect("StartProxy", skip=())
            assert (start["Url"], start["ClientAddr"]) == (url, wire.sock_addr(public))
            assert start["ConnectionProtocol"] != "udp"
            echoed = pool.submit(echo_until_closed, proxy.sock)
            back = wire.FrameConn(public).read_exact(len(data))
            sent.result(wire.IO_TIMEOUT)
            assert back == data
        # The public side closed: the proxy connection ends too.
        assert echoed.result(wire.IO_TIMEOUT) == len(data)

        # The used proxy connection is replaced; on the next one the local side speaks first and
        # closes, which ends the public connection.
        s.control.expect("ReqProxy", skip=())
        with s.open_proxy() as second:
            wait_idle(devserver, s, 1)
            with socket.create_connection(public_addr, timeout=wire.IO_TIMEOUT) as public:
                assert second.expect("StartProxy", skip=())["Url"] == url
                second.send_raw(b"220 local service ready\r\n")
                second.close()
                got = wire.FrameConn(public).read_exact(len(b"220 local service ready\r\n"))
                assert got == b"220 local service ready\r\n"
                assert public.recv(1) == b""


def answer_http(proxy: wire.FrameConn, url: str, body: bytes) -> bytes:
    """Acts as the local web service on a proxy connection; returns the request head."""
    start = proxy.expect("StartProxy", skip=())
    assert start["Url"] == url and start["ClientAddr"].startswith("127.0.0.1:"), start
    head = read_http_head(proxy.sock)
    proxy.send_raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                   % (len(body), body))
    proxy.close()
    return head


def test_http_requests_are_routed_by_host_to_their_client(devserver):
    main, main_proxy = ready_session(devserver, auth_token=MAIN_TOKEN)
    multi, multi_proxy = ready_session(devserver, len(MULTI_TUNNELS), client_token=MULTI_TOKEN)
    with main, multi, concurrent.futures.ThreadPoolExecutor(1) as pool:
        for url, proxy, body in ((devserver.urls["multi-a"], multi_proxy, b"from multi"),
                                 (devserver.urls["web"], main_proxy, b"from main")):
            host = url.removeprefix("http://")
            answer = pool.submit(wire.http_request, devserver.http, "GET", "/path?q=1", host=host)
            head = answer_http(proxy, url, body)
            assert head.startswith(b"GET /path?q=1 HTTP/1.1\r\n"), head
            assert f"\r\nhost: {host}\r\n".encode() in head.lower(), head
            assert answer.result(wire.IO_TIMEOUT) == (200, body)


def test_https_is_terminated_and_routed_by_host(devserver):
    url = devserver.urls["site"]
    host = url.removeprefix("https://")
    s, proxy = ready_session(devserver, auth_token=MAIN_TOKEN)
    with s, concurrent.futures.ThreadPoolExecutor(1) as pool:
        answer = pool.submit(wire.http_request, devserver.https, "POST", "/form", host=host,
                             body=b"a=1", ctx=devserver.ctx)
        head = answer_http(proxy, url, b"secure hello")
        assert head.startswith(b"POST /form HTTP/1.1\r\n"), head
        assert answer.result(wire.IO_TIMEOUT) == (200, b"secure hello")


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_unknown_host_gets_404(devserver, scheme):
    addr = devserver.http if scheme == "http" else devserver.https
    ctx = devserver.ctx if scheme == "https" else None
    port = wire.split_addr(addr)[1]
    status, _ = wire.http_request(addr, "GET", "/", host=f"nobody.localhost:{port}", ctx=ctx)
    assert status == 404


def test_udp_datagrams_travel_as_udp_packets_on_one_carrier(devserver):
    url = devserver.urls["dns"]
    public_addr = ("127.0.0.1", wire.url_port(url))
    public_text = f"127.0.0.1:{public_addr[1]}"
    s = devserver.session(auth_token=MAIN_TOKEN)
    with s:
        s.collect(N_MAIN, req_proxies=1)
        s.control.send("TunnelAlready")
        proxy = s.open_proxy()
        wait_idle(devserver, s, 1)
        senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        with proxy, senders[0], senders[1]:
            for sender in senders:
                sender.bind(("127.0.0.1", 0))
                sender.settimeout(wire.IO_TIMEOUT)
            exchanges = [(senders[0], b"query one", b"answer one"),
                         (senders[1], bytes(range(256)), b"answer two"),
                         (senders[0], b"", b"")]
            for i, (sender, query, reply) in enumerate(exchanges):
                sender.sendto(query, public_addr)
                if i == 0:
                    start = proxy.expect("StartProxy", skip=())
                    assert (start["Url"], start["ConnectionProtocol"]) == (url, "udp"), start
                packet = proxy.expect("UdpPacket", skip=())
                assert wire.udp_content(packet) == query
                assert (packet["src"], packet["dst"]) == (wire.sock_addr(sender), public_text)
                proxy.send("UdpPacket", wire.udp_packet(reply, "127.0.0.1:15353", packet["src"]))
                assert sender.recvfrom(2048) == (reply, public_addr)


# ---- faults --------------------------------------------------------------------------------

def test_refuse_login_fault_answers_its_code_and_text(devserver):
    devserver.admin.set_faults(refuse_login={"code": 7, "msg": "服务维护中"})
    answer = devserver.login(authtoken=MAIN_TOKEN)[1]
    assert (answer["success"], answer["errorCode"], answer["msg"]) == (False, 7, "服务维护中")
    devserver.admin.set_faults()
    assert devserver.login(authtoken=MAIN_TOKEN)[1]["success"] is True


@pytest.mark.parametrize("text", ["Server Error", "your account is suspended"])
def test_auth_error_fault_is_carried_by_auth_resp(devserver, text):
    devserver.admin.set_faults(auth_error=text)
    with devserver.session(auth_token=MAIN_TOKEN) as s:
        assert s.auth_resp["Error"] == text


def test_no_pong_fault_leaves_pings_unanswered(devserver):
    with devserver.session(auth_token=MAIN_TOKEN) as s:
        s.collect(N_MAIN, req_proxies=1)
        devserver.admin.set_faults(no_pong=True)
        s.control.send("Ping")
        # An absence can only be seen by waiting; the silence asked for is short and bounded.
        s.control.sock.settimeout(0.5)
        with pytest.raises(TimeoutError):
            s.control.expect("Pong")
        s.control.sock.settimeout(wire.IO_TIMEOUT)
        devserver.admin.set_faults()
        s.ping()  # the connection stayed open and answers again


def test_tunnel_elsewhere_fault_marks_every_new_tunnel(devserver):
    devserver.admin.set_faults(tunnel_elsewhere=True)
    with devserver.session(auth_token=MAIN_TOKEN) as s:
        errors = [t["Error"] for t in s.collect(N_MAIN)]
    assert errors == ["tunnel already running elsewhere"] * N_MAIN


def test_unknown_protocol_fault_adds_one_gopher_tunnel(devserver):
    devserver.admin.set_faults(unknown_protocol=True)
    with devserver.session(auth_token=MAIN_TOKEN) as s:
        tunnels = s.collect(N_MAIN + 1)
        s.ping()
    assert [t["Protocol"] for t in tunnels].count("gopher") == 1
    real = {t["Url"] for t in tunnels if t["Protocol"] != "gopher"}
    assert real == {devserver.urls[t["name"]] for t in MAIN_TUNNELS}


def test_malformed_frame_fault_reaches_open_and_new_connections(devserver):
    with devserver.session(auth_token=MAIN_TOKEN) as open_before:
        open_before.collect(N_MAIN, req_proxies=1)
        devserver.admin.set_faults(malformed_frame=True)
        first_undecodable(open_before.control)
    with devserver.session(auth_token=MAIN_TOKEN) as new:
        assert new.auth_resp["Error"] == ""
        first_undecodable(new.control)


def test_oversized_frame_fault_reaches_open_and_new_connections(devserver):
    def oversized_length(conn):
        with pytest.raises(wire.OversizedFrame) as bad:
            for _ in range(50):
                m = conn.read()
                assert m.type in ("NewTunnel", "ReqProxy"), m
        return bad.value.length

    with devserver.session(auth_token=MAIN_TOKEN) as open_before:
        open_before.collect(N_MAIN, req_proxies=1)
        devserver.admin.set_faults(oversized_frame=True)
        assert oversized_length(open_before.control) == 1 << 40
    with devserver.session(auth_token=MAIN_TOKEN) as new:
        assert new.auth_resp["Error"] == ""
        assert oversized_length(new.control) == 1 << 40


def proxy_ends_unstarted(session) -> bool:
    try:
        proxy = session.open_proxy()
    except (ConnectionError, ssl.SSLError):
        return True  # closed before or during the handshake
    with proxy:
        return wire.ended_without_message(proxy)


def test_close_before_start_fault_closes_registered_proxies(devserver):
    with devserver.session(auth_token=MAIN_TOKEN) as s:
        s.collect(N_MAIN, req_proxies=1)
        devserver.admin.set_faults(close_before_start=True)
        # A waiting public user, so that a server closing only when it would start also shows.
        public_addr = ("127.0.0.1", wire.url_port(devserver.urls["echo"]))
        with socket.create_connection(public_addr, timeout=wire.IO_TIMEOUT):
            assert proxy_ends_unstarted(s)
        s.ping()


def test_refuse_proxy_fault_closes_proxies_at_once(devserver):
    with devserver.session(auth_token=MAIN_TOKEN) as s:
        s.collect(N_MAIN, req_proxies=1)
        devserver.admin.set_faults(refuse_proxy=True)
        assert proxy_ends_unstarted(s)
        s.ping()


def test_faults_replace_each_other_and_show_in_state(devserver):
    devserver.admin.set_faults(no_pong=True, auth_error="x")
    faults = devserver.admin.state()["faults"]
    assert (faults.get("no_pong"), faults.get("auth_error")) == (True, "x")
    devserver.admin.set_faults(tunnel_elsewhere=True)
    faults = devserver.admin.state()["faults"]
    assert faults.get("tunnel_elsewhere") is True
    assert not faults.get("no_pong") and not faults.get("auth_error")
    with devserver.session(auth_token=MAIN_TOKEN) as s:
        assert s.auth_resp["Error"] == ""
        s.collect(N_MAIN)
        s.ping()


def test_drop_closes_every_control_connection(devserver):
    with (devserver.session(auth_token=MAIN_TOKEN) as a,
          devserver.session(client_token=MULTI_TOKEN) as b):
        a.collect(N_MAIN)
        b.collect(len(MULTI_TUNNELS))
        devserver.admin.drop()
        for s in (a, b):
            rest = s.control.read_until_closed()
            assert {m.type for m in rest} <= {"NewTunnel", "ReqProxy"}, rest


def test_sigterm_ends_the_devserver_with_status_0(devserver):
    s, proxy = ready_session(devserver, auth_token=MAIN_TOKEN)
    with s, proxy:
        assert devserver.stop() == 0

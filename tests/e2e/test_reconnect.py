"""The real client's control connection against the real devserver: reconnects with their waits
and the client id sent back, the answers and frames a server may send that end a connection or
the program, and the heartbeat that drops a server which stopped answering pings."""
import datetime
import http.client
import re
import socket
import time
import types

import pytest

import wire
from devserver import account, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import DeadPort

TOKEN = "e2e-reconnect-token"
# The inspector's address is fixed; these runs have no use for it.
NO_INSPECTOR = "disabled"
POOL = 1
ELSEWHERE = "错误:已有相同隧道正在运行,请检查是否在其他地方有运行kelvo"
SERVER_ERROR = "Server Error"
RECOVERING = "[EROR] control recovering from failure "
AUTHENTICATED = "[INFO] [client] Authenticated with server, client id: "


@pytest.fixture
def start(client, client_facing_devserver, echo):
    """start(faults=None, **devserver overrides) -> (devserver, running client): the client of an
    account with one TCP tunnel to an echo service, started once the faults are set."""
    def run(faults: dict | None = None, **overrides):
        dev = client_facing_devserver([account([tunnel("echo", "tcp", echo.addr)],
                                               authtoken=TOKEN)],
                                      proxy_pool=POOL, inspect_addr=NO_INSPECTOR, **overrides)
        if faults:
            dev.admin.set_faults(**faults)
        running = client.start("-log=stdout", "-log-level=DEBUG", f"-authtoken={TOKEN}")
        return dev, running
    return run


def established(dev, running, times: int = 1) -> None:
    """Waits until the echo tunnel has been established `times` times and the server holds an
    idle proxy connection again."""
    running.wait_for_output(f"[INFO] [client] Tunnel established at {dev.urls['echo']}\n",
                            count=times)
    dev.wait_idle_proxies(POOL)


@pytest.fixture
def online(start):
    dev, running = start()
    established(dev, running)
    return types.SimpleNamespace(dev=dev, client=running)



def client_ids(running) -> list[str]:
    return re.findall(re.escape(AUTHENTICATED) + r"(\S*)\n", running.stdout)


def seen_at(running, text: str, count: int = 1, timeout: float = 20.0) -> float:
    """The monotonic time at which `text` was seen written `count` times (polled, so a little
    after it was written)."""
    running.wait_for_output(text, timeout=timeout, count=count)
    return time.monotonic()


# ---- reconnects ---------------------------------------------------------------------------

def test_dropped_connection_is_made_again_after_1_second_with_the_same_client_id(online):
    dev, running = online.dev, online.client
    (first,) = dev.admin.state()["clients"]
    assert first["auth"]["ClientId"] == ""
    client_id = first["client_id"]
    assert client_ids(running) == [client_id]

    dev.admin.drop()
    running.wait_for_output(RECOVERING)
    established(dev, running, times=2)
    assert wire.reconnect_waits(running) == [1]
    assert client_ids(running) == [client_id, client_id]
    (again,) = dev.admin.state()["clients"]
    assert again["client_id"] == client_id
    assert again["auth"] == {**first["auth"], "ClientId": client_id}
    wire.echoes(dev)


def test_waits_double_while_server_errors_and_fall_back_to_1_after_a_tunnel(online):
    dev, running = online.dev, online.client
    dev.admin.set_faults(auth_error=SERVER_ERROR)
    dev.admin.drop()
    # A passing error of the server: logged, and the client tries again after a longer wait.
    running.wait_for_output(RECOVERING + "服务器错误\n", count=2)
    running.wait_for_output("Waiting 4 seconds before reconnecting")
    dev.admin.set_faults()
    established(dev, running, times=2)
    dev.admin.drop()
    established(dev, running, times=3)
    assert wire.reconnect_waits(running) == [1, 2, 4, 1]
    assert running.stdout.count(RECOVERING + "服务器错误\n") == 2
    assert len(set(client_ids(running))) == 1
    wire.echoes(dev)


def test_waits_grow_1_2_4_while_the_tunnel_server_is_unreachable(start):
    with DeadPort() as dead:
        dev, running = start(server_addr=dead.addr)
        at = [seen_at(running, f"Waiting {n} seconds before reconnecting") for n in (1, 2, 4)]
        assert wire.reconnect_waits(running)[:3] == [1, 2, 4]
        # Lower bounds only: each attempt comes after the wait announced before it.
        assert at[1] - at[0] > 0.8 and at[2] - at[1] > 1.6, at
        assert running.stdout.count(RECOVERING) >= 3
        assert AUTHENTICATED not in running.stdout
        assert running.proc.poll() is None


# ---- what the server answers --------------------------------------------------------------

@pytest.mark.parametrize("text", ["your account is suspended", "Server Error ", "server error"],
                         ids=["refusal", "trailing-blank", "lower-case"])
def test_auth_refusal_ends_the_client_with_its_text(start, text):
    _, running = start(faults={"auth_error": text})
    assert running.wait() == 1
    assert running.stdout.endswith(f"\n失败: {text}\n"), running.stdout
    # A refusal is no failure of the connection: nothing to recover from, and nothing to try
    # again (another Auth would only send the tokens once more to a server that refused them).
    assert RECOVERING not in running.stdout
    assert "before reconnecting" not in running.stdout
    assert len(re.findall(r"\[ctl:[0-9a-f]+\] New connection to:", running.stdout)) == 1


def test_tunnel_running_elsewhere_is_reported_and_not_established(start):
    dev, running = start(faults={"tunnel_elsewhere": True})
    running.wait_for_output(f"[EROR] [client] {ELSEWHERE}\n")
    # The server's own text is for the debug log of messages read, not for the user.
    assert not [line for line in running.lines() if "tunnel already running elsewhere" in line
                and "[DEBG]" not in line]
    assert "Tunnel established at" not in running.stdout
    # The server still hands over a public user; the client has no such tunnel and closes.
    dev.wait_idle_proxies(POOL)
    url = dev.urls["echo"]
    with socket.create_connection(("127.0.0.1", wire.url_port(url)),
                                  timeout=wire.IO_TIMEOUT) as public:
        assert public.recv(1) == b""
    running.wait_for_output(f"Couldn't find tunnel for proxy: {url}\n")
    assert running.proc.poll() is None


@pytest.mark.parametrize("fault", ["malformed_frame", "oversized_frame"])
def test_undecodable_frame_ends_the_connection_and_the_client_reconnects(online, fault):
    dev, running = online.dev, online.client
    dev.admin.set_faults(**{fault: True})
    running.wait_for_output(RECOVERING)
    dev.admin.set_faults()
    established(dev, running, times=2)
    assert wire.reconnect_waits(running) == [1]
    wire.echoes(dev)


def inspector_get(inspector: str, path: str) -> tuple[int, str]:
    conn = http.client.HTTPConnection(*wire.split_addr(inspector), timeout=wire.IO_TIMEOUT)
    try:
        conn.request("GET", path)
        answer = conn.getresponse()
        return answer.status, answer.read().decode()
    finally:
        conn.close()


def online_gauge(inspector: str) -> str:
    _, text = inspector_get(inspector, "/metrics")
    (line,) = [line for line in text.splitlines() if line.startswith("kelvo_online ")]
    return line.split()[1]


def test_readiness_and_the_online_gauge_follow_a_dropped_control_connection_at_once(
        client, client_facing_devserver, echo):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        inspector = f"127.0.0.1:{s.getsockname()[1]}"
    dev = client_facing_devserver([account([tunnel("echo", "tcp", echo.addr)], authtoken=TOKEN)],
                                  proxy_pool=POOL, inspect_addr=inspector)
    running = client.start("-log=stdout", f"-authtoken={TOKEN}")
    established(dev, running)
    running.wait_for_output(f"[view] [web] Serving web interface on {inspector}")
    assert inspector_get(inspector, "/ready") == (200, "Online\n")
    assert online_gauge(inspector) == "1"

    dev.admin.drop()
    dropped = time.monotonic()
    wire.wait_for(lambda: inspector_get(inspector, "/ready") == (503, "Reconnecting\n"),
                  "/ready to answer 503 Reconnecting")
    # The next attempt comes 1 s after the failure; the answer must not wait for it.
    assert time.monotonic() - dropped < 0.9
    assert online_gauge(inspector) == "0"
    assert client_ids(running)[1:] == [], "already reconnected: the test proves nothing"
    established(dev, running, times=2)
    assert inspector_get(inspector, "/ready") == (200, "Online\n")


def test_tunnel_of_unknown_protocol_is_refused_and_the_others_work(start):
    dev, running = start(faults={"unknown_protocol": True})
    established(dev, running)
    gopher = "gopher://127.0.0.1:70"
    wire.wait_for(lambda: any("[EROR]" in line and gopher in line for line in running.lines()),
                  "an error line refusing the gopher tunnel")
    assert f"Tunnel established at {gopher}" not in running.stdout
    wire.echoes(dev)
    assert running.proc.poll() is None and RECOVERING not in running.stdout


# ---- heartbeat ----------------------------------------------------------------------------

LONG_TIME = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(?:\.(\d{1,9}))? [+-]\d{4} \S+")


def long_time(text: str) -> float:
    """Seconds since the epoch of a time in the long local form, e.g.
    2026-12-21 02:23:01.5 +0000 UTC (the offset is the same for both times compared)."""
    match = LONG_TIME.fullmatch(text)
    assert match, text
    whole = datetime.datetime.strptime(match[1], "%Y-%m-%d %H:%M:%S")
    return whole.timestamp() + float("0." + (match[2] or "0"))


def test_server_that_stops_answering_pings_is_dropped_and_reconnected(start):
    dev, running = start()
    authenticated = seen_at(running, AUTHENTICATED)
    established(dev, running)
    dev.admin.set_faults(no_pong=True)
    stale = seen_at(running, "[INFO] [client] Connection stale, haven't gotten PongMsg in 15 "
                    "seconds\n", timeout=60)
    # The first ping goes out 20 s after the authentication, and its pong is overdue 15 s later.
    assert 34 < stale - authenticated < 40, stale - authenticated
    line = running.wait_for_output("[INFO] [client] Last ping: ")
    ping, pong = re.fullmatch(r".*Last ping: (.*), Last pong: (.*)\n", line).groups()
    assert 19 < long_time(ping) - long_time(pong) < 21, line
    running.wait_for_output(RECOVERING)
    dev.admin.set_faults()
    established(dev, running, times=2)
    assert wire.reconnect_waits(running) == [1]

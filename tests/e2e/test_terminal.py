"""The real client's status screen and request list in a real terminal (a tmux pane), against the
real devserver: the rows and colours of every line, the status as the control connection comes,
goes and comes back, the connection figures and the latest HTTP requests after traffic, a
resize, and the ways out (Ctrl+C and the signals), after which the terminal is as it was."""
import hashlib
import http.server
import os
import re
import signal
import socket
import subprocess
import threading
import time
import types
import unicodedata
import urllib.parse

import pytest

import wire
from devserver import account, build_setting, tunnel
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from local_services import ThreadedHttpServer, ThreadedTcpServer

TOKEN = "e2e-terminal-token"
WIDTH, HEIGHT = 100, 40
WEB_SITE = build_setting("KELVO_WEB_SITE")
SCREEN_TIMEOUT = 20.0
LIST_ROW = 19  # the request list's title: one below the screen's height before its first draw

# SGR colour numbers as the pane reports them.
CYAN, GREEN, RED, WHITE, YELLOW = 36, 32, 31, 37, 33


# ---- the pane -------------------------------------------------------------------------------

class Pane:
    """One tmux server of its own (socket kelvo-<test>) whose single pane runs the client under
    a small shell script: the script saves `stty -a` before and after the client, the client's
    exit status, its standard output and its pid, and then keeps the pane open."""

    def __init__(self, name: str, directory):
        self.socket = f"kelvo-{name}"
        self.dir = directory
        self.pid_file = directory / "pid"
        self.status_file = directory / "status"
        self.stdout_file = directory / "stdout"
        self.before_file = directory / "stty-before"
        self.after_file = directory / "stty-after"
        self.log_file = directory / "kelvo.log"
        self.pid = None

    # The pane's programs get the environment of the tmux server, made by the first command:
    # no proxy for the client (it would use one), and no outer tmux session to nest in.
    ENV = {k: v for k, v in os.environ.items()
           if k.lower() != "http_proxy" and not k.startswith("TMUX")}

    def tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=True,
                              capture_output=True, text=True, timeout=10, env=self.ENV).stdout

    def start(self, client_path, *client_args: str) -> None:
        script = self.dir / "run.sh"
        script.write_text(
            "stty -a > stty-before\n"
            # In the foreground, so the client starts with the signal dispositions of a
            # command typed at a prompt; the inner shell becomes the client and leaves its pid.
            """sh -c 'echo $$ > pid; exec "$@"' sh "$@" > stdout 2> stderr\n"""
            "echo $? > status\n"
            "stty -a > stty-after\n"
            "exec sleep 3600\n", encoding="utf-8")
        command = " ".join(["cd", str(self.dir), "&&", "exec", "sh", str(script),
                            str(client_path), f"-log={self.log_file}", "-log-level=DEBUG",
                            *client_args])
        self.tmux("new-session", "-d", "-s", "main", "-x", str(WIDTH), "-y", str(HEIGHT),
                  command)
        wire.wait_for(lambda: self.pid_file.exists() and self.pid_file.read_text().strip(),
                      "the client's pid")
        self.pid = int(self.pid_file.read_text())

    def rows(self) -> list[str]:
        return [row.rstrip() for row in self.tmux("capture-pane", "-p", "-t", "main")
                .split("\n")[:HEIGHT]]

    def styled_rows(self) -> list[list[tuple[str, int | None, bool]]]:
        """Each row as its cells: (character, SGR foreground or None, bold). The pane writes an
        attribute only where it changes, so one row's attributes carry over into the next."""
        state = {"fg": None, "bold": False}
        return [parse_sgr(row, state) for row in
                self.tmux("capture-pane", "-p", "-e", "-t", "main").split("\n")[:HEIGHT]]

    def wait_rows(self, condition, what: str, timeout: float = SCREEN_TIMEOUT) -> list[str]:
        """Polls the screen until `condition(rows)` holds; returns those rows."""
        seen = []

        def holds():
            seen[:] = self.rows()
            return condition(seen)
        try:
            wire.wait_for(holds, what, timeout)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}; the screen:\n" +
                                 "\n".join(seen) + f"\nlog:\n{self.log()}") from None
        return list(seen)

    def display(self, fmt: str) -> str:
        return self.tmux("display-message", "-p", "-t", "main", fmt).strip()

    def log(self) -> str:
        return self.log_file.read_text(errors="replace") if self.log_file.exists() else ""

    def exit_status(self, timeout: float = SCREEN_TIMEOUT) -> int:
        wire.wait_for(lambda: self.after_file.exists() and self.after_file.read_text(),
                      "the client to end", timeout)
        return int(self.status_file.read_text())

    def alive(self) -> bool:
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            return False
        return True

    def close(self) -> None:
        try:
            socket_path = self.display("#{socket_path}")
            self.tmux("kill-server")
        except subprocess.CalledProcessError:
            socket_path = None
        if socket_path and os.path.exists(socket_path):
            os.unlink(socket_path)
        if self.pid is not None:
            deadline = time.monotonic() + 10
            while self.alive() and time.monotonic() < deadline:
                time.sleep(0.05)
            if self.alive():
                os.kill(self.pid, signal.SIGKILL)


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def parse_sgr(line: str, state: dict) -> list[tuple[str, int | None, bool]]:
    cells, at = [], 0
    for match in SGR.finditer(line):
        cells += [(ch, state["fg"], state["bold"]) for ch in line[at:match.start()]]
        at = match.end()
        params = [int(p) if p else 0 for p in match.group(1).split(";")]
        i = 0
        while i < len(params):
            p = params[i]
            if p == 0:
                state.update(fg=None, bold=False)
            elif p == 1:
                state["bold"] = True
            elif p == 22:
                state["bold"] = False
            elif 30 <= p <= 37:
                state["fg"] = p
            elif p == 39:
                state["fg"] = None
            elif p in (38, 48):  # extended colours: skip their arguments
                i += 2 if params[i + 1:i + 2] == [5] else 4
            i += 1
    cells += [(ch, state["fg"], state["bold"]) for ch in line[at:]]
    return cells


def text_at(styled_row, column: int, text: str) -> list[tuple[str, int | None, bool]]:
    cells = styled_row[column:column + len(text)]
    assert "".join(c for c, _, _ in cells) == text, (column, text, styled_row)
    return cells


def coloured(styled_row, column: int, text: str, fg: int, bold: bool = False) -> bool:
    return all(c[1] == fg and c[2] == bold for c in text_at(styled_row, column, text)
               if c[0] != " ")


def placed(*prints: tuple[int, str]) -> str:
    """A row as the screen prints it: each text from its column, every character at its byte
    offset, so a character of n bytes leaves n - 1 blank cells after it (a wide one covers the
    first of them)."""
    row: dict[int, str] = {}
    for column, text in prints:
        offset = 0
        for ch in text:
            row[column + offset] = ch
            if unicodedata.east_asian_width(ch) in ("W", "F"):
                row[column + offset + 1] = ""
            offset += len(ch.encode())
    return "".join(row.get(i, " ") for i in range(max(row) + 1)).rstrip() if row else ""


def pad(label: str, value: str) -> str:
    return f"{label:<24}{value}"


def screen(status: str, tunnels: list[tuple[str, str]], web: str, connections: str = "0",
           avg: str = "0.00ms", version: str = "2.3.2", width: int = WIDTH) -> list[str]:
    """The rows of the status screen, cut at `width` as the terminal cuts them."""
    n = len(tunnels)
    rows = [""] * (12 + n)
    rows[0] = placed((0, pad("Powered By KELVO", "Please visit " + WEB_SITE)),
                     (WIDTH - 16, "(Ctrl+C to Quit)"))
    rows[2] = pad("Tunnel Status", status)
    rows[4] = pad("Version", version)
    for i, (url, local) in enumerate(tunnels):
        rows[6 + i] = pad("Forwarding", f"{url} -> {local}")
    rows[7 + n] = pad("Web Interface", web)
    rows[9 + n] = pad("Total Connections", connections)
    rows[11 + n] = pad("Avg Conn Time", avg)
    return [row[:width].rstrip() for row in rows]


# ---- local services and the road to the tunnel server ----------------------------------------

class StatusService:
    """HTTP on 127.0.0.1 that answers GET /<anything>?status=N with status N; a request for a
    path that starts with /hold waits until `release` is set."""

    def __init__(self):
        self.release = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path.startswith("/hold"):
                    service.release.wait(SCREEN_TIMEOUT)
                status = int(urllib.parse.parse_qs(url.query).get("status", ["200"])[0])
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

        self._http = ThreadedHttpServer(Handler)
        self.addr = self._http.addr

    def close(self):
        self.release.set()
        self._http.close()


class Gate(ThreadedTcpServer):
    """A TCP relay to the tunnel server that holds every new connection while it is shut, so the
    client stays connecting (or reconnecting) for as long as a test needs to look."""

    def __init__(self, target: str):
        self.target = wire.split_addr(target)
        self._open = threading.Event()
        super().__init__()

    def open(self) -> None:
        self._open.set()

    def shut(self) -> None:
        self._open.clear()

    def handle(self, conn: socket.socket) -> None:
        while not self._open.wait(0.05):
            if self._stop.is_set():
                return
        self._relay_to(conn, self.target)


# ---- fixtures -------------------------------------------------------------------------------

@pytest.fixture
def pane(request, tmp_path):
    # Socket paths are short: a readable start and a digest of the whole name.
    name = request.node.name
    digest = hashlib.sha1(name.encode()).hexdigest()[:8]
    p = Pane(re.sub(r"[^A-Za-z0-9]+", "-", name)[:40] + "-" + digest, tmp_path)
    yield p
    p.close()


@pytest.fixture
def web():
    service = StatusService()
    yield service
    service.close()


@pytest.fixture
def run(client, client_facing_devserver, pane, web, echo):
    """run(gate=False, **devserver overrides) -> the client in the pane, for an account with
    three tunnels (HTTP to `web`, two TCP to `echo`); with gate=True its connections to the
    tunnel server pass through a Gate, shut at first."""
    gates = []

    def start(gate: bool = False, **overrides):
        overrides.setdefault("inspect_addr", "disabled")
        tunnels = [tunnel("web", "http", web.addr, subdomain="web"),
                   tunnel("echo-a", "tcp", echo.addr), tunnel("echo-b", "tcp", echo.addr)]
        door = None
        if gate:
            # The account API hands out the gate's address as the tunnel server's.
            tunnel_port = free_port()
            door = Gate(f"127.0.0.1:{tunnel_port}")
            gates.append(door)
            overrides.update(server_addr=door.addr, tunnel_listen=f"127.0.0.1:{tunnel_port}")
        dev = client_facing_devserver([account(tunnels, authtoken=TOKEN)], proxy_pool=1,
                                      **overrides)
        pane.start(client.path, f"-authtoken={TOKEN}")
        urls = sorted(dev.urls.values())
        locals_ = {dev.urls["web"]: web.addr, dev.urls["echo-a"]: echo.addr,
                   dev.urls["echo-b"]: echo.addr}
        return types.SimpleNamespace(dev=dev, gate=door,
                                     tunnels=[(url, locals_[url]) for url in urls])

    yield start
    for door in gates:
        door.close()


def online(pane, session) -> list[str]:
    return pane.wait_rows(lambda rows: rows[:15] == screen("Online", session.tunnels, "Disabled"),
                          "the screen of the three tunnels online")


# ---- tests ----------------------------------------------------------------------------------

def test_status_goes_from_connecting_to_online_to_reconnecting_with_its_rows(pane, run):
    session = run(gate=True)
    rows = pane.wait_rows(lambda rows: "Connecting..." in rows[2], "Connecting...")
    assert rows[:12] == screen("Connecting...", [], "Disabled")
    assert rows[12:] == [""] * (HEIGHT - 12), "nothing else is drawn before any request"
    styled = pane.styled_rows()
    assert coloured(styled[0], 0, "Powered By KELVO", CYAN, bold=True)
    assert coloured(styled[0], 24, "Please visit " + WEB_SITE, CYAN, bold=True)
    assert coloured(styled[0], WIDTH - 16, "(Ctrl+C to Quit)", WHITE)
    assert coloured(styled[2], 24, "Connecting...", CYAN)
    assert coloured(styled[7], 0, pad("Web Interface", "Disabled"), WHITE)

    session.gate.open()
    rows = online(pane, session)
    # Three tunnels, sorted by public URL: everything below them moves down by three.
    assert [i for i, row in enumerate(rows) if row.startswith("Web Interface")] == [10]
    assert [rows[i] for i in (1, 3, 5, 9, 11, 13)] == [""] * 6
    styled = pane.styled_rows()
    assert coloured(styled[2], 0, pad("Tunnel Status", "Online"), GREEN)
    assert coloured(styled[6], 0, rows[6], WHITE)

    # New connections wait at the gate, so the status stays until the test has looked.
    session.gate.shut()
    session.dev.admin.drop()
    rows = pane.wait_rows(lambda rows: "Reconnecting..." in rows[2], "Reconnecting...")
    assert rows[:12] == screen("Reconnecting...", [], "Disabled")
    assert coloured(pane.styled_rows()[2], 24, "Reconnecting...", RED)

    session.gate.open()
    online(pane, session)


def test_versions_that_differ_and_the_inspector_address_are_shown(pane, run):
    port = free_port()
    session = run(version="2.4.0", inspect_addr=f"127.0.0.1:{port}")
    pane.wait_rows(lambda rows: rows[:15] == screen(
        "Online", session.tunnels, f"http://127.0.0.1:{port}",
        version="2.3.2 (New Version 2.4.0)"), "the versions and the inspector address")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


REQUESTS = [  # (path as sent, as the list shows it, status)
    ("/first", "/first", 200),
    ("/second", "/second", 200),
    ("/third", "/third", 200),
    ("/moved", "/moved", 302),
    ("/a/path/that/is/thirty/chars12", "/a/path/that/is/thirty/ch", 200),
    ("/missing", "/missing", 404),
    ("/" + "%E2%82%AC" * 20, "/" + "€" * 8, 200),
    ("/broken", "/broken", 503),
    ("/ok", "/ok", 200),
    ("/found", "/found", 302),
    ("/" + "%C3%A9" * 30, "/" + "é" * 12, 404),
    ("/last", "/last", 500),
]
REASONS = {200: "OK", 302: "Found", 404: "Not Found", 500: "Internal Server Error",
           503: "Service Unavailable"}
COLOURS = {"2": WHITE, "3": CYAN, "4": YELLOW, "5": RED}


def request_row(shown: str, status: int | None) -> str:
    prints = [(0, f"GET {shown}")]
    if status is not None:
        prints.append((40, f"{status} {REASONS[status]}"))
    return placed(*prints)


def get(session, path: str, status: int = 200) -> int:
    url = session.dev.urls["web"]
    answer, _ = wire.http_request(session.dev.http, "GET", f"{path}?status={status}",
                                  host=url.partition("://")[2])
    return answer


def test_connection_figures_and_the_latest_nine_requests_newest_first(pane, run, web):
    session = run()
    online(pane, session)
    for path, _, status in REQUESTS:
        assert get(session, path, status) == status

    expected = [request_row(shown, status) for _, shown, status in reversed(REQUESTS[3:])]
    rows = pane.wait_rows(lambda rows: rows[LIST_ROW + 3:LIST_ROW + 12] == expected,
                          "the nine latest requests")
    assert rows[LIST_ROW:LIST_ROW + 3] == ["HTTP Requests", "-" * 13, ""]
    assert rows[LIST_ROW + 12:] == [""] * (HEIGHT - LIST_ROW - 12)

    styled = pane.styled_rows()
    for i, (_, shown, status) in enumerate(reversed(REQUESTS[3:])):
        row = styled[LIST_ROW + 3 + i]
        text = f"{status} {REASONS[status]}"
        assert coloured(row, 40, text, COLOURS[str(status)[0]]), (shown, status)
        assert row[0][1] == WHITE, shown

    # Twelve joined connections, and a mean time of more than nothing.
    rows = pane.wait_rows(lambda rows: rows[12] == pad("Total Connections", "12") and
                          rows[14] != pad("Avg Conn Time", "0.00ms"), "the figures after traffic")
    assert re.fullmatch(re.escape(pad("Avg Conn Time", "")) + r"\d+\.\d\dms", rows[14]), rows[14]

    # A request still waiting for its answer has a row without a status; the answer fills in
    # that same row.
    held = threading.Thread(target=get, args=(session, "/hold"), daemon=True)
    held.start()
    shown_after = [request_row("/hold", None)] + expected[:8]
    pane.wait_rows(lambda rows: rows[LIST_ROW + 3:LIST_ROW + 12] == shown_after,
                   "the held request without a status")
    web.release.set()
    held.join(SCREEN_TIMEOUT)
    shown_after[0] = request_row("/hold", 200)
    pane.wait_rows(lambda rows: rows[LIST_ROW + 3:LIST_ROW + 13] == shown_after + [""],
                   "the held request with its status, in the same row")


def redraws(pane) -> int:
    return pane.log().count("Waiting for update")


def test_a_resize_redraws_the_screen_once_at_the_new_size(pane, run):
    session = run()
    online(pane, session)
    before = redraws(pane)

    pane.tmux("resize-window", "-t", "main", "-x", "60", "-y", str(HEIGHT))
    narrow = screen("Online", session.tunnels, "Disabled", width=60)
    pane.wait_rows(lambda rows: rows[:15] == narrow, "the screen cut at 60 columns")
    wire.wait_for(lambda: pane.log().count("Resize event, redrawing") == 1, "the resize's log")
    wire.wait_for(lambda: redraws(pane) >= before + 1, "the redraw")

    pane.tmux("resize-window", "-t", "main", "-x", str(WIDTH), "-y", str(HEIGHT))
    # The quit hint keeps the column it got at the start, and is back once there is room.
    online(pane, session)
    wire.wait_for(lambda: pane.log().count("Resize event, redrawing") == 2, "the second resize")
    wire.wait_for(lambda: redraws(pane) >= before + 2, "the second redraw")
    time.sleep(0.5)  # room for a redraw too many to show up
    assert redraws(pane) == before + 2


STTY_SANE = ("icanon", "echo", "isig", "icrnl", "opost", "onlcr")


@pytest.mark.parametrize("how", ["ctrl-c", "SIGINT", "SIGTERM", "SIGHUP"])
def test_quitting_ends_with_status_1_and_the_terminal_restored(pane, run, how):
    session = run(gate=how == "ctrl-c")  # Ctrl+C works while the client is still connecting
    if how == "ctrl-c":
        pane.wait_rows(lambda rows: "Connecting..." in rows[2], "Connecting...")
        pane.tmux("send-keys", "-t", "main", "C-c")
    else:
        online(pane, session)
        os.kill(pane.pid, getattr(signal, how))

    assert pane.exit_status() == 1
    assert pane.stdout_file.read_text() == "\n"
    before, after = pane.before_file.read_text(), pane.after_file.read_text()
    assert after == before
    assert all(re.search(rf"(?<![-\w]){flag}\b", after) for flag in STTY_SANE), after
    # Back from the screen's own buffer, with the cursor shown.
    assert pane.display("#{alternate_on} #{cursor_flag}") == "0 1"
    assert not any("Powered By KELVO" in row for row in pane.rows())
    log = pane.log()
    assert ("Got quit command" in log) == (how == "ctrl-c")
    if how != "ctrl-c":
        assert f"Got {how}, shutting down" in log
    assert "Shutting down" in log


def test_control_characters_of_a_path_are_shown_not_obeyed(pane, run):
    """A public user's path carrying escape sequences (a new window title, blinking red cells,
    a C1 introducer) is listed with the control characters made visible: the title and the
    screen stay as they were."""
    session = run()
    before = online(pane, session)
    title = pane.display("#{pane_title}")
    for path in ("/%1b]2;PWNED%07", "/%1b[5;41mpainted", "/%c2%9b31mc1"):
        assert get(session, path) == 200
    # Each control character takes the cells its byte did, shown as U+FFFD.
    expected = [request_row(shown, 200).replace("\x1b", "\ufffd").replace("\x07", "\ufffd")
                for shown in ("/\x1b[5;41mpainted", "/\x1b]2;PWNED\x07")]
    # The last request's row shows before its answer does: wait for that too.
    rows = pane.wait_rows(lambda rows: rows[LIST_ROW + 4:LIST_ROW + 6] == expected
                          and rows[LIST_ROW + 3].endswith("200 OK"),
                          "the paths listed with their control characters replaced")
    c1 = rows[LIST_ROW + 3]
    assert c1.startswith("GET /\ufffd") and "31mc1" in c1 and c1.endswith("200 OK"), c1
    assert pane.display("#{pane_title}") == title
    assert rows[:12] == before[:12], "the status rows are as they were"
    raw = pane.tmux("capture-pane", "-p", "-e", "-t", "main")
    # No cell blinks or has a red background.
    attributes = [set(codes.split(";")) for codes in SGR.findall(raw)]
    assert not any({"5", "41"} & codes for codes in attributes), attributes


def test_characters_without_a_width_and_wide_ones_leave_every_row_in_place(pane, run):
    """Zero-width, combining and bidirectional characters of a public user's path show as U+FFFD
    in the cells of their bytes; wide ones take two of those cells. The status stays at column
    40 and no other row moves."""
    session = run()
    before = online(pane, session)
    paths = ["/zero%E2%80%8Bwidth%E2%80%8D", "/e%CC%81t%C3%A9%CC%A7", "/%E2%80%AEevil%E2%80%AC",
             "/%E2%81%A7iso%E2%81%A9%E2%80%8F", "/%E6%97%A5%E6%9C%AC%EF%BC%A1%F0%9F%98%80"]
    for path in paths:
        assert get(session, path) == 200
    unwidthed = re.compile("[\u0300-\u036f\u200b-\u200f\u202a-\u202e\u2066-\u2069]")
    expected = [unwidthed.sub("\ufffd", request_row(urllib.parse.unquote(path), 200))
                for path in reversed(paths)]
    rows = pane.wait_rows(lambda rows: rows[LIST_ROW + 3:LIST_ROW + 8] == expected,
                          "the rows with their characters in place")
    assert all(row.endswith(" 200 OK") for row in rows[LIST_ROW + 3:LIST_ROW + 8]), rows
    assert rows[:12] == before[:12], "the status rows are as they were"


def test_requests_a_strict_parser_refuses_are_listed_and_so_are_the_ones_after_them(pane, run):
    """On one connection: a header name with a space and one like a template, which the service
    answers, then a plain request. Every one is listed with its status."""
    session = run()
    online(pane, session)
    host = session.dev.urls["web"].partition("://")[2].encode()
    sent = [b"GET /spaced?status=404 HTTP/1.1\r\nHost: " + host + b"\r\nBad Name: v\r\n\r\n",
            b"GET /template?status=302 HTTP/1.1\r\nHost: " + host + b"\r\nX-{{7*7}}: 49\r\n\r\n",
            b"GET /plain?status=200 HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"]
    with socket.create_connection(wire.split_addr(session.dev.http), timeout=wire.IO_TIMEOUT) as sock:
        for request in sent:
            sock.sendall(request)
            answer = b""
            while not answer.endswith(b"\r\n\r\nok"):
                chunk = sock.recv(4096)
                assert chunk, answer
                answer += chunk
    expected = [request_row("/plain", 200), request_row("/template", 302),
                request_row("/spaced", 404)]
    pane.wait_rows(lambda rows: rows[LIST_ROW + 3:LIST_ROW + 6] == expected,
                   "the three requests with their statuses")

"""The devserver as a real process for a test: its own config file with every port chosen by the
system, the addresses learnt from its ready line, its output kept for failure reports."""
import json
import os
import pathlib
import signal
import subprocess
import threading
import time

import pytest

import wire

BUILD_DIR = pathlib.Path(os.environ.get("KELVO_BUILD_DIR", pathlib.Path(__file__).parents[2] / "build"))
ROOT_CA = BUILD_DIR / "local-ca" / "root.crt"
READY_MARK = "devserver ready "
READY_TIMEOUT = 20.0

# Set in every config the tests write, so that they know what the server checks.
APP_TOKEN = "e2e-app-token-0123456789"
SIGN_SALT = "e2e-salt-123"


def build_setting(name: str) -> str:
    """A build-time setting of the client, read from the build's CMake cache."""
    for line in (BUILD_DIR / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        key, sep, value = line.partition("=")
        if sep and key.split(":")[0] == name:
            return value
    raise KeyError(name)


def client_facing(**overrides) -> dict:
    """Config overrides for a devserver that the built client logs in to: the account API on the
    client's built-in address and the build's own application token and signing salt."""
    host = build_setting("KELVO_AUTH_HOST")
    if ":" not in host:
        host += ":443"
    return {"auth_listen": host, "app_token": "", "sign_salt": "", **overrides}


def tunnel(name: str, protocol: str, local: str, *, subdomain: str = "",
           remote_port: int = 0) -> dict:
    return {"name": name, "protocol": protocol, "subdomain": subdomain,
            "remote_port": remote_port, "local": local}


def account(tunnels: list[dict], *, authtoken: str = "", clienttoken: str = "", user_id: int = 0,
            user_level: int = 0, user_expire: int = 0, server_type: str = "dev") -> dict:
    return {"authtoken": authtoken, "clienttoken": clienttoken, "user_id": user_id,
            "user_level": user_level, "user_expire": user_expire, "server_type": server_type,
            "tunnels": tunnels}


def make_config(accounts: list[dict], **overrides) -> dict:
    config = {
        "auth_listen": "127.0.0.1:0", "tunnel_listen": "127.0.0.1:0",
        "admin_listen": "127.0.0.1:0", "http_listen": "127.0.0.1:0",
        "https_listen": "127.0.0.1:0",
        "app_token": APP_TOKEN, "sign_salt": SIGN_SALT,
        "proxy_pool": 1,
        "accounts": accounts,
    }
    config.update(overrides)
    return config


class DevServer:
    def __init__(self, config: dict, directory: pathlib.Path):
        self.config = config
        self.config_path = directory / "devserver.json"
        self.config_path.write_text(json.dumps(config, indent=2), encoding="utf-8")
        self.lines: list[str] = []
        self.ready: dict | None = None
        self._ready_event = threading.Event()
        self.proc = subprocess.Popen(
            [str(BUILD_DIR / "kelvo-devserver"), "-config", str(self.config_path)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, errors="replace")
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()
        if not self._ready_event.wait(READY_TIMEOUT) or self.ready is None:
            self.stop()
            raise RuntimeError(f"devserver not ready within {READY_TIMEOUT} s:\n{self.log()}")
        self.admin = wire.Admin(self.ready["admin"])
        self.ctx = wire.tls_context(ROOT_CA)

    def _read_output(self) -> None:
        for line in self.proc.stdout:
            self.lines.append(line)
            at = line.find(READY_MARK)
            if self.ready is None and at >= 0:
                try:
                    self.ready = json.loads(line[at + len(READY_MARK):])
                except ValueError:
                    pass
                self._ready_event.set()
        self._ready_event.set()  # the process ended: nobody waits for a ready line any more

    # Addresses, "127.0.0.1:port", and the public URL of each tunnel by name.
    @property
    def auth(self) -> str:
        return self.ready["auth"]

    @property
    def tunnel(self) -> str:
        return self.ready["tunnel"]

    @property
    def http(self) -> str:
        return self.ready["http"]

    @property
    def https(self) -> str:
        return self.ready["https"]

    @property
    def urls(self) -> dict[str, str]:
        return self.ready["tunnels"]

    def session(self, **auth_fields) -> wire.Session:
        return wire.Session(self.tunnel, self.ctx, **auth_fields)

    def login(self, path: str | None = None, **fields) -> tuple[int, dict]:
        fields.setdefault("app_token", APP_TOKEN)
        return wire.login(self.auth, self.ctx, path=path or wire.signed_path(SIGN_SALT, "/auth"),
                          **fields)

    def log(self) -> str:
        return "".join(self.lines)

    def wait_idle_proxies(self, count: int, timeout: float = wire.IO_TIMEOUT) -> dict:
        """Waits until one client has `count` idle proxy connections; returns its /state entry."""
        def ready():
            return next((c for c in self.admin.state()["clients"]
                         if c["proxies_idle"] >= count), None)
        return wire.wait_for(ready, f"a client with {count} idle proxy connections", timeout)

    def stop(self, timeout: float = 10.0) -> int:
        """SIGTERM, then SIGKILL if it does not end in time; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        return self.proc.returncode


@pytest.fixture
def start_devserver(request, tmp_path):
    """Factory: start_devserver(accounts, **config overrides) -> a running DevServer, stopped at the
    end of the test. Its output is attached to the report of a failed test."""
    servers: list[DevServer] = []
    request.node.devservers = servers

    def start(accounts: list[dict], **overrides) -> DevServer:
        directory = tmp_path / f"devserver{len(servers)}"
        directory.mkdir()
        server = DevServer(make_config(accounts, **overrides), directory)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


# The account address of client-facing devservers is fixed, and a devserver of another test run
# may hold it for a while.
BIND_RETRY_TIMEOUT = 120.0


@pytest.fixture
def client_facing_devserver(request, tmp_path, start_devserver):
    """Factory like start_devserver for a devserver that the built client logs in to (the
    overrides of client_facing()); a start that finds the account address taken is retried."""
    servers = request.node.devservers

    def start(accounts: list[dict], **overrides) -> DevServer:
        config = make_config(accounts, **client_facing(**overrides))
        deadline = time.monotonic() + BIND_RETRY_TIMEOUT
        attempt = 0
        while True:
            directory = tmp_path / f"client-facing{len(servers)}-{attempt}"
            directory.mkdir()
            try:
                server = DevServer(config, directory)
            except RuntimeError as e:
                if "Address already in use" not in str(e) or time.monotonic() > deadline:
                    raise
                attempt += 1
                time.sleep(0.5)
                continue
            servers.append(server)
            return server

    return start


# The accounts most tests use. Tunnel names are unique across accounts, as the ready line keys
# the public URLs by name.
MAIN_TOKEN = "main-authtoken"
MULTI_TOKEN = "multi-clienttoken"
MAIN_TUNNELS = [
    tunnel("web", "http", "127.0.0.1:18080", subdomain="demo"),
    tunnel("site", "https", "127.0.0.1:18443", subdomain="secure"),
    tunnel("echo", "tcp", "127.0.0.1:19000"),
    tunnel("dns", "udp", "127.0.0.1:15353"),
    tunnel("sec", "tls", "127.0.0.1:19443"),
]
MULTI_TUNNELS = [
    tunnel("multi-a", "http", "127.0.0.1:28080", subdomain="multi"),
    tunnel("multi-b", "tcp", "127.0.0.1:29000"),
]
TRIAL_TUNNELS = [tunnel("trial", "http", "127.0.0.1:8000", subdomain="trial")]
ACCOUNTS = [
    account(MAIN_TUNNELS, authtoken=MAIN_TOKEN, user_id=42, user_level=3,
            user_expire=1893456000, server_type="e2e"),
    account(MULTI_TUNNELS, clienttoken=MULTI_TOKEN, user_id=7),
    account(TRIAL_TUNNELS),
]


@pytest.fixture
def devserver(start_devserver):
    return start_devserver(ACCOUNTS)

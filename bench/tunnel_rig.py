"""The rig of the single-tunnel benchmarks: a local HTTP service, the devserver with one HTTP
tunnel of one account to it, and the client logged in with that account in a home of its own.
Shared by bench/capture_memory.py and bench/inspector_page.py."""
import datetime
import http.server
import json
import os
import pathlib
import shutil
import socketserver
import threading

from run import Proc, build_setting, free_port, start_devserver


class Service(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def start_service(handler) -> Service:
    """`handler` served on 127.0.0.1 at a free port, from a thread of its own."""
    service = Service(("127.0.0.1", 0), handler)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    return service


class Tunnel:
    """The devserver (`dev`) answering the client's login with one HTTP tunnel named "web" at
    `subdomain` to `local`, the inspector at `inspector`; `public_port` and `public_host` reach it
    from outside."""

    def __init__(self, build: pathlib.Path, tmp: pathlib.Path, token: str, subdomain: str,
                 local: str, proxy_pool: int):
        host = build_setting(build, "KELVO_AUTH_HOST")
        if ":" not in host:
            host += ":443"
        self.inspector = f"127.0.0.1:{free_port()}"
        config = {
            "auth_listen": host, "tunnel_listen": "127.0.0.1:0", "admin_listen": "127.0.0.1:0",
            "http_listen": "127.0.0.1:0", "https_listen": "127.0.0.1:0",
            "app_token": "", "sign_salt": "", "inspect_addr": self.inspector,
            "proxy_pool": proxy_pool, "threads": 2,
            "accounts": [{"authtoken": token, "clienttoken": "", "user_id": 1, "user_level": 0,
                          "user_expire": 0, "server_type": "bench",
                          "tunnels": [{"name": "web", "protocol": "http", "subdomain": subdomain,
                                       "remote_port": 0, "local": local}]}],
        }
        (tmp / "devserver.json").write_text(json.dumps(config))
        self.dev, self.ready = start_devserver(build, tmp / "devserver.json", tmp)
        self.public_port = int(self.ready["http"].rsplit(":", 1)[1])
        self.public_host = f"{subdomain}.localhost:{self.public_port}"
        self.token = token

    def start_client(self, tmp: pathlib.Path, binary: pathlib.Path, config_ini: str) -> Proc:
        """A copy of `binary` in tmp/client with `config_ini`, logged in and its tunnel up. No
        proxy of the environment comes between it and the devserver."""
        home = tmp / "client"
        home.mkdir()
        shutil.copy2(binary, home / "kelvo")
        (home / "config.ini").write_text(config_ini)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy")}
        client = Proc([str(home / "kelvo"), "-log=stdout", "-log-level=INFO",
                       f"-authtoken={self.token}"], tmp / "client.log", cwd=home, env=env)
        try:
            client.wait_for(f"Tunnel established at {self.ready['tunnels']['web']}")
        except BaseException:
            client.stop()
            raise
        return client


def write_results(out: str, title: str, details: str, rows: list[tuple[str, str, str]]) -> None:
    """Prints the results as a Markdown page, `title`, when and where it ran followed by
    `details`, then the rows as a table, and writes the page to `out`."""
    header = (f"# {title}\n\n{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, "
              f"{os.cpu_count()} cores shared with other work (noisy){details}.\n\n")
    table = "| measurement | figures | goal |\n|---|---|---|\n" + "".join(
        f"| {a} | {b} | {c} |\n" for a, b, c in rows)
    print(header + table)
    pathlib.Path(out).write_text(header + table)

"""Compressed bodies in the inspector: nginx with gzip and brotli behind the tunnel, and a local
service answering a compression bomb, shown in headless Chromium. The client decodes each body
once, bounded; the page shows what it sent and searches it without opening the row."""
import gzip
import json
import pathlib
import shutil
import subprocess

import pytest

import wire
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from devserver import tunnel
from inspected import (CHROMIUM, SOURCE_DIR, Answer, Browser, RecordingService, free_port,
                       public_request, rows, select, start_inspected)

NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin")
BROTLI_MODULE = pathlib.Path("/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so")
# 378 bytes that are 8 GiB of zeros under "gzip, gzip, gzip" (the fuzz seed, after its two
# bytes of case selection).
BOMB = (SOURCE_DIR / "fuzz" / "corpus" / "content_coding" / "bomb-gzip3").read_bytes()[2:]

DATA = {"service": "kelvo", "levels": [{"id": n, "name": f"level-{n}"} for n in range(40)]}
PAGE_TEXT = "".join(f"line {n} of a page that a browser asks nginx for\n" for n in range(2000))
NEEDLE = "zebra-needle-41"

pytestmark = [
    pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed (scripts/setup)"),
    pytest.mark.skipif(NGINX is None or not BROTLI_MODULE.exists(),
                       reason="nginx with its brotli filter is not installed (scripts/setup)"),
]


class Nginx:
    """nginx on 127.0.0.1 serving `files` with gzip and brotli on, as sites configure it."""

    def __init__(self, directory: pathlib.Path, files: dict[str, str]):
        www = directory / "www"
        www.mkdir(parents=True)
        for name, text in files.items():
            (www / name).write_text(text, encoding="utf-8")
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        temp = directory / "temp"
        temp.mkdir()
        conf = directory / "nginx.conf"
        conf.write_text(f"""
load_module {BROTLI_MODULE};
daemon off;
master_process off;
worker_processes 1;
pid {directory}/nginx.pid;
error_log {directory}/error.log info;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  types {{ application/json json; text/plain txt; }}
  server {{
    listen 127.0.0.1:{self.port};
    root {www};
    gzip on;
    gzip_proxied any;
    gzip_types application/json text/plain;
    brotli on;
    brotli_types application/json text/plain;
  }}
}}
""", encoding="utf-8")
        self.proc = subprocess.Popen([NGINX, "-p", str(directory), "-c", str(conf), "-e",
                                      str(directory / "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wire.wait_for(self._listening, "nginx listening")

    def _listening(self) -> bool:
        if self.proc.poll() is not None:
            raise AssertionError(f"nginx ended: {self.proc.stderr.read().decode()}")
        try:
            wire.http_request(self.addr, "GET", "/")
            return True
        except OSError:
            return False

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class BombService(RecordingService):
    """Answers every request with the 378-byte body marked "gzip, gzip, gzip"."""

    def answer(self, path: str, body: bytes) -> Answer:
        return Answer(BOMB, headers=(("Content-Encoding", "gzip, gzip, gzip"),))


def shown_body(b: Browser) -> str:
    return b.call("eval", js="document.querySelector('.response pre.body-text code').textContent")


def alert_shown(b: Browser) -> bool:
    return b.call("eval", js="(() => { const a = document.querySelector('.response .alert');"
                             " return !!a && a.offsetParent !== null; })()")


def test_nginx_gzip_and_br_bodies_are_shown_decoded_checked_and_searched(
        client, client_facing_devserver, tmp_path):
    files = {"data.json": json.dumps(DATA), "page.txt": PAGE_TEXT + NEEDLE + "\n",
             "plain.txt": "a plain answer"}
    with Nginx(tmp_path / "nginx", files) as nginx, BombService() as bombs:
        dev, inspector, _ = start_inspected(client, client_facing_devserver, [
            tunnel("site", "http", nginx.addr, subdomain="site"),
            tunnel("bomb", "http", bombs.addr, subdomain="bomb")])
        site = dev.urls["site"].partition("://")[2]
        bomb = dev.urls["bomb"].partition("://")[2]

        # Loaded with the bomb already captured: it is the row the page opens by itself.
        status, coded = public_request(dev, bomb, "GET", "/bomb")
        assert (status, coded) == (200, BOMB)
        with Browser() as b:
            b.call("goto", url=f"http://{inspector}/http/in")
            b.call("wait", selector=".response .coding-note",
                   text="gzip, gzip, gzip, 378 -> 2,097,152 bytes; decoding stopped at 2,097,152 bytes")
            heap = b.call("eval", js="performance.memory.usedJSHeapSize")
            assert heap < 200 << 20, heap
            b.wait_console("connected websocket for real-time updates")

            answers = {}
            for path, coding in [("/data.json", "gzip"), ("/page.txt", "br"), ("/plain.txt", "")]:
                headers = {"Accept-Encoding": coding} if coding else {}
                status, body = public_request(dev, site, "GET", path, headers=headers)
                assert status == 200, (path, status)
                answers[path] = body
            assert json.loads(gzip.decompress(answers["/data.json"])) == DATA
            wire.wait_for(lambda: len(rows(b)) == 4, "four rows")

            # The body the page has never opened is found by a word inside its br coding.
            for word, want in [(NEEDLE, ["/page.txt"]), ("level-39", ["/data.json"]),
                               ("a plain answer", ["/plain.txt"])]:
                b.call("fill", selector="input.search", value=word)
                wire.wait_for(lambda: rows(b) == want, f"search {word!r} -> {want}")
            b.call("fill", selector="input.search", value="")
            wire.wait_for(lambda: len(rows(b)) == 4, "every row again")

            # gzipped JSON: checked and pretty-printed as JSON, no error about its coded bytes.
            select(b, "GET /data.json")
            b.call("wait", selector=".response .coding-note",
                   text=f"gzip, {len(answers['/data.json']):,} -> {len(files['data.json']):,} bytes")
            assert shown_body(b) == json.dumps(DATA, indent=4)
            assert not alert_shown(b), b.call("text", selector=".response .alert")
            assert b.call("text", selector=".response .body-length") == f"{len(answers['/data.json']):,} bytes"

            select(b, "GET /page.txt")
            b.call("wait", selector=".response .coding-note",
                   text=f"br, {len(answers['/page.txt']):,} -> {len(files['page.txt']):,} bytes")
            assert shown_body(b) == files["page.txt"]

            select(b, "GET /plain.txt")
            assert shown_body(b) == "a plain answer"
            assert b.call("eval", js="document.querySelector('.response .coding-note')"
                                     ".offsetParent === null"), "a note on a plain body"

            # The page decodes nothing itself: no decoder of its own is served any more.
            for name in ("brotli_dec_wasm.js", "brotli_dec_wasm_bg.wasm"):
                assert wire.http_request(inspector, "GET", f"/static/js/{name}")[0] == 404

            # A bomb arriving live leaves the page as responsive as before.
            assert public_request(dev, bomb, "GET", "/bomb-live")[0] == 200
            wire.wait_for(lambda: len(rows(b)) == 5, "the live bomb's row")
            select(b, "GET /bomb-live")
            b.call("wait", selector=".response .coding-note", text="decoding stopped at 2,097,152 bytes")
            assert b.call("eval", js="performance.memory.usedJSHeapSize") < 200 << 20
            errors = [line for line in b.console() if line.startswith(("error", "pageerror"))]
            assert errors == []

"""WebSocket messages in the inspector page: a page's own `new WebSocket(...)` in Chromium talks
through the tunnel to a python3-websockets service (permessage-deflate, as Chromium offers it),
and the inspector lists the messages under the "101" row; a conversation going on while the row
is open shows its new messages as they come."""
import asyncio
import socket

import pytest

import wire
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from devserver import tunnel
from inspected import ARTIFACTS, Browser, CHROMIUM, start_inspected
from test_websocket_capture import EchoService, websockets

pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium (scripts/setup)")

# The service's page: talks over a WebSocket to its own host, then says so on the console.
PAGE = """<!DOCTYPE html><html><body><script>
const ws = new WebSocket("ws://" + location.host + "/chat");
ws.binaryType = "arraybuffer";
const got = [];
ws.onopen = () => {
  ws.send("hello from the page");
  ws.send(new Uint8Array([0, 1, 2, 255]));
};
ws.onmessage = (e) => {
  got.push(e.data);
  if (got.length === 2) ws.close(4000, "bye from the page");
};
ws.onclose = (e) => console.log("ws closed " + e.code);
</script></body></html>"""


def rows_with_path(b: Browser, path: str) -> int:
    return len([t for t in b.call("texts", selector="table.txn-selector td.path") if t == path])


def test_inspector_lists_a_pages_websocket_messages(client, client_facing_devserver):
    service = EchoService("deflate", page=PAGE)
    try:
        dev, inspector, _ = start_inspected(client, client_facing_devserver,
                                            [tunnel("ws", "http", service.addr, subdomain="chat")])
        public = dev.urls["ws"]  # http://chat.localhost:PORT: Chromium takes *.localhost as local
        with Browser() as b:
            assert b.call("goto", url=public + "/") == 200
            b.wait_console("ws closed 4000")

            b.open_live(inspector)
            b.call("click", selector="table.txn-selector td.path", text="/chat")
            b.call("wait", selector=".ws-messages td.ws-data", text="echo:hello from the page")
            texts = b.call("texts", selector=".ws-messages tr")
            assert len(texts) == 6, texts  # text, binary, their echoes, the two closes
            sent = [t for t in texts if t.startswith("\u2191")]
            assert "hello from the page" in sent[0] and "text" in sent[0], texts
            assert "binary" in sent[1] and "00 01 02 ff" in sent[1], texts
            assert "close" in sent[2] and "4000 bye from the page" in sent[2], texts
            bound = b.call("text", selector=".ws-messages .ws-bound")
            assert bound == "last 500 messages / 1 MiB kept", bound
            compressed = b.call("eval", js="""Array.from(document.querySelectorAll(
                '.ws-messages td.ws-size')).map((td) => td.title)""")
            assert "compressed on the wire" in compressed, compressed
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            b.call("screenshot", path=str(ARTIFACTS / "inspector-websocket.png"), full=False)

            # A conversation while its row is open: the new messages come without a reload.
            host = public.partition("://")[2]

            async def converse():
                sock = socket.create_connection(wire.split_addr(dev.http), timeout=wire.IO_TIMEOUT)
                async with websockets.connect(f"ws://{host}/chat", sock=sock,
                                              open_timeout=wire.IO_TIMEOUT) as ws:
                    await ws.send("first")
                    assert await ws.recv() == "echo:first"
                    wire.wait_for(lambda: rows_with_path(b, "/chat") == 2, "the second /chat row")
                    b.call("click", selector="table.txn-selector td.path", text="/chat")
                    b.call("wait", selector=".ws-messages td.ws-data", text="echo:first")
                    await ws.send("second")
                    assert await ws.recv() == "echo:second"
                    b.call("wait", selector=".ws-messages td.ws-data", text="echo:second")
            asyncio.run(asyncio.wait_for(converse(), 60))
    finally:
        service.close()

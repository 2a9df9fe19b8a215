"""WebSocket messages in the capture: a python3-websockets service behind an HTTP tunnel and a
python3-websockets client through the devserver's public front, with permessage-deflate
negotiated and without. The "101" row of the live feed counts the messages as they come, and
/http/in/ws gives them, of both directions, decoded, with the close code and reason, from any
number on."""
import asyncio
import base64
import http
import http.client
import json
import socket
import threading

import pytest

import wire
from devserver import client_facing_devserver  # noqa: F401  (a fixture)
from devserver import tunnel
from test_capture import InspectorSocket, no_capture_warnings
from test_inspector import start_inspected

websockets = pytest.importorskip("websockets", reason="python3-websockets (scripts/setup)")

# Long and repetitive, so the deflate of the second copy leans on the first when the context is
# taken over.
GREETING = "hello over the tunnel " * 40


class EchoService:
    """A python3-websockets server on 127.0.0.1, on a loop of its own thread: texts come back
    with "echo:" before them, binaries as they came; a plain GET of "/" may get a page."""

    def __init__(self, compression, page: str | None = None):
        """`page`, when given, is the HTML answered to a plain GET of "/"."""
        self._page = page
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        serving = asyncio.run_coroutine_threadsafe(self._serve(compression), self._loop)
        self._server = serving.result(10)
        self.addr = "127.0.0.1:%d" % self._server.sockets[0].getsockname()[1]

    @staticmethod
    async def _echo(ws):
        async for message in ws:
            await ws.send(message if isinstance(message, bytes) else "echo:" + message)

    async def _plain(self, path, headers):
        if self._page is None or path != "/" or "Upgrade" in headers:
            return None
        return (http.HTTPStatus.OK, [("Content-Type", "text/html; charset=utf-8")], self._page.encode())

    async def _serve(self, compression):
        return await websockets.serve(self._echo, "127.0.0.1", 0, compression=compression,
                                      process_request=self._plain)

    def close(self):
        async def stop():
            self._server.close()
            await self._server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


def fetch_json(addr: str, target: str):
    conn = http.client.HTTPConnection(*wire.split_addr(addr), timeout=30)
    try:
        conn.request("GET", target)
        answer = conn.getresponse()
        body = answer.read()
        return answer.status, json.loads(body) if answer.status == 200 else body.decode()
    finally:
        conn.close()


async def converse(front: str, host: str, compression) -> None:
    """A public user's conversation: texts, a binary, a ping, then a close with a reason."""
    sock = socket.create_connection(wire.split_addr(front), timeout=wire.IO_TIMEOUT)
    async with websockets.connect(f"ws://{host}/chat", sock=sock, compression=compression,
                                  open_timeout=wire.IO_TIMEOUT) as ws:
        for text in (GREETING, GREETING, "short"):
            await ws.send(text)
            assert await ws.recv() == "echo:" + text
        await ws.send(b"\x00\x01\x02binary")
        assert await ws.recv() == b"\x00\x01\x02binary"
        await (await ws.ping(b"are you there"))
        await ws.close(code=4001, reason="done here")


@pytest.mark.parametrize("compression", ["deflate", None])
def test_websocket_messages_are_captured_both_ways(client, client_facing_devserver, compression):
    service = EchoService(compression)
    try:
        dev, inspector, running = start_inspected(client, client_facing_devserver,
                                                  [tunnel("ws", "http", service.addr,
                                                          subdomain="chat")])
        page = InspectorSocket(inspector)
        try:
            asyncio.run(asyncio.wait_for(
                converse(dev.http, dev.urls["ws"].partition("://")[2], compression), 30))

            def row():
                with page._lock:
                    rows = [m for m in page.messages if m["Path"] == "/chat"]
                return rows[-1] if rows and rows[-1].get("WsMessages", 0) >= 12 else None
            wire.wait_for(lambda: row() is not None, "the 101 row counting its messages",
                          timeout=15)
            txn_id = row()["Id"]
            status, record = fetch_json(inspector, f"/http/in/txn?id={txn_id}")
            assert status == 200, record
            status, ws = fetch_json(inspector, f"/http/in/ws?id={txn_id}")
            assert status == 200, ws
            # Asked from a number on, only what came since.
            status, later = fetch_json(inspector, f"/http/in/ws?id={txn_id}&from=10")
            assert status == 200, later
            assert [m["Seq"] for m in later["Messages"]] == list(range(10, ws["Next"])), later
            assert later["Messages"] == ws["Messages"][10:]
            assert fetch_json(inspector, f"/http/in/ws?id={txn_id}&from=x")[0] == 400
            assert fetch_json(inspector, "/http/in/ws?id=0123456789abcdef")[0] == 404
        finally:
            page.close()
    finally:
        service.close()

    assert record["Resp"]["Status"] == "101 Switching Protocols"
    assert ws["MaxMessages"] == 500 and ws["MaxBytes"] == 1 << 20, ws
    assert ws["Dropped"] == 0 and ws["Refused"] == 0, ws
    assert [m["Seq"] for m in ws["Messages"]] == list(range(ws["Next"])), ws
    assert ws["ToServiceStopped"] == "" and ws["FromServiceStopped"] == "", ws
    seen = [(m["ToService"], m["Opcode"], base64.b64decode(m["Data"])) for m in ws["Messages"]]
    sent = [(True, 1, t.encode()) for t in (GREETING, GREETING, "short")]
    echoed = [(False, 1, ("echo:" + t).encode()) for t in (GREETING, GREETING, "short")]
    greetings = [m for m in ws["Messages"] if m["Opcode"] == 1 and m["Size"] > 100]
    assert [m["Compressed"] for m in greetings] == [compression == "deflate"] * 4, greetings
    # The order across the two directions is the order the capture saw them in: compare each.
    mine = [s for s in seen if s[0]]
    theirs = [s for s in seen if not s[0]]
    assert mine[:3] == sent and theirs[:3] == echoed, seen
    binary = (2, b"\x00\x01\x02binary")
    assert mine[3][1:] == binary and theirs[3][1:] == binary, seen
    assert mine[4][1:] == (9, b"are you there") and theirs[4][1:] == (10, b"are you there"), seen
    closes = [m for m in ws["Messages"] if m["Opcode"] == 8]
    assert closes and closes[0]["ToService"] and closes[0]["CloseCode"] == 4001, closes
    assert closes[0]["CloseReason"] == "done here"
    for m in ws["Messages"]:
        assert m["Size"] == len(base64.b64decode(m["Data"])) and not m["Truncated"], m
    no_capture_warnings(running)

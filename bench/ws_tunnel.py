#!/usr/bin/env python3
"""A WebSocket transfer through the tunnel, with and without the capture: a python3-websockets
client sends binary messages through the devserver's front to a python3-websockets sink behind
the client, which answers once it has them all. The same sink is reached through an HTTP tunnel
(its messages read into the inspector's capture) and through a TCP tunnel (nothing captured),
with permessage-deflate negotiated and without. The client's CPU seconds per transfer are the
figure the capture changes; the rate is bounded by the two Python peers.

    python3 bench/ws_tunnel.py [--build DIR] [--rounds N] [--mib N]

Runs with the fixed account address of the devserver (run it in a network namespace of its own
when another run may hold that address). Prints one table.
"""
import argparse
import asyncio
import json
import os
import pathlib
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

from procfs import cpu_seconds
from run import Proc, TOKEN, build_setting, free_port

ROOT = pathlib.Path(__file__).resolve().parents[1]
MESSAGE = 64 * 1024


def payload(compressible: bool) -> bytes:
    if compressible:
        return b"".join(b"line %d: the quick brown fox jumps over the lazy dog\n" % i
                        for i in range(2000))[:MESSAGE]
    return os.urandom(MESSAGE)


class Sink:
    """Counts the bytes of the messages it gets; answers "done" at the end of each transfer."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.server = asyncio.run_coroutine_threadsafe(self._serve(), self.loop).result(10)
        self.addr = "127.0.0.1:%d" % self.server.sockets[0].getsockname()[1]

    @staticmethod
    async def _take(ws):
        total = 0
        async for message in ws:
            if message == "end":
                await ws.send(str(total))
                total = 0
                continue
            total += len(message)

    async def _serve(self):
        return await websockets.serve(self._take, "127.0.0.1", 0, compression="deflate",
                                      max_size=None)


async def transfer(front: str, host: str, data: bytes, count: int, compression) -> float:
    sock = socket.create_connection(("127.0.0.1", int(front.rsplit(":", 1)[1])))
    async with websockets.connect(f"ws://{host}/sink", sock=sock, compression=compression,
                                  max_size=None) as ws:
        start = time.monotonic()
        for _ in range(count):
            await ws.send(data)
        await ws.send("end")
        got = int(await ws.recv())
        seconds = time.monotonic() - start
    assert got == len(data) * count, got
    return seconds


def stopped_readings(inspector: str) -> list[str]:
    """Why the capture stopped reading a direction, for each captured connection where it did
    (it falls behind only when its readers cannot keep up with the traffic)."""
    def get(path):
        with urllib.request.urlopen(f"http://{inspector}{path}", timeout=10) as answer:
            return json.loads(answer.read())
    reasons = []
    for row in get("/http/in/rows")["Rows"]:
        if "WsMessages" in row:
            ws = get(f"/http/in/ws?id={row['Id']}&from={row['WsMessages']}")
            reasons += [r for r in (ws["ToServiceStopped"], ws["FromServiceStopped"]) if r]
    return reasons


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=int, default=256, help="bytes per transfer, in MiB")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    sink = Sink()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kelvo-ws-bench-"))
    procs = []
    try:
        host = build_setting(build, "KELVO_AUTH_HOST")
        config = {
            "auth_listen": host if ":" in host else host + ":443",
            "tunnel_listen": "127.0.0.1:0", "admin_listen": "127.0.0.1:0",
            "http_listen": "127.0.0.1:0", "https_listen": "127.0.0.1:0",
            "app_token": "", "sign_salt": "", "inspect_addr": f"127.0.0.1:{free_port()}",
            "proxy_pool": 4,
            "accounts": [{"authtoken": TOKEN, "clienttoken": "", "user_id": 1, "user_level": 0,
                          "user_expire": 0, "server_type": "bench", "tunnels": [
                              {"name": "http", "protocol": "http", "subdomain": "ws",
                               "remote_port": 0, "local": sink.addr},
                              {"name": "tcp", "protocol": "tcp", "subdomain": "",
                               "remote_port": 0, "local": sink.addr}]}],
        }
        (tmp / "devserver.json").write_text(json.dumps(config))
        dev = Proc([str(build / "kelvo-devserver"), "-config", str(tmp / "devserver.json")],
                   tmp / "devserver.log")
        procs.append(dev)
        ready = json.loads(dev.wait_for("devserver ready ").split("devserver ready ", 1)[1])
        home = tmp / "client"
        home.mkdir()
        shutil.copy2(build / "kelvo", home / "kelvo")
        client = Proc([str(home / "kelvo"), "-log=stdout", f"-authtoken={TOKEN}"],
                      tmp / "client.log", cwd=home)
        procs.append(client)
        for url in ready["tunnels"].values():
            client.wait_for(f"Tunnel established at {url}")
        time.sleep(1)
        targets = {
            "HTTP tunnel (captured)": (ready["http"], ready["tunnels"]["http"].partition("://")[2]),
            "TCP tunnel (not captured)": (ready["tunnels"]["tcp"].partition("://")[2],
                                          "127.0.0.1"),
        }
        count = args.mib * (1 << 20) // MESSAGE
        print(f"{args.mib} MiB in {MESSAGE // 1024} KiB binary messages, median of "
              f"{args.rounds}; client CPU in seconds per transfer")
        print("| messages | target | MB/s | client CPU s |")
        print("|---|---|---|---|")
        for compression, compressible in ((None, False), ("deflate", True)):
            data = payload(compressible)
            rates: dict[str, list] = {}
            cpus: dict[str, list] = {}
            for _ in range(args.rounds):
                for name, (front, host_name) in targets.items():
                    before = cpu_seconds(client.pid)
                    seconds = asyncio.run(transfer(front, host_name, data, count, compression))
                    cpus.setdefault(name, []).append(cpu_seconds(client.pid) - before)
                    rates.setdefault(name, []).append(len(data) * count / seconds / 1e6)
            label = "deflated text" if compression else "plain binary"
            for name in targets:
                print(f"| {label} | {name} | {statistics.median(rates[name]):.0f} | "
                      f"{statistics.median(cpus[name]):.2f} |")
        stopped = stopped_readings(config["inspect_addr"])
        print(f"captured connections whose reading stopped: {len(stopped)} {stopped}")
        return 0
    finally:
        for proc in reversed(procs):
            proc.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

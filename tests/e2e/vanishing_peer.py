"""Run inside a network namespace of its own (`unshare -n`), by test_bounded_waits.py.

The real devserver and client come up on the namespace's loopback with a UDP tunnel; a datagram
makes a carrier of one proxy connection, and the server keeps another one idle, waiting for its
StartProxy. Then the loopback goes down: from the client's side every peer vanishes without a FIN
or a reset. The namespace's keep-alive settings are shortened first, and the client keeps the
system's values where they are shorter than its own.

Prints one JSON line: how many TCP sockets the client had, how many were left, how long it took
until none was left, and whether the carrier and the idle proxy connection logged their close.
"""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time

import wire
from conftest import Client
from devserver import DevServer, account, client_facing, make_config, tunnel
from local_services import UdpEcho

TOKEN = "e2e-vanishing-token"
KEEPALIVE = {"tcp_keepalive_time": 1, "tcp_keepalive_intvl": 1, "tcp_keepalive_probes": 2}
GONE_TIMEOUT = 30.0
IP = shutil.which("ip") or "/usr/sbin/ip"


def ip(*args: str) -> None:
    subprocess.run([IP, *args], check=True)


def socket_inodes(pid: int) -> set[str]:
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def tcp_rows(pid: int) -> list[list[str]]:
    """The rows of the kernel's TCP tables for the sockets among the descriptors of `pid`."""
    inodes = socket_inodes(pid)
    rows = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            row = line.split()
            if row[9] in inodes:
                rows.append(row)
    return rows


def tcp_sockets(pid: int) -> int:
    return len(tcp_rows(pid))


def unacked(pid: int) -> int:
    """Bytes the sockets of `pid` sent that their peers have not acknowledged yet."""
    return sum(int(row[4].split(":")[0], 16) for row in tcp_rows(pid))


def main(directory: pathlib.Path) -> dict:
    ip("link", "set", "lo", "up")
    for name, value in KEEPALIVE.items():
        pathlib.Path("/proc/sys/net/ipv4", name).write_text(f"{value}\n")
    with UdpEcho() as udp:
        config = make_config([account([tunnel("dns", "udp", udp.addr)], authtoken=TOKEN)],
                             **client_facing(proxy_pool=1, inspect_addr="disabled"))
        (directory / "devserver").mkdir()
        dev = DevServer(config, directory / "devserver")
        running = None
        try:
            (directory / "client").mkdir()
            running = Client(directory / "client").start("-log=stdout", "-log-level=DEBUG",
                                                         f"-authtoken={TOKEN}")
            running.wait_for_output(f"Tunnel established at {dev.urls['dns']}\n")
            dev.wait_idle_proxies(1)
            public = ("127.0.0.1", wire.url_port(dev.urls["dns"]))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
                sender.settimeout(wire.IO_TIMEOUT)
                sender.sendto(b"are you there", public)
                assert sender.recvfrom(100)[0] == b"are you there"
            dev.wait_idle_proxies(1)  # the carrier's replacement
            pid = running.proc.pid

            # Keep-alive is for idle connections: bytes still waiting for their ACK (a delayed
            # ACK lasts up to 200 ms) go by the retransmission limit instead.
            wire.wait_for(lambda: unacked(pid) == 0, "the client's bytes acknowledged")
            before = tcp_sockets(pid)

            ip("link", "set", "lo", "down")
            dropped = time.monotonic()
            while tcp_sockets(pid) and time.monotonic() - dropped < GONE_TIMEOUT:
                time.sleep(0.05)
            gone_after = time.monotonic() - dropped
            after = tcp_sockets(pid)

            log = running.stdout
            carrier = re.search(r'\[(pxy:[0-9a-f]+)\] Read message \{"Type":"StartProxy"'
                                r'[^\n]*"ConnectionProtocol":"udp"', log)
            registered = re.findall(r"\[(pxy:[0-9a-f]+)\] Writing message: "
                                    r'\{"Type":"RegProxy"', log)
            started = set(re.findall(r'\[(pxy:[0-9a-f]+)\] Read message \{"Type":"StartProxy"',
                                     log))
            idle = [pxy for pxy in registered if pxy not in started]
            return {
                "sockets_before": before,
                "sockets_after": after,
                "gone_after": round(gone_after, 2),
                "carrier_closed": bool(carrier) and f"[{carrier[1]}] Closing\n" in log,
                "idle_proxy_closed": bool(idle) and all(f"[{p}] Closing\n" in log for p in idle),
            }
        except BaseException:
            sys.stderr.write("client output:\n" + (running.stdout if running else "") +
                             "\ndevserver output:\n" + dev.log())
            raise
        finally:
            if running:
                running.stop()
            dev.stop()


if __name__ == "__main__":
    print(json.dumps(main(pathlib.Path(sys.argv[1]))))

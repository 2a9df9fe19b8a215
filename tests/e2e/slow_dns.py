"""A DNS server for a test: it answers A queries for the names it is given (other names: no such
name, AAAA: no address) over UDP, each only after a delay, as a slow or distant resolver does.
Every query is answered on a thread of its own, so the delay never queues one behind another."""
import socket
import struct
import threading
import time


class SlowDns:
    def __init__(self, host: str, names: dict[str, str], delay: float, port: int = 53):
        self.names = {name.lower().rstrip("."): address for name, address in names.items()}
        self.delay = delay
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((host, port))
        self._sock.settimeout(0.2)
        self.addr = self._sock.getsockname()
        self._lock = threading.Lock()
        self._queries: list[tuple[str, int]] = []  # (name, type) in order of arrival
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self._sock.close()

    def queries(self, name: str, qtype: int = 1) -> int:
        with self._lock:
            return sum(1 for q in self._queries if q == (name, qtype))

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                query, peer = self._sock.recvfrom(4096)
            except TimeoutError:
                continue
            except OSError:
                return
            threading.Thread(target=self._answer, args=(query, peer), daemon=True).start()

    def _answer(self, query: bytes, peer) -> None:
        parsed = question(query)
        if parsed is None:
            return
        name, qtype, end = parsed
        with self._lock:
            self._queries.append((name, qtype))
        time.sleep(self.delay)
        address = self.names.get(name)
        code = 0 if address is not None else 3
        answers = b""
        if address is not None and qtype == 1:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
        head = query[:2] + struct.pack(">BBHHHH", 0x81, 0x80 | code, 1, 1 if answers else 0, 0, 0)
        try:
            self._sock.sendto(head + query[12:end] + answers, peer)
        except OSError:
            pass


def question(query: bytes):
    """The name, type and end offset of a query's question, or None."""
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    if at + 5 > len(query):
        return None
    qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
    return ".".join(labels).lower(), qtype, at + 5

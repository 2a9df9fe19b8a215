"""Debian's squid as the HTTP proxy of a test: a private configuration that allows CONNECT to any
port of this machine and nothing else, its logs in a folder of its own, stopped at the end."""
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time

CONFIG = """http_port {host}:{port}
visible_hostname kelvo-e2e
acl to_this_machine dst 127.0.0.0/8
acl CONNECT method CONNECT
http_access allow CONNECT to_this_machine
http_access deny all
cache deny all
cache_mem 1 MB
pid_filename {dir}/squid.pid
access_log stdio:{dir}/access.log
cache_log {dir}/cache.log
cache_store_log none
coredump_dir {dir}
shutdown_lifetime 0 seconds
"""
START_TIMEOUT = 20.0


class Squid:
    def __init__(self, host: str, port: int):
        # squid drops its root rights for its own user, which must reach and write its logs: a
        # pytest folder's parents are closed to others.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="kelvo-squid-"))
        os.chmod(self.dir, 0o777)
        self.addr = f"{host}:{port}"
        self.config = self.dir / "squid.conf"
        self.config.write_text(CONFIG.format(host=host, port=port, dir=self.dir),
                               encoding="ascii")
        self.proc = subprocess.Popen([shutil.which("squid") or "/usr/sbin/squid", "-N", "-f",
                                      str(self.config)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                socket.create_connection((host, port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"squid did not start:\n{self.cache_log()}")
                time.sleep(0.1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def cache_log(self) -> str:
        path = self.dir / "cache.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def connects(self) -> list[str]:
        """The targets of the CONNECT requests squid has logged, in order."""
        path = self.dir / "access.log"
        if not path.exists():
            return []
        return [fields[6] for fields in (line.split() for line in path.read_text().splitlines())
                if len(fields) > 6 and fields[5] == "CONNECT"]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

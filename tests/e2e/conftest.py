"""Shared fixtures: the built programs, run as real processes."""
import os
import pathlib
import shutil
import signal
import subprocess
import threading
import time

import pytest

from devserver import BUILD_DIR, devserver, start_devserver  # noqa: F401  (fixtures)
from local_services import TcpEcho


class Client:
    """A private copy of the client binary, so that each test owns the config.ini beside it."""

    def __init__(self, directory: pathlib.Path):
        self.dir = directory
        self.path = directory / "kelvo"
        shutil.copy2(BUILD_DIR / "kelvo", self.path)
        self.started: list[RunningClient] = []

    def write_config(self, text: str) -> None:
        (self.dir / "config.ini").write_text(text, encoding="utf-8")

    def _env(self, env):
        full_env = {k: v for k, v in os.environ.items() if k.lower() != "http_proxy"}
        full_env.update(env or {})
        return full_env

    def run(self, *args, env=None, cwd=None, argv0=None, timeout=20):
        cmd = [argv0 or str(self.path), *args]
        # A session of its own: no controlling terminal, so the client draws no status screen
        # on the terminal the tests were started from.
        return subprocess.run(cmd, executable=str(self.path), capture_output=True,
                              start_new_session=True,
                              env=self._env(env), cwd=cwd or self.dir, timeout=timeout)

    def start(self, *args, env=None) -> "RunningClient":
        """Starts the client in the background; it is stopped at the end of the test."""
        running = RunningClient([str(self.path), *args], self._env(env), self.dir)
        self.started.append(running)
        return running


class RunningClient:
    """A client process whose standard output and error are collected line by line as they come
    (with -log=stdout its log is on standard output)."""

    def __init__(self, cmd, env, cwd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     start_new_session=True,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd)
        self._lock = threading.Lock()
        self._out: list[str] = []
        self._err: list[str] = []
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self._out),
                                          daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self._err),
                                          daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, into: list[str]) -> None:
        for raw in stream:
            line = raw.decode("utf-8", errors="replace")
            with self._lock:
                into.append(line)

    @property
    def stdout(self) -> str:
        with self._lock:
            return "".join(self._out)

    @property
    def stderr(self) -> str:
        with self._lock:
            return "".join(self._err)

    def lines(self) -> list[str]:
        with self._lock:
            return list(self._out)

    def wait_for_output(self, text: str, timeout: float = 20.0, count: int = 1) -> str:
        """Waits until `text` has appeared `count` times on standard output; returns the line of
        its last appearance."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.lines() if text in line]
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() > deadline or (self.proc.poll() is not None and not found):
                raise AssertionError(
                    f"{text!r} x{count} not seen within {timeout} s "
                    f"(exit {self.proc.poll()}):\n{self.stdout}\nstderr:\n{self.stderr}")
            time.sleep(0.02)

    def wait(self, timeout: float = 20.0) -> int:
        """Waits for the process to end by itself and for its output; returns the exit status."""
        status = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(5)
        return status

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.wait()


@pytest.fixture
def client(tmp_path):
    c = Client(tmp_path)
    yield c
    for running in c.started:
        running.stop()


@pytest.fixture
def echo():
    """A TCP echo service, the local end of a tunnel in many tests."""
    with TcpEcho() as service:
        yield service


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report carries the output of the devservers it started."""
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for i, server in enumerate(getattr(item, "devservers", [])):
            report.sections.append((f"devserver {i} output", server.log()))
        c = getattr(item, "funcargs", {}).get("client")
        for i, running in enumerate(getattr(c, "started", [])):
            report.sections.append((f"client {i} output", running.stdout + running.stderr))

"""Shared fixtures: the built programs, run as real processes."""
import os
import pathlib
import shutil
import subprocess

import pytest

from devserver import BUILD_DIR, devserver, start_devserver  # noqa: F401  (fixtures)


class Client:
    """A private copy of the client binary, so that each test owns the config.ini beside it."""

    def __init__(self, directory: pathlib.Path):
        self.dir = directory
        self.path = directory / "kelvo"
        shutil.copy2(BUILD_DIR / "kelvo", self.path)

    def write_config(self, text: str) -> None:
        (self.dir / "config.ini").write_text(text, encoding="utf-8")

    def run(self, *args, env=None, cwd=None, argv0=None, timeout=20):
        full_env = {k: v for k, v in os.environ.items() if k.lower() != "http_proxy"}
        full_env.update(env or {})
        cmd = [argv0 or str(self.path), *args]
        return subprocess.run(cmd, executable=str(self.path), capture_output=True, env=full_env,
                              cwd=cwd or self.dir, timeout=timeout)


@pytest.fixture
def client(tmp_path):
    return Client(tmp_path)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report carries the output of the devservers it started."""
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for i, server in enumerate(getattr(item, "devservers", [])):
            report.sections.append((f"devserver {i} output", server.log()))

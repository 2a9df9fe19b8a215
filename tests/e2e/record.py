"""Figures of the fault tests: with KELVO_FAULT_RECORD naming a file, each fault test appends one
JSON line to it, {"fault": name, "survived": bool, "transfers": N, "bytes": N, "bytes_lost": N,
"fds_before": N, "fds_after": N, "rss_before_kib": N, "rss_after_kib": N}, fields that do not
apply left out. Without the variable nothing is written.

transfers: the transfers that were not themselves cut by the fault; bytes: what their public
users sent, each byte of which had to come back (or through) intact; bytes_lost: the part of
it that did not. fds: the client's sockets beside its idle proxy connections, once settled;
rss: the client's resident memory in KiB, at the start and once settled."""
import json
import os

import pytest

ENV = "KELVO_FAULT_RECORD"
FIELDS = ("fault", "survived", "transfers", "bytes", "bytes_lost", "fds_before", "fds_after",
          "rss_before_kib", "rss_after_kib")


def record(fault: str, **figures) -> None:
    """Appends one line for `fault`; the figures are the FIELDS after "fault"."""
    unknown = set(figures) - set(FIELDS[1:])
    assert not unknown, f"not a recorded figure: {sorted(unknown)}"
    path = os.environ.get(ENV)
    if not path:
        return
    line = {"fault": fault, **{name: figures[name] for name in FIELDS[1:] if name in figures}}
    # One write of one whole line, so lines of concurrent runs never interleave.
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(line, separators=(",", ":")) + "\n")


class Figures:
    """What one fault test measured, written when the test ends, also when it failed half-way
    (then with what it had measured so far). `alive`, when set, tells at that moment whether the
    client still runs (or ended as it should), unless the test set `survived` itself."""

    def __init__(self):
        self.fault: str | None = None
        self.values: dict = {}
        self.alive = None

    def set(self, **figures) -> None:
        self.values.update(figures)

    def write(self) -> None:
        if self.fault is None:
            return
        values = dict(self.values)
        if "survived" not in values:
            values["survived"] = bool(self.alive()) if self.alive else False
        record(self.fault, **values)


@pytest.fixture
def fault_figures(client):
    """A Figures for the test, recorded at its end while its client still runs (this fixture
    comes after `client`, so it is finished before the client is stopped)."""
    figures = Figures()
    yield figures
    figures.write()

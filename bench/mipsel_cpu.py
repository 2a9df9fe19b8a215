#!/usr/bin/python3
"""CPU per MiB of the mipsel client carrying a TCP tunnel under qemu-mipsel, with each TLS 1.3
suite forced in turn, beside Debian's mipsel `ssh -R` (openssh-client from the mipsel archive)
doing the same transfer under the same emulator with each of its AEAD ciphers.

One public connection sends SIZE bytes through the tunnel to a local echo service and reads them
back: the client (or ssh) decrypts and encrypts every byte once. The figure is the user + system
CPU of the emulator process running it, over the MiB it carried (both ways), all on 127.0.0.1.
The tunnel server is the native devserver of --build; its suite is forced through an OpenSSL
configuration of its own (the mipsel client offers all three).

With --strace each program also carries one more round trip under `qemu-mipsel -strace` (not
timed), and the rows add its system calls per MiB and, among them, the clock reads: under the
emulator, as on a router whose kernel has no clock vDSO for MIPS, each clock read is a real system
call. --client NAME=DIR measures the client of another mipsel build directory (an older build,
say) beside --mipsel-build's, in the same run.

Usage: bench/mipsel_cpu.py [--build DIR] [--mipsel-build DIR] [--mib N] [--strace]
                           [--client NAME=DIR]... [--no-ssh]
Needs `make mipsel`, the native devserver, and openssh-server (scripts/setup --bench).
"""
import argparse
import ctypes
import getpass
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--build", default=str(ROOT / "build"))
parser.add_argument("--mipsel-build", default=str(ROOT / "build-mipsel"))
parser.add_argument("--mib", type=int, default=16, help="MiB sent each way (default 16)")
parser.add_argument("--strace", action="store_true",
                    help="also count system calls and clock reads per MiB")
parser.add_argument("--client", action="append", default=[], metavar="NAME=DIR",
                    help="the client of another mipsel build directory, labelled NAME")
parser.add_argument("--no-ssh", action="store_true", help="leave ssh -R out")
args = parser.parse_args()

BUILD = pathlib.Path(args.build).resolve()
MIPSEL = pathlib.Path(args.mipsel_build).resolve()
os.environ["KELVO_BUILD_DIR"] = str(BUILD)
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "scripts"))
sys.path.insert(0, str(ROOT / "bench"))

import devserver as ds  # noqa: E402
from conftest import RunningClient  # noqa: E402
from elf_libs import read_cache  # noqa: E402
from local_services import TcpEcho  # noqa: E402
from procfs import cpu_seconds  # noqa: E402

TOKEN = "mipsel-cpu-token"
SUITES = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]
SSH_CIPHERS = ["aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"]
SIZE = args.mib << 20
CLONE_NEWNET = 0x40000000


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port: int, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def round_trip(port: int) -> None:
    """SIZE bytes out through the public port and the same bytes back."""
    data = os.urandom(1 << 16)
    with socket.create_connection(("127.0.0.1", port), timeout=120) as public:
        def send() -> None:
            for _ in range(SIZE >> 16):
                public.sendall(data)
        sender = threading.Thread(target=send)
        sender.start()
        got = 0
        while got < SIZE:
            chunk = public.recv(1 << 16)
            if not chunk:
                raise SystemExit(f"mipsel_cpu: the tunnel closed after {got} bytes")
            got += len(chunk)
        sender.join()


MIB_CARRIED = 2 * SIZE / (1 << 20)
SYSCALL = re.compile(rb"^\d+ (\w+)\(", re.MULTILINE)
CLOCK_READS = {b"clock_gettime", b"clock_gettime64", b"gettimeofday", b"time"}


def measured(pid: int, port: int) -> float:
    """CPU seconds of `pid` per MiB carried (both ways) by one round trip."""
    round_trip(port)  # warm: the emulator translates the code paths once
    before = cpu_seconds(pid)
    round_trip(port)
    return (cpu_seconds(pid) - before) / MIB_CARRIED


def syscalls(port: int, log: pathlib.Path) -> tuple[float, float]:
    """(system calls, clock reads) per MiB of one round trip, from the emulator's -strace log."""
    start = log.stat().st_size
    round_trip(port)
    time.sleep(0.5)  # the log lags the last bytes a little
    with log.open("rb") as f:
        f.seek(start)
        names = SYSCALL.findall(f.read())
    clocks = sum(1 for n in names if n in CLOCK_READS)
    return len(names) / MIB_CARRIED, clocks / MIB_CARRIED


def traced(emulator: list[str], log: pathlib.Path | None) -> list[str]:
    """The emulator's command, with -strace into `log` when one is given. The trace goes to the
    program's standard error, sent to the file by a shell that then becomes the emulator (same
    pid): `-D file` would not do, as ssh closes every descriptor above 2, qemu's log among them."""
    if log is None:
        return emulator
    return ["sh", "-c", 'exec "$@" 2>>"$0"', str(log), emulator[0], "-strace", *emulator[1:]]


def passes(where: pathlib.Path) -> list[pathlib.Path | None]:
    """A timed pass, then with --strace a traced one (tracing costs CPU: never both at once)."""
    if not args.strace:
        return [None]
    where.mkdir(exist_ok=True)
    return [None, where / "strace.log"]


def add(rows: dict[str, list[float]], name: str, pid: int, port: int,
        log: pathlib.Path | None) -> None:
    """The timed pass's CPU per MiB first, the traced pass's counts after it."""
    if log is None:
        rows.setdefault(name, []).insert(0, measured(pid, port))
    else:
        rows.setdefault(name, []).extend(syscalls(port, log))
    print(f"  ({name}: {', '.join(f'{v:.4g}' for v in rows[name])})", file=sys.stderr, flush=True)


def clients() -> list[tuple[str, pathlib.Path]]:
    """(label, mipsel build directory) of every client measured."""
    extra = []
    for given in args.client:
        name, sep, path = given.partition("=")
        if not sep or not (pathlib.Path(path) / "kelvo").is_file():
            raise SystemExit(f"mipsel_cpu: --client wants NAME=DIR of a mipsel build, not {given!r}")
        extra.append((name, pathlib.Path(path).resolve()))
    return [("kelvo", MIPSEL), *extra]


def kelvo_rows(echo: TcpEcho, scratch: pathlib.Path) -> dict[str, list[float]]:
    emulator = [p for p in read_cache(MIPSEL, "CMAKE_CROSSCOMPILING_EMULATOR").split(";") if p]
    rows: dict[str, list[float]] = {}
    for (label, build), suite in [(c, s) for c in clients() for s in SUITES]:
        ca = build / "local-ca"  # the roots its client was built with
        where = scratch / f"{label}-{suite}"
        for log in passes(where):
            run = where / ("traced" if log else "timed")
            run.mkdir(parents=True)
            conf = run / "openssl.cnf"
            conf.write_text("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                            "system_default = defaults\n[defaults]\nMinProtocol = TLSv1.3\n"
                            f"Ciphersuites = {suite}\n")
            os.environ["OPENSSL_CONF"] = str(conf)  # the devserver's; the client reads none
            config = ds.make_config(
                [ds.account([ds.tunnel("echo", "tcp", echo.addr)], authtoken=TOKEN)],
                **ds.client_facing(proxy_pool=1, inspect_addr="disabled",
                                   auth_listen=read_cache(build, "KELVO_AUTH_HOST"),
                                   app_token=read_cache(build, "KELVO_APP_TOKEN"),
                                   sign_salt=read_cache(build, "KELVO_SIGN_SALT"),
                                   cert=str(ca / "server-chain.crt"),
                                   key=str(ca / "server.key")))
            dev = ds.DevServer(config, run)
            del os.environ["OPENSSL_CONF"]
            shutil.copy2(build / "kelvo", run / "kelvo")
            env = {k: v for k, v in os.environ.items() if k.lower() != "http_proxy"}
            client = RunningClient([*traced(emulator, log), str(run / "kelvo"), "-log=stdout",
                                    "-log-level=INFO", f"-authtoken={TOKEN}"], env, run)
            try:
                client.wait_for_output(f"Tunnel established at {dev.urls['echo']}\n",
                                       timeout=120)
                dev.wait_idle_proxies(1, timeout=120)
                add(rows, f"{label}, {suite}", client.proc.pid,
                    ds.wire.url_port(dev.urls["echo"]), log)
            finally:
                client.stop()
                dev.stop()
    return rows


def mipsel_ssh_root() -> pathlib.Path:
    """Debian's mipsel openssh-client and every library it needs, unpacked (cached)."""
    root = MIPSEL / "bench-ssh-root"
    if (root / "usr/bin/ssh").exists():
        return root
    sysroot = pathlib.Path(read_cache(MIPSEL, "KELVO_MIPSEL_SYSROOT"))
    env = {**os.environ, "APT_CONFIG": f"{sysroot}.apt/apt.conf"}
    sandbox = ["-o", f"APT::Sandbox::User={getpass.getuser()}"]
    plan = subprocess.run(["apt-get", *sandbox, "-s", "-qq", "install", "--no-install-recommends",
                           "openssh-client"], env=env, check=True, capture_output=True,
                          text=True).stdout
    wanted = [f"{line.split()[1]}={line.split()[2].strip('()')}" for line in plan.splitlines()
              if line.startswith("Inst ")]
    debs = MIPSEL / "bench-ssh-debs"
    shutil.rmtree(debs, ignore_errors=True)
    debs.mkdir()
    subprocess.run(["apt-get", *sandbox, "download", "-qq", *wanted], env=env, cwd=debs,
                   check=True)
    tmp = root.with_name(root.name + ".tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    tmp.mkdir()
    for deb in sorted(debs.glob("*.deb")):
        subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp)], check=True)
    shutil.rmtree(debs)
    tmp.rename(root)
    return root


def ssh_rows(echo: TcpEcho, scratch: pathlib.Path) -> dict[str, list[float]]:
    sshd_bin = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.path.exists(sshd_bin):
        print("  (no sshd: scripts/setup --bench installs it; ssh -R left out)")
        return {}
    root = mipsel_ssh_root()
    qemu = shutil.which("qemu-mipsel")
    d = scratch / "ssh"
    d.mkdir()
    for key in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / key)],
                       check=True)
    shutil.copy(d / "user.pub", d / "authorized_keys")
    port = free_port()
    (d / "sshd_config").write_text(
        f"ListenAddress 127.0.0.1:{port}\nHostKey {d / 'host'}\nPidFile {d / 'sshd.pid'}\n"
        f"AuthorizedKeysFile {d / 'authorized_keys'}\nStrictModes no\nUsePAM no\n"
        "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nGatewayPorts no\n"
        "X11Forwarding no\nPrintMotd no\n")
    if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
        os.makedirs("/run/sshd", mode=0o755)
    sshd = subprocess.Popen([sshd_bin, "-D", "-e", "-f", str(d / "sshd_config")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows: dict[str, list[float]] = {}
    try:
        wait_port(port)
        for cipher, log in [(c, p) for c in SSH_CIPHERS for p in passes(d / c)]:
            public = free_port()
            ssh = subprocess.Popen(
                [*traced([qemu, "-L", str(root)], log), str(root / "usr/bin/ssh"), "-N",
                 "-F", "/dev/null",
                 "-i", str(d / "user"), "-p", str(port), "-c", cipher, "-o", "BatchMode=yes",
                 "-o", "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={d / 'known'}",
                 "-o", "ExitOnForwardFailure=yes", "-R", f"127.0.0.1:{public}:{echo.addr}",
                 f"{getpass.getuser()}@127.0.0.1"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_port(public, timeout=120)
                add(rows, f"ssh -R, {cipher}", ssh.pid, public, log)
            finally:
                ssh.kill()
                ssh.wait()
    finally:
        sshd.terminate()
        sshd.wait()
    return rows


def private_network() -> None:
    """As root, the measurements run in a network namespace of their own: the account API's fixed
    address is then never held by another run."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "no network namespace")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def main() -> None:
    print(f"CPU per MiB under qemu-mipsel ({args.mib} MiB each way, echoed)")
    ssh = not args.no_ssh and (shutil.which("sshd") or os.path.exists("/usr/sbin/sshd"))
    if ssh:
        mipsel_ssh_root()  # fetched before the network is left behind
    private_network()
    with tempfile.TemporaryDirectory(prefix="kelvo-mipsel-cpu-") as scratch_name, \
            TcpEcho() as echo:
        scratch = pathlib.Path(scratch_name)
        rows = {**kelvo_rows(echo, scratch), **(ssh_rows(echo, scratch) if ssh else {})}
    best_ssh = min((v[0] for k, v in rows.items() if k.startswith("ssh")), default=None)
    for name, (cpu, *calls) in rows.items():
        ratio = f"  {cpu / best_ssh:.2f}x ssh's best" if best_ssh else ""
        counts = (f"  {calls[0]:8.0f} syscalls/MiB {calls[1]:7.0f} clock reads/MiB"
                  if calls else "")
        print(f"  {name:42} {cpu * 1000:7.1f} ms/MiB{ratio}{counts}")


if __name__ == "__main__":
    main()

"""The release tarballs of `make dist`: each holds one static client and its few files, checksums
that match, and nothing else; the same builds give the same bytes; the amd64 client starts in an
empty root (the mipsel one is run end to end there by test_mipsel.py).

Runs only when KELVO_DIST names the folder of the tarballs (`make test-mipsel-dist` sets it);
KELVO_STATIC_BUILD_DIR and KELVO_MIPSEL_BUILD_DIR name the builds they were made from."""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = os.environ.get("KELVO_DIST", "")
pytestmark = pytest.mark.skipif(not DIST, reason="KELVO_DIST names no folder of release tarballs")

# ELF machine numbers of the release architectures.
MACHINE = {"amd64": 62, "mipsel": 8}
FILES = {"kelvo", "README", "config.ini", "kelvo.service", "kelvo.init", "SHA256SUMS"}


def version() -> str:
    for line in (ROOT / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project(kelvo VERSION "):
            return line.split()[2]
    raise AssertionError("no version in CMakeLists.txt")


def tarballs() -> dict[str, pathlib.Path]:
    found = {arch: pathlib.Path(DIST) / f"kelvo-{version()}-linux-{arch}.tar.gz"
             for arch in MACHINE}
    assert all(p.is_file() for p in found.values()), f"tarballs missing in {DIST}"
    return found


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("arch", sorted(MACHINE))
def test_tarball_holds_one_static_client_its_files_and_matching_checksums(arch, tmp_path):
    tarball = tarballs()[arch]
    folder = tarball.name.removesuffix(".tar.gz")
    assert (tarball.with_name(tarball.name + ".sha256").read_text()
            == f"{sha256(tarball.read_bytes())}  {tarball.name}\n")
    with tarfile.open(tarball) as tar:
        members = {m.name: m for m in tar.getmembers()}
        assert set(members) == {folder} | {f"{folder}/{name}" for name in FILES}
        content = {name: tar.extractfile(members[f"{folder}/{name}"]).read() for name in FILES}
        modes = {name: members[f"{folder}/{name}"].mode for name in FILES}
    assert modes["kelvo"] & 0o111 and modes["kelvo.init"] & 0o111

    sums = dict(reversed(line.split("  ", 1))
                for line in content["SHA256SUMS"].decode().splitlines())
    assert sums == {name: sha256(content[name]) for name in FILES - {"SHA256SUMS"}}

    binary = content["kelvo"]
    assert binary[:4] == b"\x7fELF"
    assert int.from_bytes(binary[18:20], "little") == MACHINE[arch]
    (tmp_path / "kelvo").write_bytes(binary)
    headers = subprocess.run(["readelf", "-lW", str(tmp_path / "kelvo")], check=True,
                             capture_output=True, text=True).stdout
    assert "INTERP" not in headers, "the client needs a program interpreter: not static"
    assert "DYNAMIC" not in headers, "the client needs shared libraries"

    readme = content["README"].decode()
    assert re.search(r"@[A-Z]+@", readme) is None, "a placeholder is left in the README"
    assert f"Kelvo {version()} for linux/{arch}" in readme
    assert "musl" in readme and "lib/" not in readme
    assert "musl" in content["kelvo.init"].decode()


def test_the_same_builds_give_the_same_tarballs(tmp_path):
    builds = (os.environ.get("KELVO_STATIC_BUILD_DIR", ""),
              os.environ.get("KELVO_MIPSEL_BUILD_DIR", ""))
    if not all(builds):
        pytest.skip("KELVO_STATIC_BUILD_DIR and KELVO_MIPSEL_BUILD_DIR name no builds")
    subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "dist"), "--build", builds[0],
                    "--mipsel-build", builds[1], "--out", str(tmp_path)], check=True,
                   capture_output=True)
    for arch, tarball in tarballs().items():
        again = tmp_path / tarball.name
        assert sha256(again.read_bytes()) == sha256(tarball.read_bytes()), arch


def test_amd64_client_starts_in_an_empty_root(tmp_path):
    if os.uname().machine != "x86_64":
        pytest.skip("the amd64 client runs on x86_64 only")
    if os.geteuid() != 0 or shutil.which("chroot") is None:
        pytest.skip("the empty-root run needs root and chroot")
    root = tmp_path / "root"
    root.mkdir()
    subprocess.run(["tar", "-xzf", str(tarballs()["amd64"]), "-C", str(root)], check=True)
    inside = f"/kelvo-{version()}-linux-amd64/kelvo"
    run = subprocess.run(["chroot", str(root), inside, "version"], capture_output=True, text=True,
                         timeout=30)
    assert (run.returncode, run.stdout, run.stderr) == (0, f"{version()}\n", "")
    usage = subprocess.run(["chroot", str(root), inside, "help"], capture_output=True,
                           text=True, timeout=30)
    assert "-authtoken" in usage.stdout + usage.stderr

"""Which shared libraries an ELF program needs, for scripts/footprint and scripts/dist."""
import pathlib
import subprocess

# The C library's own files: every glibc system has them, so a release does not carry them.
C_LIBRARY = ("libc.so", "libm.so", "ld.so", "ld-linux", "libpthread.so", "libdl.so", "librt.so",
             "libresolv.so", "libnss_", "libutil.so", "libanl.so")
# The C++ runtime beside it, which small devices often lack.
CXX_RUNTIME = ("libstdc++.so", "libgcc_s.so", "libatomic.so")


def needed(binary: pathlib.Path) -> list[str]:
    """The sonames `binary` names as NEEDED."""
    dyn = subprocess.run(["readelf", "-d", str(binary)], check=True, capture_output=True,
                         text=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in dyn.splitlines() if "(NEEDED)" in line]


def library_closure(names: list[str], dirs: list[pathlib.Path]) -> dict[str, pathlib.Path]:
    """The named shared libraries and every one they need in turn, found in `dirs`."""
    found: dict[str, pathlib.Path] = {}
    todo = list(names)
    while todo:
        name = todo.pop()
        if name in found:
            continue
        path = next((d / name for d in dirs if (d / name).exists()), None)
        if path is None:
            raise SystemExit(f"{name} is not in {[str(d) for d in dirs]}")
        found[name] = path.resolve()
        todo.extend(needed(found[name]))
    return found


def is_c_library(name: str) -> bool:
    return name.startswith(C_LIBRARY)


def is_runtime(name: str) -> bool:
    return name.startswith(C_LIBRARY + CXX_RUNTIME)


def read_cache(build_dir: pathlib.Path, name: str) -> str:
    """A value of the build's CMakeCache.txt."""
    for line in (build_dir / "CMakeCache.txt").read_text(encoding="utf-8").splitlines():
        key, sep, value = line.partition("=")
        if sep and key.split(":")[0] == name:
            return value
    raise KeyError(name)


def mipsel_library_dirs(build_dir: pathlib.Path) -> list[pathlib.Path]:
    sysroot = pathlib.Path(read_cache(build_dir, "KELVO_MIPSEL_SYSROOT"))
    return [sysroot / "lib/mipsel-linux-gnu", sysroot / "usr/lib/mipsel-linux-gnu"]


def native_library_dirs() -> list[pathlib.Path]:
    triplet = subprocess.run(["gcc", "-print-multiarch"], check=True, capture_output=True,
                             text=True).stdout.strip()
    return [pathlib.Path(f"/lib/{triplet}"), pathlib.Path(f"/usr/lib/{triplet}")]

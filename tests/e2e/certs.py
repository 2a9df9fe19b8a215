"""Server certificates made with the openssl command for a test: issued by a CA given (the
build's own intermediate, which the client embeds, or one of the test's), self-signed, and with a
validity that ended or has not begun."""
import pathlib
import subprocess

from devserver import BUILD_DIR

LOCAL_CA = BUILD_DIR / "local-ca"
# The embedded trust anchor and its key: what the build's tunnel server certificate comes from.
EMBEDDED_CA = (LOCAL_CA / "intermediate.crt", LOCAL_CA / "intermediate.key")

SERVER_EXTENSIONS = """[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {names}
"""

# `openssl ca` alone takes any start and end date; a throw-away database per certificate.
CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
database = {dir}/{name}.index
new_certs_dir = {dir}
serial = {dir}/{name}.serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
"""


def openssl(*args, cwd) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


def new_ca(directory: pathlib.Path, name: str) -> tuple[pathlib.Path, pathlib.Path]:
    """A self-signed CA of the test's own: (certificate, key)."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "30",
            "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return directory / f"{name}.crt", directory / f"{name}.key"


def server_cert(directory: pathlib.Path, name: str, names: str, ca=None, *,
                start: str | None = None, end: str | None = None) -> tuple[str, str]:
    """A server certificate for the subjectAltName `names` ("IP:127.0.0.1, DNS:x"), issued by
    `ca` (certificate, key), or self-signed when none; `start` and `end` as YYYYMMDDHHMMSSZ,
    else valid from now for 30 days. Returns (chain file: the certificate, then the CA's;
    key file)."""
    (directory / f"{name}.cnf").write_text(SERVER_EXTENSIONS.format(names=names),
                                           encoding="ascii")
    key = f"{name}.key"
    if ca is None:
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-subj", f"/CN={name}", "-days", "30", "-out", f"{name}.crt",
                "-extensions", "server", "-config", f"{name}.cnf", cwd=directory)
        return str(directory / f"{name}.crt"), str(directory / key)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-subj", f"/CN={name}", "-out", f"{name}.csr", cwd=directory)
    (directory / f"{name}.ca.cnf").write_text(CA_CONFIG.format(dir=directory, name=name),
                                              encoding="ascii")
    (directory / f"{name}.index").write_text("", encoding="ascii")
    (directory / f"{name}.serial").write_text("1000\n", encoding="ascii")
    dates = (["-startdate", start] if start else []) + (["-enddate", end] if end else ["-days", "30"])
    openssl("ca", "-batch", "-notext", "-config", f"{name}.ca.cnf", "-cert", str(ca[0]),
            "-keyfile", str(ca[1]), "-in", f"{name}.csr", "-out", f"{name}.crt",
            "-extfile", f"{name}.cnf", "-extensions", "server", *dates, cwd=directory)
    chain = directory / f"{name}-chain.crt"
    chain.write_bytes((directory / f"{name}.crt").read_bytes() + pathlib.Path(ca[0]).read_bytes())
    return str(chain), str(directory / key)

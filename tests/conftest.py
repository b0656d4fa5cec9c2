"""Shared fixtures: fresh interpreters, local HTTP and HTTPS servers, fitted ensembles."""

import datetime
import http.server
import ipaddress
import json
import os
import ssl
import struct
import subprocess
import sys
import textwrap
import threading
import urllib.request

import pytest


def run_python(code: str, env: dict | None = None, check: bool = True) -> subprocess.CompletedProcess:
    """Run `code` in a fresh interpreter of the same environment; return the finished process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def fresh_python():
    """Callable running code in a new interpreter: fresh_python(code, env=None, check=True)."""
    return run_python


# ---- the .mtd frame, for checking written files and forging damaged ones ----


class MtdFile:
    """The five fields of a .mtd file, split without the package's help."""

    def __init__(self, data: bytes):
        self.magic = data[:4]
        (self.info_len,) = struct.unpack("<Q", data[4:12])
        self.header = data[12 : 12 + self.info_len]
        (self.payload_len,) = struct.unpack("<Q", data[12 + self.info_len : 20 + self.info_len])
        self.payload = data[20 + self.info_len : 20 + self.info_len + self.payload_len]
        self.trailing = data[20 + self.info_len + self.payload_len :]
        self.info = json.loads(self.header)

    @classmethod
    def read(cls, path) -> "MtdFile":
        with open(path, "rb") as f:
            return cls(f.read())


def frame(header: bytes, payload: bytes, info_len: int | None = None, payload_len: int | None = None) -> bytes:
    """A .mtd file of these fields; the two lengths can be forged."""
    return (
        b"MTD1"
        + struct.pack("<Q", len(header) if info_len is None else info_len)
        + header
        + struct.pack("<Q", len(payload) if payload_len is None else payload_len)
        + payload
    )


@pytest.fixture
def mtd_file():
    """MtdFile: mtd_file(bytes) or mtd_file.read(path) splits a dump into its fields."""
    return MtdFile


@pytest.fixture
def mtd_frame():
    """frame(header, payload, info_len=None, payload_len=None) -> bytes of a .mtd file."""
    return frame


# ---- a real HTTP(S) server on 127.0.0.1 ------------------------------------


class DumpServer:
    """Serves `files` (URL path -> bytes) and records the headers of every request."""

    def __init__(self, scheme: str):
        self.scheme = scheme
        self.files: dict[str, bytes] = {}
        self.requests: list[dict[str, str]] = []
        self.httpd = None

    def url(self, name: str) -> str:
        host, port = self.httpd.server_address[:2]
        return f"{self.scheme}://{host}:{port}/{name}"

    def last_headers(self) -> dict[str, str]:
        return self.requests[-1]


def _start(server: DumpServer, context: ssl.SSLContext | None = None):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            server.requests.append(dict(self.headers.items()))
            body = server.files.get(self.path.lstrip("/"))
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if context is not None:
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    server.httpd = httpd
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    return thread


@pytest.fixture
def http_server(monkeypatch):
    """A plain HTTP server on 127.0.0.1 in a thread (DumpServer)."""
    monkeypatch.setenv("no_proxy", "*")
    server = DumpServer("http")
    thread = _start(server)
    yield server
    server.httpd.shutdown()
    server.httpd.server_close()
    thread.join()


def _self_signed(tmp_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_file = tmp_path / "server-cert.pem"
    key_file = tmp_path / "server-key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    return cert_file, key_file


@pytest.fixture
def https_server(tmp_path_factory, monkeypatch):
    """An HTTPS server on 127.0.0.1 with a self-signed certificate that the
    client trusts through SSL_CERT_FILE. urlopen's shared opener made its TLS
    context (reading SSL_CERT_FILE) when first used, so it is dropped before
    and after: the next urlopen builds a new one from the current environment."""
    cert_file, key_file = _self_signed(tmp_path_factory.mktemp("tls"))
    monkeypatch.setenv("SSL_CERT_FILE", str(cert_file))
    urllib.request.install_opener(None)
    monkeypatch.setenv("no_proxy", "*")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server = DumpServer("https")
    thread = _start(server, context)
    yield server
    server.httpd.shutdown()
    server.httpd.server_close()
    thread.join()
    urllib.request.install_opener(None)


# ---- models users really dump ----------------------------------------------


@pytest.fixture(scope="session")
def fitted_voting_regressor():
    """A small VotingRegressor fitted on synthetic data, with its training inputs."""
    import numpy as np
    from sklearn.ensemble import RandomForestRegressor, VotingRegressor
    from sklearn.linear_model import LinearRegression
    from sklearn.tree import DecisionTreeRegressor

    rng = np.random.default_rng(7)
    x = rng.uniform(-1, 1, size=(60, 3))
    y = x @ np.array([1.5, -2.0, 0.5]) + 0.1 * rng.standard_normal(60)
    model = VotingRegressor(
        [
            ("lin", LinearRegression()),
            ("tree", DecisionTreeRegressor(max_depth=4, random_state=0)),
            ("forest", RandomForestRegressor(n_estimators=5, max_depth=3, random_state=0)),
        ]
    ).fit(x, y)
    return model, x

"""Shared fixtures: fresh interpreters, local HTTP and HTTPS servers, fitted ensembles."""

import contextlib
import datetime
import http.server
import ipaddress
import json
import os
import socket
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


# ---- real HTTP(S) servers on 127.0.0.1 and 127.0.0.2 -----------------------


class DumpServer:
    """Serves `files` (URL path -> bytes) and records the headers of every request.

    `redirects` maps a URL path to a Location answered with 302; `declared`
    maps a URL path to the Content-Length sent in place of the true one (None:
    no Content-Length, the body ends when the connection closes)."""

    def __init__(self, scheme: str, host: str = "127.0.0.1"):
        self.scheme = scheme
        self.host = host
        self.files: dict[str, bytes] = {}
        self.redirects: dict[str, str] = {}
        self.declared: dict[str, int | None] = {}
        self.requests: list[dict[str, str]] = []
        self.paths: list[str] = []
        self.httpd = None

    def url(self, name: str) -> str:
        host, port = self.httpd.server_address[:2]
        return f"{self.scheme}://{host}:{port}/{name}"

    def last_headers(self) -> dict[str, str]:
        return self.requests[-1]


def _start(server: DumpServer, context: ssl.SSLContext | None = None):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            name = self.path.lstrip("/")
            server.requests.append(dict(self.headers.items()))
            server.paths.append(name)
            if name in server.redirects:
                self.send_response(302)
                self.send_header("Location", server.redirects[name])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = server.files.get(name)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            length = server.declared.get(name, len(body))
            if length is not None:
                self.send_header("Content-Length", str(length))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer((server.host, 0), Handler)
    if context is not None:
        httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    server.httpd = httpd
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    return thread


@contextlib.contextmanager
def _serving(server: DumpServer, context: ssl.SSLContext | None = None):
    thread = _start(server, context)
    try:
        yield server
    finally:
        server.httpd.shutdown()
        server.httpd.server_close()
        thread.join()


@pytest.fixture
def http_server(monkeypatch):
    """A plain HTTP server on 127.0.0.1 in a thread (DumpServer)."""
    monkeypatch.setenv("no_proxy", "*")
    with _serving(DumpServer("http")) as server:
        yield server


@pytest.fixture
def start_http_server(monkeypatch):
    """start_http_server(host="127.0.0.1") -> a further plain HTTP DumpServer
    (another port, or another host such as 127.0.0.2); stopped when the test ends."""
    monkeypatch.setenv("no_proxy", "*")
    with contextlib.ExitStack() as stack:
        yield lambda host="127.0.0.1": stack.enter_context(_serving(DumpServer("http", host)))


class SilentServer:
    """Accepts connections on 127.0.0.1, answers each request with `reply`
    (possibly nothing) and then says nothing more until the test ends."""

    def __init__(self, reply: bytes):
        self.reply = reply
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.stop = threading.Event()
        self.connections: list[socket.socket] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, name: str) -> str:
        host, port = self.sock.getsockname()[:2]
        return f"http://{host}:{port}/{name}"

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except TimeoutError:
                continue
            self.connections.append(conn)
            conn.settimeout(5)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(self.reply)
            except OSError:  # the client gave up first
                pass

    def close(self):
        self.stop.set()
        self.thread.join()
        for conn in self.connections:
            conn.close()
        self.sock.close()


@pytest.fixture
def silent_server(monkeypatch):
    """silent_server(reply) -> SilentServer; closed when the test ends."""
    monkeypatch.setenv("no_proxy", "*")
    servers = []

    def start(reply: bytes) -> SilentServer:
        servers.append(SilentServer(reply))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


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
    with _serving(DumpServer("https"), context) as server:
        yield server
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


# ---- fitted curve models (tests/curve_helpers.py builds them) --------------------


@pytest.fixture(scope="module")
def pld_models():
    """"PLD" models: per curve 3 tree submodels; companions (5 Ridge) on the two id-vg curves only."""
    from curve_helpers import pld_tree_models

    return pld_tree_models()


@pytest.fixture(scope="module")
def pld_boosted_models():
    """"PLD" models: per curve 5 boosted models (some curves 3 trees), companions of 5 or 2 Ridge models."""
    from curve_helpers import pld_boosted_models

    return pld_boosted_models()

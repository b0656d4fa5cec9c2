"""Shared fixtures: fresh interpreters, local HTTP and HTTPS servers, a local S3 server, fitted ensembles."""

import contextlib
import datetime
import http.server
import ipaddress
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import pytest

# Without credentials, botocore would ask an instance-metadata address for
# some: no test reaches beyond 127.0.0.1, in this process or in those it starts.
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"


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


# ---- fast paths beside their literal paths (tests/literal_paths.py) ----------


def pytest_generate_tests(metafunc):
    """A test that takes `literal` runs once per name that the fast paths of its file's
    FAST_PATH_MODULES stand for and once with all of them replaced, unless it chooses its runs
    itself (parametrize("literal", literal_params(...), indirect=True))."""
    if "literal" not in metafunc.fixturenames:
        return
    for mark in metafunc.definition.iter_markers("parametrize"):
        names = mark.args[0]
        if "literal" in (names.replace(" ", "").split(",") if isinstance(names, str) else names):
            return
    from literal_paths import literal_params

    metafunc.parametrize("literal", literal_params(metafunc.module.FAST_PATH_MODULES), indirect=True)


@pytest.fixture
def literal(request, monkeypatch):
    """literal(fn) -> (fn()'s result, the replaced names called), fn run with this run's name
    replaced by a plain wrapper of the original: the literal path (tests/literal_paths.py)."""
    from literal_paths import Literal

    return Literal(request.module.FAST_PATH_MODULES, request.param, monkeypatch)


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
    no Content-Length, the body ends when the connection closes); `padded` maps
    a URL path to the number of bytes sent in all, zeros after the body;
    `silent` maps a URL path to raw bytes sent in place of an answer (possibly
    none), after which the connection says nothing more until the server stops.
    With `ranges` set, a single byte Range is honoured (206, or 416 past the
    end). `answers` records per request its headers, status and the body bytes
    sent; finished(n) waits until n requests are answered completely."""

    def __init__(self, scheme: str, host: str = "127.0.0.1"):
        self.scheme = scheme
        self.host = host
        self.files: dict[str, bytes] = {}
        self.redirects: dict[str, str] = {}
        self.declared: dict[str, int | None] = {}
        self.padded: dict[str, int] = {}
        self.silent: dict[str, bytes] = {}
        self.ranges = False
        self.requests: list[dict[str, str]] = []
        self.answers: list[dict] = []
        self.paths: list[str] = []
        self.httpd = None
        self.stopping = threading.Event()
        self._done = threading.Semaphore(0)

    def url(self, name: str) -> str:
        host, port = self.httpd.server_address[:2]
        return f"{self.scheme}://{host}:{port}/{name}"

    def last_headers(self) -> dict[str, str]:
        return self.requests[-1]

    def finished(self, n: int) -> list[dict]:
        """Waits until `n` requests have been answered completely; returns the answers."""
        for _ in range(n):
            assert self._done.acquire(timeout=30)
        return self.answers


def _start(server: DumpServer, context: ssl.SSLContext | None = None):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            name = self.path.lstrip("/")
            server.requests.append(dict(self.headers.items()))
            server.paths.append(name)
            answer = {"headers": server.requests[-1], "status": None, "sent": 0}
            server.answers.append(answer)
            try:
                self.answer(name, answer)
            finally:
                server._done.release()

        def answer(self, name, answer):
            if name in server.silent:
                self.wfile.write(server.silent[name])
                self.wfile.flush()
                server.stopping.wait()
                return
            if name in server.redirects:
                answer["status"] = 302
                self.send_response(302)
                self.send_header("Location", server.redirects[name])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = server.files.get(name)
            if body is None:
                answer["status"] = 404
                self.send_error(404)
                return
            wanted = self.headers.get("Range")
            if server.ranges and wanted and wanted.startswith("bytes="):
                first, last = (int(v) for v in wanted[6:].split("-"))
                if first >= len(body):
                    answer["status"] = 416
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{len(body)}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                last = min(last, len(body) - 1)
                answer["status"] = 206
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
                body = body[first : last + 1]
                self.send_header("Content-Length", str(len(body)))
            else:
                answer["status"] = 200
                self.send_response(200)
                length = server.declared.get(name, len(body))
                if length is not None:
                    self.send_header("Content-Length", str(length))
            self.end_headers()
            total, view, zeros = server.padded.get(name, len(body)), memoryview(body), bytes(1 << 16)
            try:
                while answer["sent"] < total:
                    at = answer["sent"]
                    part = view[at : at + (1 << 16)] if at < len(body) else zeros[: total - at]
                    self.wfile.write(part)
                    answer["sent"] = at + len(part)
            except (BrokenPipeError, ConnectionResetError):  # the client hung up
                pass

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
        server.stopping.set()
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


# ---- a real S3-compatible server, and a relay in front of it ----------------


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """A server in a process of its own on a free port of 127.0.0.1, started from `argv(port)` and
    ready once the port takes connections."""

    name = "server"

    def __init__(self, argv):
        self.port = _free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(argv(self.port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"the {self.name} did not start")
                time.sleep(0.1)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class S3Server(ServerProcess):
    """moto's standalone S3 server in a process of its own on 127.0.0.1."""

    name = "S3 server"

    def __init__(self):
        super().__init__(lambda port: [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)])
        import boto3

        self.client = boto3.client("s3", endpoint_url=self.endpoint, region_name="us-east-1",
                                   aws_access_key_id="testing", aws_secret_access_key="testing")

    def options(self, endpoint: str | None = None, **more) -> dict:
        """s3fs storage options that reach this server (or `endpoint`, a relay in front of it)."""
        return {"key": "testing", "secret": "testing",
                "client_kwargs": {"endpoint_url": endpoint or self.endpoint, "region_name": "us-east-1"}, **more}


class S3Bucket:
    """A fresh bucket of the server, seen from outside through boto3."""

    def __init__(self, server: S3Server, name: str):
        self.server, self.name = server, name
        server.client.create_bucket(Bucket=name)

    def url(self, key: str) -> str:
        return f"s3://{self.name}/{key}"

    def options(self, endpoint: str | None = None, **more) -> dict:
        return self.server.options(endpoint, **more)

    def put(self, key: str, data: bytes):
        self.server.client.put_object(Bucket=self.name, Key=key, Body=data)

    def get(self, key: str) -> bytes:
        return self.server.client.get_object(Bucket=self.name, Key=key)["Body"].read()

    def objects(self) -> dict[str, int]:
        """Key -> size of every object in the bucket."""
        listed = self.server.client.list_objects_v2(Bucket=self.name).get("Contents", [])
        return {o["Key"]: o["Size"] for o in listed}

    def uploads(self) -> list[str]:
        """Keys of the multipart uploads begun and neither completed nor aborted."""
        found = self.server.client.list_multipart_uploads(Bucket=self.name).get("Uploads", [])
        return [u["Key"] for u in found]


@pytest.fixture(scope="session")
def s3_server():
    """moto's S3 server on a free port of 127.0.0.1, for the whole session."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("no_proxy", "*")
        server = S3Server()
        try:
            yield server
        finally:
            server.stop()


@pytest.fixture(scope="session")
def gcs_server():
    """A GCS-compatible server (JSON API, objects in memory) on 127.0.0.1, for the whole session."""
    pytest.importorskip("gcp_storage_emulator")
    server = ServerProcess(lambda port: [sys.executable, "-m", "gcp_storage_emulator", "start", "--host",
                                         "127.0.0.1", "--port", str(port), "--in-memory"])
    server.name = "GCS server"
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def s3_bucket(s3_server, monkeypatch):
    """A new, empty bucket of the session's S3 server (S3Bucket)."""
    monkeypatch.setenv("no_proxy", "*")
    return S3Bucket(s3_server, f"zemlon-{os.urandom(6).hex()}")


class Relay:
    """A TCP relay from a port of 127.0.0.1 to `target_port`, which sees the
    HTTP requests going through and the bytes moved each way. `refuse(line)`
    decides about each request line: falsy forwards the request, True closes
    its connection instead, bytes are sent back as the answer (the request and
    its body go nowhere), "stall" swallows the request and never answers, and
    "hold" forwards it but holds the answer back (setting `held`) until
    `release` is set. `on_upload(total)` and `on_download(total)` are called
    from the relay's threads as bytes go up and down; drop_all() closes every
    open connection at once."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.endpoint = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        self.requests: list[str] = []
        self.up = self.down = 0
        self.refuse = lambda line: False
        self.on_upload = lambda total: None
        self.on_download = lambda total: None
        self.held = threading.Event()
        self.release = threading.Event()
        self._lock = threading.Lock()
        self._connections: list[socket.socket] = []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self.sock.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            for s in (client, upstream):  # small requests go at once, as they would without the relay
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self._connections += [client, upstream]
            held = threading.Event()  # this connection's next answer is held back
            for target in (self._pump_up, self._pump_down):
                t = threading.Thread(target=target, args=(client, upstream, held), daemon=True)
                t.start()
                self._threads.append(t)

    @staticmethod
    def _close(*socks):
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _pump_up(self, client, upstream, held):
        head, body_left, swallow = b"", 0, False
        try:
            while data := client.recv(1 << 16):
                # Requests are found by walking them: headers up to the blank
                # line, then Content-Length bytes of body.
                rest, forward = data, b""
                while rest:
                    if body_left:
                        k = min(body_left, len(rest))
                        if not swallow:
                            forward += rest[:k]
                        body_left, rest = body_left - k, rest[k:]
                        continue
                    head += rest
                    rest = b""
                    end = head.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    request, head, rest = head[: end + 4], b"", head[end + 4 :]
                    line = request.split(b"\r\n", 1)[0].decode("latin-1")
                    found = re.search(rb"(?im)^content-length:\s*(\d+)", request)
                    body_left = int(found.group(1)) if found else 0
                    with self._lock:
                        self.requests.append(line)
                    verdict = self.refuse(line)
                    if verdict is True:
                        raise ConnectionAbortedError
                    swallow = bool(verdict) and verdict != "hold"
                    if verdict == "hold":
                        held.set()
                    elif isinstance(verdict, bytes):  # a reply of the relay's own
                        client.sendall(verdict)
                    if not swallow:
                        forward += request
                if forward:
                    upstream.sendall(forward)
                with self._lock:
                    self.up += len(data)
                    total = self.up
                self.on_upload(total)
        except OSError:
            pass
        self._close(client, upstream)

    def _pump_down(self, client, upstream, held):
        try:
            while data := upstream.recv(1 << 16):
                if held.is_set():
                    self.held.set()
                    self.release.wait()
                    held.clear()
                client.sendall(data)
                with self._lock:
                    self.down += len(data)
                    total = self.down
                self.on_download(total)
        except OSError:
            pass
        self._close(client, upstream)

    def drop_all(self):
        with self._lock:
            connections, self._connections = self._connections, []
        self._close(*connections)

    def stop(self):
        self._stop.set()
        self.release.set()
        self.sock.close()
        self.drop_all()
        for t in self._threads:
            t.join(5)


@pytest.fixture
def s3_relay(s3_server):
    """A Relay in front of the session's S3 server; stopped when the test ends."""
    relay = Relay(s3_server.port)
    yield relay
    relay.stop()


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

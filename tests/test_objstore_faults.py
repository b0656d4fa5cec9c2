"""Object storage at the wrong moment: writes through caching chains, interrupts while an upload is
published, answers that say nothing, stalled servers, secrets in store errors and bucket mistakes.
S3 cases run against the S3 server behind a relay the test controls."""

import http.server
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
import traceback

import numpy as np
import pytest
from upath import UPath

from zemlon.utils.mtdump import dump_imports, load_dump, read_dump_info, rekey_dump, save_dump, verify_dump

OBJ = {"name": "pld", "weights": np.arange(1000.0)}


def same(a, b):
    return pickle.dumps(a) == pickle.dumps(b)


def s3_environment(monkeypatch, endpoint: str):
    """A str s3:// URL reaches `endpoint` through the cloud library's own configuration."""
    for name, value in {"AWS_ENDPOINT_URL": endpoint, "AWS_ACCESS_KEY_ID": "testing",
                        "AWS_SECRET_ACCESS_KEY": "testing", "AWS_DEFAULT_REGION": "us-east-1",
                        "AWS_EC2_METADATA_DISABLED": "true"}.items():
        monkeypatch.setenv(name, value)


def command(*argv: str, env: dict | None = None, **kwargs) -> subprocess.Popen:
    """The command in a process of its own."""
    code = "import sys; from zemlon.cli import main; sys.exit(main(sys.argv[1:]))"
    return subprocess.Popen([sys.executable, "-c", code, *argv], env={**os.environ, **(env or {})}, **kwargs)


# ---- caching chains: publish only at commit -------------------------------------


@pytest.fixture(params=["file", "s3"])
def chained(request, tmp_path, monkeypatch):
    """chained(layer) -> (URL of pld.mtd under `layer::`, a reader of the stored object's bytes)."""
    if request.param == "file":
        target = tmp_path / "pld.mtd"
        return lambda layer: (f"{layer}::{target.as_uri()}", target.read_bytes)
    bucket = request.getfixturevalue("s3_bucket")
    s3_environment(monkeypatch, bucket.server.endpoint)
    return lambda layer: (f"{layer}::{bucket.url('pld.mtd')}", lambda: bucket.get("pld.mtd"))


# blockcache's sparse local copies are files fsspec itself leaves open.
LEAVES_FILES_OPEN = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")


@pytest.mark.parametrize("layer", ["simplecache", "filecache", pytest.param("blockcache", marks=LEAVES_FILES_OPEN)])
def test_a_rekey_through_a_caching_chain_keeps_the_dump_until_the_key_is_out(layer, chained, tmp_path, monkeypatch,
                                                                             capsys):
    from zemlon.cli import main

    url, stored = chained(layer)
    saved = save_dump(OBJ, url, passphrase="auto")
    # Every reader takes the chain as it takes the bare location.
    assert same(load_dump(**saved), OBJ)
    assert verify_dump(url, saved["passphrase"], saved["checksum"])["dump"]["checksum"] == saved["checksum"]
    assert "numpy.dtype" in dump_imports(url, saved["passphrase"])
    before = stored()
    monkeypatch.setenv("OLD_KEY", saved["passphrase"])
    assert main(["rekey", url, "--passphrase-env", "OLD_KEY", "--new-passphrase-file",
                 str(tmp_path / "no-such-dir" / "key")]) == 1
    assert "could not be delivered" in capsys.readouterr().err
    assert stored() == before and same(load_dump(**saved), OBJ)

    # Delivered, the new key opens the dump through the same chain (no stale copy is read).
    key_file = tmp_path / "key"
    assert main(["rekey", url, "--passphrase-env", "OLD_KEY", "--new-passphrase-file", str(key_file)]) == 0
    key = key_file.read_text().strip()
    assert same(load_dump(url, key, saved["checksum"]), OBJ)
    assert same(load_dump(**rekey_dump(url, key, "auto")), OBJ)


@pytest.mark.parametrize("layer", ["simplecache", "filecache"])
def test_a_rekey_whose_output_nobody_reads_leaves_the_chained_dump(layer, tmp_path):
    target = tmp_path / "pld.mtd"
    url = f"{layer}::{target.as_uri()}"
    saved = save_dump(OBJ, url, passphrase="auto")
    before = target.read_bytes()
    read_end, write_end = os.pipe()
    os.close(read_end)  # nobody reads the key printed
    try:
        proc = command("rekey", url, "--passphrase-env", "OLD_KEY", env={"OLD_KEY": saved["passphrase"]},
                       stdout=write_end, stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1 and b"could not be delivered" in err
    assert target.read_bytes() == before and same(load_dump(**saved), OBJ)


# ---- secrets in store errors ------------------------------------------------------


@pytest.fixture
def refusing_http(monkeypatch):
    """An HTTP server on 127.0.0.1 that has nothing and takes nothing."""
    monkeypatch.setenv("no_proxy", "*")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_error(404)

        do_HEAD = do_GET

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()
    thread.join()


def without_secret(error: BaseException, shown: str) -> str:
    text = "".join(traceback.format_exception(error))
    assert "s3cr3t" not in text, text
    assert shown in str(error)
    return text


@pytest.mark.parametrize("form", ["simplecache::{http}/pld.mtd?X-Amz-Signature=s3cr3t",
                                  pytest.param("blockcache::{http}/pld.mtd?X-Amz-Signature=s3cr3t",
                                               marks=LEAVES_FILES_OPEN),
                                  "memory://zemlon-secret/pld.mtd?token=s3cr3t"])
def test_store_errors_show_no_signed_query(form, refusing_http, tmp_path):
    url = form.format(http=refusing_http)
    shown = url.split("?")[0]
    for read in (lambda: load_dump(url), lambda: read_dump_info(url), lambda: verify_dump(url)):
        with pytest.raises(FileNotFoundError) as info:
            read()
        without_secret(info.value, shown)
    if url.startswith("memory"):
        return
    local = save_dump(OBJ, tmp_path / "pld.mtd")
    for write in (lambda: save_dump(OBJ, url), lambda: rekey_dump(local["path"], None, None, out=url)):
        with pytest.raises(OSError) as info:
            write()
        without_secret(info.value, shown)


def test_the_command_shows_no_signed_query(refusing_http, tmp_path):
    local = save_dump(OBJ, tmp_path / "pld.mtd")
    url = f"simplecache::{refusing_http}/keyed.mtd?X-Amz-Signature=s3cr3t"
    proc = command("rekey", str(local["path"]), "--decrypt", "--out", url, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode != 0 and b"s3cr3t" not in out + err and b"keyed.mtd" in err


# ---- S3 publication: answers that say nothing, interrupts while it is sent --------

COMPLETION = lambda line: line.startswith("POST") and "uploadId=" in line  # noqa: E731
BARE_200 = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"


@pytest.fixture
def previous(s3_bucket):
    """A dump already stored at the key the saves below write to: (its bytes, save_dump's result)."""
    saved = save_dump({"previous": True}, UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options()))
    return s3_bucket.get("pld.mtd"), saved


def assert_previous_intact(s3_bucket, previous):
    data, saved = previous
    assert s3_bucket.get("pld.mtd") == data and s3_bucket.uploads() == []
    assert load_dump(**saved) == {"previous": True}


@pytest.mark.parametrize("size, compression", [(8 << 20, None), (40 << 20, "zstd"), (1 << 20, None)])
def test_a_completion_answered_without_its_result_is_a_failure(size, compression, s3_bucket, s3_relay, previous,
                                                               tmp_path, capsys):
    from zemlon.cli import main

    # A bare 200 in place of the completion's (or the single PUT's) answer: nothing was published.
    answered = lambda line: COMPLETION(line) or (line.startswith("PUT") and "partNumber=" not in line)  # noqa: E731
    s3_relay.refuse = lambda line: BARE_200 if answered(line) else False
    where = UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options(s3_relay.endpoint))
    with pytest.raises(OSError, match="did not publish"):
        save_dump(np.random.default_rng(5).bytes(size), where, compression=compression)
    assert_previous_intact(s3_bucket, previous)

    # The command says so and does not leave a key that opens nothing.
    key_file = tmp_path / "key"
    capsys.readouterr()
    assert main(["rekey", s3_bucket.url("pld.mtd"), "--new-passphrase-file", str(key_file), "--storage-option",
                 "key=testing", "--storage-option", "secret=testing", "--storage-option",
                 f'client_kwargs={{"endpoint_url": "{s3_relay.endpoint}", "region_name": "us-east-1"}}']) == 1
    assert "did not publish" in capsys.readouterr().err and not key_file.exists()
    assert_previous_intact(s3_bucket, previous)


def saving(url: str, options: dict, mb: int, signum: int, compression=None) -> str:
    """Code for a fresh interpreter that saves `mb` MiB to `url` and reports how the save ended."""
    return f"""
import signal, sys, time
import numpy as np
from upath import UPath
from zemlon.utils.mtdump import save_dump
signal.signal(signal.SIGTERM, lambda *args: sys.exit(143))
signal.signal(signal.SIGINT, signal.default_int_handler)
where = UPath({url!r}, **{options!r})
print("ready", flush=True)
try:
    save_dump(np.random.default_rng(3).bytes({mb} << 20), where, compression={compression!r})
except BaseException as e:
    print("ended", type(e).__name__, getattr(e, "__notes__", []), time.monotonic(), flush=True)
    raise
print("saved", flush=True)
"""


@pytest.mark.parametrize("signum, answered", [(signal.SIGINT, True), (signal.SIGTERM, True), (signal.SIGINT, False)])
def test_a_signal_while_the_completion_is_in_flight_waits_for_its_outcome(signum, answered, s3_bucket, s3_relay,
                                                                         previous):
    # The completion reaches the server; its answer is held back for a moment, or for good (the key then tells).
    s3_relay.refuse = lambda line: "hold" if COMPLETION(line) else False
    code = saving(s3_bucket.url("pld.mtd"), s3_bucket.options(s3_relay.endpoint), 8, signum)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert s3_relay.held.wait(60)
        proc.send_signal(signum)
        time.sleep(0.5)
        if answered:
            s3_relay.release.set()
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    # The completion went through: the object is the new one, and the error raised says so.
    assert len(s3_bucket.get("pld.mtd")) > 8 << 20 and s3_bucket.uploads() == []
    assert "was published before this was raised" in out, out + err
    assert proc.returncode != 0


def test_a_rekey_interrupted_while_it_completes_keeps_the_delivered_key(s3_bucket, s3_relay, tmp_path):
    saved = save_dump(np.random.default_rng(13).bytes(8 << 20), UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options()),
                      compression=None, passphrase="auto")
    s3_relay.refuse = lambda line: "hold" if COMPLETION(line) else False
    key_file = tmp_path / "key"
    env = {"AWS_ENDPOINT_URL": s3_relay.endpoint, "AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
           "AWS_DEFAULT_REGION": "us-east-1", "OLD_KEY": saved["passphrase"]}
    proc = command("rekey", s3_bucket.url("pld.mtd"), "--passphrase-env", "OLD_KEY", "--new-passphrase-file",
                   str(key_file), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert s3_relay.held.wait(60)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        s3_relay.release.set()
        proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    # The dump is under the new key, and the key is where it was delivered.
    key = key_file.read_text().strip()
    assert len(load_dump(s3_bucket.url("pld.mtd"), key, saved["checksum"], storage_options=s3_bucket.options())) == 8 << 20


# ---- interrupts against a server that stopped answering -----------------------------


def test_an_interrupt_during_a_stalled_upload_is_honoured_at_once(s3_bucket, s3_relay, previous):
    # Every part but the first one sent is swallowed: the save waits for answers that never come.
    s3_relay.refuse = lambda line: "stall" if "partNumber=" in line and "partNumber=1&" not in line else False
    code = saving(s3_bucket.url("pld.mtd"), s3_bucket.options(s3_relay.endpoint), 40, signal.SIGINT)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not any("partNumber=2" in line for line in s3_relay.requests) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=20)
    finally:
        proc.kill()
        proc.wait()
    ended = [line for line in out.splitlines() if line.startswith("ended")]
    assert ended and ended[0].split()[1] == "KeyboardInterrupt", out + err
    assert float(ended[0].split()[-1]) - sent < 3, "the interrupt waited for the stalled parts"
    assert any(line.startswith("DELETE") and "uploadId=" in line for line in s3_relay.requests)
    assert_previous_intact(s3_bucket, previous)


@pytest.mark.parametrize("read", ["load_dump", "verify_dump"])
def test_an_interrupt_during_a_stalled_read_is_honoured_at_once(read, s3_bucket, s3_relay):
    save_dump(np.random.default_rng(8).bytes(40 << 20), UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options()),
              compression=None)
    gets = []

    def refuse(line):
        if line.startswith("GET"):
            gets.append(line)
            return "stall" if len(gets) > 1 else False  # the header comes, the payload never does
        return False

    s3_relay.refuse = refuse
    code = f"""
import signal, time
from upath import UPath
from zemlon.utils import mtdump
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
    mtdump.{read}(UPath({s3_bucket.url("pld.mtd")!r}, **{s3_bucket.options(s3_relay.endpoint)!r}))
except BaseException as e:
    print("ended", type(e).__name__, time.monotonic(), flush=True)
"""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while len(gets) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    ended = out.split()
    assert ended[:2] == ["ended", "KeyboardInterrupt"], out + err
    assert float(ended[2]) - sent < 3, "the interrupt waited for the stalled read"


# ---- bucket mistakes that say what to do ------------------------------------------


@pytest.fixture
def no_credentials(monkeypatch, tmp_path):
    """An environment with no AWS credentials anywhere (and no instance-metadata address asked)."""
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "none"))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "none"))


@pytest.mark.parametrize("call", [lambda url, o: load_dump(url, storage_options=o), lambda url, o: read_dump_info(url, o),
                                  lambda url, o: save_dump(OBJ, UPath(url, **o))])
def test_missing_credentials_say_how_to_give_them(call, s3_bucket, no_credentials):
    options = {"client_kwargs": {"endpoint_url": s3_bucket.server.endpoint, "region_name": "us-east-1"}}
    with pytest.raises(PermissionError, match="No credentials.*AWS_ACCESS_KEY_ID.*profile.*key and secret") as info:
        call(s3_bucket.url("pld.mtd"), options)
    assert s3_bucket.url("pld.mtd") in str(info.value)
    assert type(info.value.__context__).__name__ == "NoCredentialsError"


def test_bucket_mistakes_name_what_is_wrong(s3_bucket, monkeypatch):
    s3_environment(monkeypatch, s3_bucket.server.endpoint)
    saved = save_dump(OBJ, s3_bucket.url("pld.mtd"))
    # Schemes are case-insensitive.
    assert same(load_dump(s3_bucket.url("pld.mtd").replace("s3://", "S3://"), checksum=saved["checksum"]), OBJ)
    # A missing bucket is not a missing object.
    with pytest.raises(FileNotFoundError, match="No such bucket") as info:
        read_dump_info("s3://no-such-bucket-zemlon/pld.mtd")
    assert "s3://no-such-bucket-zemlon/pld.mtd" in str(info.value)
    with pytest.raises(FileNotFoundError, match="No such file or directory"):
        read_dump_info(s3_bucket.url("missing.mtd"))
    # One slash too few reads as a local name: the error says which URL it may have meant.
    one_slash = s3_bucket.url("pld.mtd").replace("s3://", "s3:/")
    for read in (load_dump, read_dump_info):
        with pytest.raises(FileNotFoundError) as info:
            read(one_slash)
        assert f"Did you mean {s3_bucket.url('pld.mtd')}?" in "".join(traceback.format_exception(info.value))
    # S3's endpoint option has its own name.
    for read in (lambda: load_dump(s3_bucket.url("pld.mtd"), storage_options={"endpoint": s3_bucket.server.endpoint}),
                 lambda: save_dump(OBJ, UPath(s3_bucket.url("pld.mtd"), endpoint=s3_bucket.server.endpoint))):
        with pytest.raises(TypeError, match="endpoint_url=URL.*client_kwargs"):
            read()


def test_an_unreachable_endpoint_is_named(s3_bucket, monkeypatch):
    s3_environment(monkeypatch, "http://127.0.0.1:9")
    with pytest.raises(ConnectionError, match="cannot connect to the store's endpoint for s3://.*127.0.0.1:9"):
        read_dump_info(s3_bucket.url("pld.mtd"), {"config_kwargs": {"retries": {"max_attempts": 1}}})

"""The `zemlon` command, run as the console script pip installed, in real processes."""

import base64
import hashlib
import importlib.metadata
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import zemlon
from zemlon.cli import main
from zemlon.utils.mtdump import dump_imports, load_dump, read_dump_info, save_dump

ZEMLON = str(Path(sys.executable).with_name("zemlon"))
KEY = bytes(range(32))
KEY_TEXT = base64.b64encode(KEY).decode("ascii")
OTHER_TEXT = base64.b64encode(bytes(range(32, 64))).decode("ascii")


def zemlon_cmd(*args, env=None):
    full_env = {**os.environ, "no_proxy": "*", **(env or {})}
    return subprocess.run([ZEMLON, *map(str, args)], capture_output=True, text=True, env=full_env, timeout=120)


class Tripwire:
    def __init__(self, path):
        self.path = str(path)

    def __reduce__(self):
        return (os.system, (f"touch '{self.path}'",))


@pytest.fixture
def dumps(tmp_path):
    plain = save_dump({"w": [1.0, 2.0], "z": complex(1, 2)}, tmp_path / "plain.mtd", meta={"owner": "lab-3"})
    secret = save_dump({"w": [3.0]}, tmp_path / "secret.mtd", passphrase=KEY)
    return plain, secret


def test_version_is_the_package_version():
    proc = zemlon_cmd("--version")
    assert proc.returncode == 0 and proc.stdout.strip() == f"zemlon {importlib.metadata.version('zemlon')}"
    assert zemlon.__version__ == importlib.metadata.version("zemlon") == "0.1.0"


def info_fields(stdout):
    """`label: value` lines of `zemlon info` as a dict; indented entry lines under their section."""
    fields, section = {}, None
    for line in stdout.splitlines():
        if line.startswith("  "):
            key, end = json.JSONDecoder().raw_decode(line, 2)
            assert line[end : end + 2] == ": "
            fields[section][key] = json.loads(line[end + 2 :])
        else:
            label, value = line.split(":", 1)
            section = label
            fields[label] = json.loads(value) if value.strip() else {}
    return fields


def test_info_readable_and_json(dumps, mtd_file):
    plain, secret = dumps
    proc = zemlon_cmd("info", plain["path"])
    assert proc.returncode == 0, proc.stderr
    dump = mtd_file.read(plain["path"])
    info = read_dump_info(plain["path"])
    # One format for every value: JSON, after a label padded to one column.
    columns = {len(line) - len(line.split(":", 1)[1].lstrip()) for line in proc.stdout.splitlines()
               if not line.startswith("  ") and line.split(":", 1)[1].strip()}
    assert len(columns) == 1
    fields = info_fields(proc.stdout)
    assert fields["source"] == str(plain["path"])
    assert fields["file bytes"] == Path(plain["path"]).stat().st_size
    assert fields["header bytes"] == dump.info_len and fields["payload bytes"] == dump.payload_len
    for key in ["serializer", "compression", "encrypted", "checksum", "created_on"]:
        assert fields[key.replace("_", " ")] == info["dump"][key]
    assert fields["version"] == 1 and fields["meta"] == {"owner": "lab-3"}
    assert fields["environment"] == info["environment"] and fields["modules"] == info["modules"]

    proc = zemlon_cmd("info", secret["path"], "--json")
    assert proc.returncode == 0 and json.loads(proc.stdout) == read_dump_info(secret["path"])


def test_info_of_a_url(dumps, http_server):
    plain, _ = dumps
    http_server.files["plain.mtd"] = Path(plain["path"]).read_bytes()
    proc = zemlon_cmd("info", http_server.url("plain.mtd"), "--json")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == read_dump_info(plain["path"])


def test_info_shows_a_url_without_its_credentials(dumps, http_server):
    plain, _ = dumps
    http_server.files["plain.mtd?sig=s3cret"] = Path(plain["path"]).read_bytes()
    proc = zemlon_cmd("info", http_server.url("plain.mtd?sig=s3cret"))
    assert proc.returncode == 0, proc.stderr
    assert "s3cret" not in proc.stdout
    assert http_server.url("plain.mtd") in proc.stdout


# ---- damaged and unusual sources -----------------------------------------


def cut(data, where):
    header = int.from_bytes(data[4:12], "little")
    return {"10-bytes": data[:10], "in-header": data[: 12 + header // 2], "in-length": data[: 12 + header + 4],
            "in-payload": data[: len(data) - 7], "half": data[: len(data) // 2]}[where]


@pytest.mark.parametrize("command", ["info", "verify", "imports"])
@pytest.mark.parametrize("where", ["10-bytes", "in-header", "in-length", "in-payload"])
def test_a_truncated_file_says_so_once(dumps, tmp_path, command, where):
    plain, _ = dumps
    data = Path(plain["path"]).read_bytes()
    damaged = tmp_path / "cut.mtd"
    damaged.write_bytes(cut(data, where))
    proc = zemlon_cmd(command, damaged)
    assert proc.returncode == 1, proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and proc.stderr.count("error") == 1, proc.stderr
    assert "is truncated" in proc.stderr and str(damaged) in proc.stderr


def test_info_of_a_url_shorter_than_its_header_declares(dumps, http_server):
    plain, _ = dumps
    http_server.files["cut.mtd"] = Path(plain["path"]).read_bytes()[:-7]
    proc = zemlon_cmd("info", http_server.url("cut.mtd"))
    assert proc.returncode == 1 and len(proc.stderr.splitlines()) == 1
    assert "is truncated" in proc.stderr and "7 bytes" in proc.stderr


def test_info_of_damaged_dumps_ends_cleanly(fresh_python, tmp_path):
    """Every cut and many byte flips of a dump: status 0 or 1, at most one line on stderr,
    nothing a terminal would act on, and no crash (a fresh interpreter shows one as a failure)."""
    proc = fresh_python(f"""
        import contextlib, io, random, struct
        from pathlib import Path
        from zemlon.cli import main
        from zemlon.utils.mtdump import save_dump

        folder = Path({str(tmp_path)!r})
        data = Path(save_dump({{"w": [1.0]}}, folder / "m.mtd", compression=None)["path"]).read_bytes()
        rng = random.Random(7)
        cases = [data[:n] for n in range(0, len(data), 7)]
        for _ in range(150):
            damaged = bytearray(data)
            for _ in range(rng.randint(1, 4)):
                damaged[rng.randrange(min(len(data), 40))] = rng.randrange(256)
            cases.append(bytes(damaged))
        cases.append(data[:4] + struct.pack("<Q", 2**64 - 1))
        seen = set()
        for i, case in enumerate(cases):
            path = folder / "case.mtd"
            path.write_bytes(case)
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                status = main(["info", str(path)])
            text = out.getvalue() + err.getvalue()
            assert status in (0, 1) and len(err.getvalue().splitlines()) == (status == 1), (i, status, text)
            assert all(ch == "\\n" or ch.isprintable() for ch in text), (i, ascii(text))
            seen.add(err.getvalue().split(":")[2].strip() if status else "ok")
        print(sorted(seen))
    """)
    seen = proc.stdout
    for outcome in ["ok", "MTDFormatError", "JSONDecodeError", "is truncated"]:
        assert outcome in seen, seen


@pytest.mark.parametrize("kind", ["fifo", "pipe"])
def test_info_reads_its_source_once(dumps, tmp_path, mtd_file, kind):
    plain, _ = dumps
    data = Path(plain["path"]).read_bytes()
    if kind == "fifo":
        source = tmp_path / "dump.fifo"
        os.mkfifo(source)

        def feed():
            with open(source, "wb") as f:
                f.write(data)

        threading.Thread(target=feed, daemon=True).start()
        proc = subprocess.run([ZEMLON, "info", source], capture_output=True, timeout=60)
    else:
        proc = subprocess.run([ZEMLON, "info", "/dev/stdin"], input=data, capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    fields = info_fields(proc.stdout.decode())
    assert "file bytes" not in fields  # only a regular file has a size before it is read
    dump = mtd_file(data)
    assert fields["header bytes"] == dump.info_len and fields["payload bytes"] == dump.payload_len
    assert fields["checksum"] == plain["checksum"]


def test_verify_exit_status_and_one_line_errors(dumps, tmp_path):
    plain, secret = dumps
    key_file = tmp_path / "key.txt"
    key_file.write_text(KEY_TEXT + "\n")
    ok = [
        (["verify", plain["path"]], {}),
        (["verify", plain["path"], "--checksum", plain["checksum"]], {}),
        (["verify", secret["path"], "--passphrase-env", "DUMP_KEY"], {"DUMP_KEY": KEY_TEXT}),
        (["verify", secret["path"], "--passphrase-file", key_file], {}),
    ]
    for args, env in ok:
        proc = zemlon_cmd(*args, env=env)
        assert proc.returncode == 0 and proc.stdout.strip().startswith("OK "), proc.stderr
    failing = [
        (["verify", secret["path"]], {}, "MTDDecryptionError: File is encrypted, but no passphrase was provided."),
        (["verify", secret["path"], "--passphrase-env", "DUMP_KEY"], {"DUMP_KEY": OTHER_TEXT}, "MTDDecryptionError"),
        (["verify", plain["path"], "--checksum", "0" * 64], {}, "MTDChecksumError: Checksum mismatch: expected 000"),
        (["verify", tmp_path / "missing.mtd"], {}, "FileNotFoundError"),
        (["verify", key_file], {}, "MTDFormatError: Not a valid .mtd file."),
    ]
    for args, env, message in failing:
        proc = zemlon_cmd(*args, env=env)
        assert proc.returncode == 1 and proc.stdout == ""
        assert len(proc.stderr.splitlines()) == 1 and proc.stderr.startswith("zemlon: error: ")
        assert message in proc.stderr
        assert KEY_TEXT not in proc.stderr and OTHER_TEXT not in proc.stderr


def test_imports_lists_the_audit_one_per_line(tmp_path):
    trace = tmp_path / "ran"
    result = save_dump({"x": Tripwire(trace)}, tmp_path / "hostile.mtd", passphrase=KEY)
    proc = zemlon_cmd("imports", result["path"], "--passphrase-env", "K", env={"K": KEY_TEXT})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == dump_imports(result["path"], KEY) == [f"{os.system.__module__}.system"]
    assert not trace.exists()


def test_rekey_prints_only_a_generated_key(dumps, tmp_path):
    _, secret = dumps
    proc = zemlon_cmd("rekey", secret["path"], "--passphrase-env", "OLD", env={"OLD": KEY_TEXT})
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    generated = proc.stdout.strip()
    assert len(base64.b64decode(generated)) == 32 and generated != KEY_TEXT
    assert load_dump(secret["path"], generated) == {"w": [3.0]}

    proc = zemlon_cmd("rekey", secret["path"], "--passphrase-env", "OLD", "--new-passphrase-env", "NEW",
                      "--out", tmp_path / "copy.mtd", env={"OLD": generated, "NEW": OTHER_TEXT})
    assert proc.returncode == 0 and proc.stdout == "" and proc.stderr == ""
    assert load_dump(tmp_path / "copy.mtd", OTHER_TEXT) == {"w": [3.0]}

    key_file = tmp_path / "key"
    key_file.write_text(OTHER_TEXT + "\r\n")
    proc = zemlon_cmd("rekey", tmp_path / "copy.mtd", "--passphrase-file", key_file, "--decrypt")
    assert proc.returncode == 0 and proc.stdout == ""
    assert read_dump_info(tmp_path / "copy.mtd")["dump"]["encrypted"] is False
    assert load_dump(tmp_path / "copy.mtd") == {"w": [3.0]}


# ---- rekey hands over the new key before the old dump is replaced ----------


def left_over(folder, *keep):
    return sorted(p.name for p in Path(folder).iterdir() if p.name not in keep)


@pytest.mark.parametrize("stdout", ["closed-pipe", "full-disk"])
def test_rekey_leaves_the_dump_when_its_key_cannot_be_printed(dumps, stdout):
    _, secret = dumps
    before = Path(secret["path"]).read_bytes()
    read_end, write_end = os.pipe()
    os.close(read_end)
    target = write_end if stdout == "closed-pipe" else open("/dev/full", "wb")
    try:
        proc = subprocess.run([ZEMLON, "rekey", secret["path"], "--passphrase-env", "OLD"], stdout=target,
                              stderr=subprocess.PIPE, text=True, env={**os.environ, "OLD": KEY_TEXT}, timeout=120)
    finally:
        os.close(write_end)
        if stdout == "full-disk":
            target.close()
    assert proc.returncode == 1 and len(proc.stderr.splitlines()) == 1
    assert "the new key could not be delivered" in proc.stderr and "is unchanged" in proc.stderr
    assert Path(secret["path"]).read_bytes() == before
    assert left_over(Path(secret["path"]).parent, "plain.mtd", "secret.mtd") == []


def test_rekey_replaces_the_dump_only_after_its_key_is_out(dumps):
    """While the key waits in a full pipe, the old dump stays; a kill then leaves it, and the new one is in view."""
    _, secret = dumps
    folder = Path(secret["path"]).parent
    before = Path(secret["path"]).read_bytes()
    for outcome in ["killed", "delivered"]:
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        filler = 0
        try:
            while True:
                filler += os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        child = subprocess.Popen([ZEMLON, "rekey", secret["path"], "--passphrase-env", "OLD"], stdout=write_end,
                                 stderr=subprocess.PIPE, env={**os.environ, "OLD": KEY_TEXT})
        os.close(write_end)
        try:
            for _ in range(2000):  # the new dump is complete beside the old one, the key not yet out
                news = left_over(folder, "plain.mtd", "secret.mtd")
                if news and (folder / news[0]).stat().st_size == len(before):
                    break
                assert child.poll() is None, child.stderr.read()
                time.sleep(0.01)
            time.sleep(0.2)
            assert child.poll() is None and Path(secret["path"]).read_bytes() == before
            assert not news[0].startswith(".") and "secret.mtd" in news[0]
            if outcome == "killed":
                child.kill()
                child.wait(timeout=60)
                assert Path(secret["path"]).read_bytes() == before
                assert load_dump(secret["path"], KEY_TEXT) == {"w": [3.0]}
                (folder / news[0]).unlink()
                continue
            drained = b""
            while not drained.endswith(b"\n") or len(drained) <= filler:
                chunk = os.read(read_end, 65536)
                assert chunk, child.stderr.read()
                drained += chunk
            assert child.wait(timeout=60) == 0
        finally:
            os.close(read_end)
            if child.poll() is None:
                child.kill()
            child.wait(timeout=60)
            child.stderr.close()
        generated = drained[filler:].decode().strip()
        assert load_dump(secret["path"], generated) == {"w": [3.0]}
        assert left_over(folder, "plain.mtd", "secret.mtd") == []


def test_rekey_with_a_generated_key_never_writes_in_place(dumps, tmp_path):
    """Writing in place would lose the old dump before its new key is out: a dump that
    cannot be replaced whole (here another name links to it) is left as it is."""
    _, secret = dumps
    before = Path(secret["path"]).read_bytes()
    os.link(secret["path"], tmp_path / "other-name.mtd")
    proc = zemlon_cmd("rekey", secret["path"], "--passphrase-env", "OLD", env={"OLD": KEY_TEXT})
    assert proc.returncode == 1 and proc.stdout == "" and len(proc.stderr.splitlines()) == 1
    assert "cannot replace" in proc.stderr and "write to a new path" in proc.stderr
    assert Path(secret["path"]).read_bytes() == before
    assert left_over(tmp_path, "plain.mtd", "secret.mtd") == ["other-name.mtd"]


def test_rekey_writes_a_generated_key_to_a_new_key_file(dumps, tmp_path):
    _, secret = dumps
    key_file = tmp_path / "new.key"
    proc = zemlon_cmd("rekey", secret["path"], "--passphrase-env", "OLD", "--new-passphrase-file", key_file,
                      env={"OLD": KEY_TEXT})
    assert proc.returncode == 0 and proc.stdout == "" and proc.stderr == "", proc.stderr
    assert key_file.stat().st_mode & 0o777 == 0o600
    generated = key_file.read_text()
    assert generated.endswith("\n") and len(base64.b64decode(generated)) == 32
    assert load_dump(secret["path"], generated.strip()) == {"w": [3.0]}
    proc = zemlon_cmd("verify", secret["path"], "--passphrase-file", key_file)
    assert proc.returncode == 0, proc.stderr

    # An existing file is never overwritten (it may hold the only copy of another key);
    # a key file that cannot be written leaves the dump as it was.
    before = Path(secret["path"]).read_bytes()
    for target, status in [(key_file, 2), (tmp_path / "missing" / "new.key", 1)]:
        proc = zemlon_cmd("rekey", secret["path"], "--passphrase-file", key_file, "--new-passphrase-file", target)
        assert proc.returncode == status and len(proc.stderr.splitlines()) == 1, proc.stderr
        assert Path(secret["path"]).read_bytes() == before and key_file.read_text() == generated
        assert left_over(tmp_path, "plain.mtd", "secret.mtd", "new.key") == []


def test_a_raw_key_file(dumps, tmp_path):
    _, secret = dumps
    key_file = tmp_path / "raw.key"
    key_file.write_bytes(KEY)
    proc = zemlon_cmd("verify", secret["path"], "--passphrase-file", key_file)
    assert proc.returncode == 0, proc.stderr


HEX = "ab" * 32


@pytest.mark.parametrize(
    "args, env, message",
    [
        (["bogus"], {}, "zemlon: error: argument COMMAND: invalid choice (choose from info, verify, imports, rekey, keygen, sign)"),
        (["info"], {}, "zemlon info: error: the following arguments are required: FILE|URL"),
        (["verify", "x", "--passphrase-env", "A", "--passphrase-file", "B"], {}, "not allowed with argument"),
        (["rekey", "x", "--decrypt", "--new-passphrase-env", "N"], {}, "not allowed with argument"),
        (["rekey", "x", "--new-passphrase-file", "k", "--new-passphrase-env", "N"], {}, "not allowed with argument"),
        (["info", "x", "--json", "--extra"], {}, "unrecognized arguments: --extra"),
        (["verify", "x", "--checksum", "abc"], {}, "zemlon verify: error: argument --checksum: must be 64 hexadecimal digits"),
        (["imports", "x", "--checksum", HEX[:-1] + "g"], {}, "argument --checksum: must be 64 hexadecimal digits"),
        (["verify", "x", "--checksum", HEX + "0"], {}, "argument --checksum: must be 64 hexadecimal digits"),
        (["verify", "x", "--passphrase-env", "ZEMLON_UNSET_KEY"], {},
         "zemlon verify: error: argument --passphrase-env: the environment variable is not set"),
        (["verify", "x", "--passphrase-file", "/nonexistent/key"], {},
         "zemlon verify: error: argument --passphrase-file: cannot read the file: No such file or directory"),
        (["rekey", "x", "--passphrase-env", "OLD", "--new-passphrase-env", "ZEMLON_UNSET_KEY"], {"OLD": OTHER_TEXT},
         "zemlon rekey: error: argument --new-passphrase-env: the environment variable is not set"),
        (["rekey", "http://127.0.0.1:9/m.mtd"], {}, "zemlon rekey: error: a dump read from a URL is written to --out PATH"),
        (["rekey", "x", "--out", "https://127.0.0.1:9/m.mtd"], {}, "zemlon rekey: error: argument --out: a local path"),
        # A value typed where none belongs may be a key: none is repeated.
        ([KEY_TEXT], {}, "zemlon: error: argument COMMAND: invalid choice (choose from"),
        (["verify", "x", KEY_TEXT, "--jsn"], {}, "unrecognized arguments: --jsn"),
        (["verify", "x", KEY_TEXT], {}, "argument FILE|URL: a source names no file and looks like a key"),
        (["imports", KEY_TEXT.rstrip("=")], {}, "argument FILE|URL: a source names no file and looks like a key"),
        # Only whole option names: an abbreviation is an unknown option.
        (["verify", "x", f"--passphrase={KEY_TEXT}"], {}, "unrecognized arguments: --passphrase"),
        (["verify", "x", "--passphrase-e", "OLD"], {"OLD": KEY_TEXT}, "unrecognized arguments: --passphrase-e <value>"),
        (["info", "x", "--js"], {}, "unrecognized arguments: --js"),
        (["verify", "x", f"--key={KEY_TEXT}"], {}, "unrecognized arguments: --key"),
        (["verify", "x", f"-p{KEY_TEXT}"], {}, "unrecognized arguments: -p"),
        # A key given where a variable's name belongs is named as such, never repeated.
        (["verify", "x", "--passphrase-env", KEY_TEXT], {}, "argument --passphrase-env: takes the NAME of an environment variable"),
        (["verify", "x", "--passphrase-env", KEY_TEXT.rstrip("=")], {},
         "argument --passphrase-env: takes the NAME of an environment variable"),
        (["rekey", "x", "--passphrase-env", "OLD", "--new-passphrase-env", KEY_TEXT], {"OLD": OTHER_TEXT},
         "argument --new-passphrase-env: takes the NAME of an environment variable"),
        (["info", "x", f"--json={KEY_TEXT}"], {}, "argument --json: ignored explicit argument"),
    ],
    ids=["unknown", "no-file", "two-keys", "decrypt-and-key", "key-file-and-key", "extra", "checksum-short",
         "checksum-not-hex", "checksum-long", "unset-env", "missing-key-file", "unset-new-env", "rekey-url",
         "rekey-out-url", "key-as-command", "key-as-word", "key-as-source", "unpadded-key-as-source", "key-abbreviated", "option-abbreviated",
         "flag-abbreviated", "key-unknown-long", "key-unknown-short", "key-as-env-name", "unpadded-key-as-env-name",
         "key-as-new-env-name", "key-as-flag-value"],
)
def test_usage_errors_are_one_line_with_status_2(args, env, message):
    proc = zemlon_cmd(*args, env=env)
    assert proc.returncode == 2 and proc.stdout == ""
    assert len(proc.stderr.splitlines()) == 1 and message in proc.stderr, proc.stderr
    assert KEY_TEXT not in proc.stderr and KEY_TEXT[:8] not in proc.stderr


def test_bare_zemlon_prints_usage_and_the_commands():
    proc = zemlon_cmd()
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith("usage: zemlon ")
    for command in ["info", "verify", "imports", "rekey", "keygen"]:
        assert any(line.split()[:1] == [command] for line in proc.stderr.splitlines()), proc.stderr


@pytest.mark.parametrize(
    "args",
    [["info", "{plain}"], ["info", "{plain}", "--json"], ["imports", "{plain}"], ["verify", "{plain}"],
     ["--version"], ["--help"], ["info", "--help"]],
    ids=["info", "info-json", "imports", "verify", "version", "help", "command-help"],
)
def test_a_closed_pipe_ends_the_command_quietly(dumps, args):
    """`zemlon info FILE | head -1`: the reader is gone before the command writes."""
    plain, _ = dumps
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([ZEMLON, *(a.format(plain=plain["path"]) for a in args)], stdout=write_end,
                              stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(write_end)
    assert proc.returncode in (0, 141) and proc.stderr == ""


# ---- what a dump says reaches the terminal escaped, one field per line ------

HOSTILE = "\x1b[2J\x1b]0;owned\x07\r\nencrypted: no\u202e\x9b\x7f\ud800\\"


def short_binunicode(text):
    data = text.encode("utf-8", "surrogatepass")
    return b"\x8c" + bytes([len(data)]) + data


def escaped(text):
    """How the command shows a string from a dump where JSON does not frame it."""
    return "".join("\\\\" if ch == "\\" else ch if ch.isprintable() else
                   f"\\x{ord(ch):02x}" if ord(ch) < 0x100 else f"\\u{ord(ch):04x}" for ch in text)


@pytest.fixture
def hostile_dump(tmp_path, mtd_frame):
    """Plain dumps whose header strings and pickled global names carry control characters."""
    names = ["posix.system" + HOSTILE, "builtins.len\nposix.system"]
    stream = b"\x80\x04"
    for name in names:
        module, qualname = name.split(".", 1)
        stream += short_binunicode(module) + short_binunicode(qualname) + b"\x93"
    stream += b"\x86."

    def write(name, serializer):
        info = {
            "version": 1,
            "environment": {"python" + HOSTILE: "3.13" + HOSTILE, "numpy": None},
            "modules": {"numpy" + HOSTILE: "2.0"},
            "dump": {"checksum": hashlib.sha256(stream).hexdigest(), "compression": None, "encrypted": False,
                     "serializer": serializer, "created_on": "2026-01-01" + HOSTILE},
            "meta": {"owner" + HOSTILE: HOSTILE},
        }
        (tmp_path / name).write_bytes(mtd_frame(json.dumps(info).encode(), stream))
        return tmp_path / name, info

    return write("hostile.mtd", "pickle" + HOSTILE), write("names.mtd", "pickle"), names


def assert_terminal_safe(text):
    # What a terminal acts on: C0/C1 controls, DEL, bidirectional overrides, and lone surrogates.
    assert all(ch == "\n" or ch.isprintable() for ch in text), ascii(text)


def test_info_escapes_every_string_of_the_dump(hostile_dump):
    (path, info), _, _ = hostile_dump
    proc = zemlon_cmd("info", path)
    assert proc.returncode == 0, proc.stderr
    assert_terminal_safe(proc.stdout)
    lines = proc.stdout.splitlines()
    assert not any(line.startswith("encrypted: no") for line in lines)
    # One field per line, each value the JSON of what the header says.
    fields = info_fields(proc.stdout)
    assert fields["serializer"] == info["dump"]["serializer"] and fields["created on"] == info["dump"]["created_on"]
    assert fields["environment"] == info["environment"] and fields["modules"] == info["modules"]
    assert fields["meta"] == info["meta"] and fields["encrypted"] is False
    assert len(lines) == len(fields) + len(info["environment"]) + len(info["modules"])

    proc = zemlon_cmd("info", path, "--json")
    assert proc.returncode == 0 and json.loads(proc.stdout) == info
    assert_terminal_safe(proc.stdout)


def test_imports_and_errors_escape_what_the_dump_says(hostile_dump):
    (hostile, info), (plain_header, _), names = hostile_dump
    proc = zemlon_cmd("imports", plain_header)
    assert proc.returncode == 0, proc.stderr
    assert dump_imports(plain_header) == sorted(names)
    assert proc.stdout.splitlines() == [escaped(name) for name in sorted(names)]
    assert_terminal_safe(proc.stdout)

    # The refused serializer is named in the error, escaped, on one line.
    proc = zemlon_cmd("imports", hostile)
    assert proc.returncode == 1 and len(proc.stderr.splitlines()) == 1
    assert escaped(info["dump"]["serializer"]) in proc.stderr
    assert_terminal_safe(proc.stderr)


def test_main_in_process(dumps, capsys, monkeypatch):
    plain, secret = dumps
    assert main(["verify", str(plain["path"])]) == 0
    assert capsys.readouterr().out.startswith("OK ")
    # A generated key goes to whatever sys.stdout is, even one without a descriptor.
    monkeypatch.setenv("ZEMLON_OLD_KEY", KEY_TEXT)
    assert main(["rekey", str(secret["path"]), "--passphrase-env", "ZEMLON_OLD_KEY"]) == 0
    assert load_dump(secret["path"], capsys.readouterr().out.strip()) == {"w": [3.0]}
    with pytest.raises(SystemExit) as info:
        main(["--version"])
    assert info.value.code == 0 and capsys.readouterr().out == f"zemlon {zemlon.__version__}\n"


@pytest.mark.parametrize("module", ["zemlon.cli", "zemlon.utils.mtdump", "zemlon.utils", "zemlon.curve.mos_utils"])
def test_python_m_names_the_command(module):
    proc = subprocess.run([sys.executable, "-m", module], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and "Traceback" not in proc.stderr and "AttributeError" not in proc.stderr
    last = proc.stderr.splitlines()[-1]
    assert module in last and "run the zemlon command instead (zemlon --help)" in last


def test_python_m_zemlon_is_one_line(tmp_path):
    """runpy asks the extension file's own loader, before any of the package runs."""
    proc = subprocess.run([sys.executable, "-m", "zemlon"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and proc.stderr.count("\n") == 1 and "Traceback" not in proc.stderr


@pytest.mark.parametrize("package", ["zemlon.utils", "zemlon.curve"])
def test_a_package_main_still_does_not_import(package):
    """The finder answers for <package>.__main__ only so that python -m can name the command."""
    import importlib

    name = package + ".__main__"
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module(name)
    assert info.value.name == name and str(info.value) == f"No module named {name!r}"
    assert name not in sys.modules


def test_keygen_prints_a_new_key_that_the_dump_functions_take(tmp_path):
    keys = []
    for _ in range(2):
        proc = zemlon_cmd("keygen")
        assert proc.returncode == 0 and proc.stderr == "" and proc.stdout.count("\n") == 1
        keys.append(proc.stdout.strip())
    assert keys[0] != keys[1]
    assert all(len(base64.b64decode(k, validate=True)) == 32 and len(k) == 44 for k in keys)
    saved = save_dump([1, 2], tmp_path / "k.mtd", passphrase=keys[0])
    assert saved["passphrase"] == keys[0] and load_dump(tmp_path / "k.mtd", keys[0]) == [1, 2]


def test_rekey_labels_the_key_it_prints_on_a_terminal(dumps):
    """At a terminal the key's line says what it is; through a pipe it is the key alone (see the tests above)."""
    import pty

    _, secret = dumps
    controller, terminal = pty.openpty()
    try:
        proc = subprocess.run([ZEMLON, "rekey", secret["path"], "--passphrase-env", "OLD"], stdout=terminal,
                              stderr=subprocess.PIPE, text=True, env={**os.environ, "OLD": KEY_TEXT}, timeout=120)
        os.close(terminal)
        terminal = None
        seen = b""
        while not seen.endswith(b"\n"):
            seen += os.read(controller, 4096)
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    label, key = seen.decode("ascii").strip().split(": ")
    assert label == "new key" and load_dump(secret["path"], key) == {"w": [3.0]}


def nested_list(depth):
    return json.loads("[" * depth + "]" * depth)


@pytest.mark.parametrize("depth, one_line", [(30, False), (40, True), (9000, True)])
def test_info_json_stays_in_proportion_to_a_deeply_nested_header(dumps, tmp_path, mtd_frame, mtd_file, depth, one_line):
    """Indented JSON grows with the square of the nesting: a deep header is printed on one line."""
    plain, _ = dumps
    real = mtd_file.read(plain["path"])
    info = {**real.info, "meta": nested_list(depth)}
    data = mtd_frame(json.dumps(info, separators=(",", ":")).encode(), real.payload)
    (tmp_path / "deep.mtd").write_bytes(data)
    proc = zemlon_cmd("info", tmp_path / "deep.mtd", "--json")
    assert proc.returncode == 0, proc.stderr[-500:]
    assert json.loads(proc.stdout) == info
    assert (proc.stdout.count("\n") == 1) == one_line
    assert len(proc.stdout) < 20 * len(data) + 10_000


def test_the_re_key_for_the_command_refuses_options_that_are_not_a_dict(dumps):
    from zemlon.utils.mtdump import _rekey_dump

    _, secret = dumps
    for options in (["key", "secret"], "key=secret", 3):
        with pytest.raises(TypeError, match="storage_options must be a dict or None"):
            _rekey_dump(secret["path"], KEY, "auto", None, options)
    assert load_dump(secret["path"], KEY) == {"w": [3.0]}


@pytest.mark.parametrize("command", ["info", "verify", "imports"])
def test_several_sources_one_result_each(dumps, tmp_path, mtd_file, command):
    """Like checksum tools: each source in turn, each line named, status 1 when any fails."""
    plain, _ = dumps
    copy = tmp_path / "copy.mtd"
    copy.write_bytes(Path(plain["path"]).read_bytes())
    cut = tmp_path / "cut.mtd"
    cut.write_bytes(Path(plain["path"]).read_bytes()[:-5])
    missing = tmp_path / "missing.mtd"
    sources = [plain["path"], missing, cut, copy]
    proc = zemlon_cmd(command, *sources)
    assert proc.returncode == 1
    errors = proc.stderr.splitlines()
    assert len(errors) == 2 and errors[0].startswith(f"zemlon: error: {missing}: FileNotFoundError")
    payload = len(mtd_file.read(plain["path"]).payload)
    assert errors[1] == (f"zemlon: error: '{cut}' is truncated: its header declares {payload} payload bytes, "
                         f"{payload - 5} are there (5 bytes missing)")
    lines = proc.stdout.splitlines()
    if command == "verify":
        assert lines == [f"{p}: OK {plain['checksum']}" for p in (plain["path"], copy)]
    elif command == "imports":
        names = dump_imports(plain["path"])
        assert lines == [f"{p}: {n}" for p in (plain["path"], copy) for n in names]
    else:
        blocks = proc.stdout.split("\n\n")
        # The cut dump's header is shown too: only its payload is short.
        assert [info_fields(b)["source"] for b in blocks] == [str(plain["path"]), str(cut), str(copy)]

    proc = zemlon_cmd(command, plain["path"], copy, "--json")
    assert proc.returncode == 0, proc.stderr
    results = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [r["source"] for r in results] == [str(plain["path"]), str(copy)]
    expected = {"info": {"header": read_dump_info(plain["path"])}, "verify": {"checksum": plain["checksum"]},
                "imports": {"imports": dump_imports(plain["path"])}}[command]
    assert all({k: v for k, v in r.items() if k != "source"} == expected for r in results)

    proc = zemlon_cmd(command, missing, plain["path"], "--json")
    assert proc.returncode == 1 and proc.stderr == ""
    failed, done = [json.loads(line) for line in proc.stdout.splitlines()]
    assert failed["source"] == str(missing) and failed["error"].startswith("FileNotFoundError") and len(failed) == 2
    assert done["source"] == str(plain["path"]) and "error" not in done


def test_one_checksum_names_one_source(dumps):
    plain, _ = dumps
    proc = zemlon_cmd("verify", plain["path"], plain["path"], "--checksum", plain["checksum"])
    assert proc.returncode == 2 and "argument --checksum: names the SHA-256 of one dump" in proc.stderr
    assert zemlon_cmd("verify", plain["path"], "--checksum", plain["checksum"], "--json").returncode == 0

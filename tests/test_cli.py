"""The `zemlon` command, run as the console script pip installed, in real processes."""

import base64
import importlib.metadata
import json
import os
import subprocess
import sys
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
    plain = save_dump({"w": [1.0, 2.0]}, tmp_path / "plain.mtd", meta={"owner": "lab-3"})
    secret = save_dump({"w": [3.0]}, tmp_path / "secret.mtd", passphrase=KEY)
    return plain, secret


def test_version_is_the_package_version():
    proc = zemlon_cmd("--version")
    assert proc.returncode == 0 and proc.stdout.strip() == f"zemlon {importlib.metadata.version('zemlon')}"
    assert zemlon.__version__ == importlib.metadata.version("zemlon") == "0.1.0"


def test_info_readable_and_json(dumps):
    plain, secret = dumps
    proc = zemlon_cmd("info", plain["path"])
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    data = Path(plain["path"]).read_bytes()
    header = int.from_bytes(data[4:12], "little")
    payload = int.from_bytes(data[12 + header : 20 + header], "little")
    assert f"file size:    {len(data)} bytes" in lines
    assert f"header:       {header} bytes" in lines and f"payload:      {payload} bytes" in lines
    for expected in ["serializer:   pickle", 'compression:  "zstd"', "encrypted:    no",
                     f"checksum:     {plain['checksum']}", 'meta:         {"owner": "lab-3"}']:
        assert expected in lines
    assert any(line.startswith("  python ") for line in lines) and "environment:" in lines

    proc = zemlon_cmd("info", secret["path"], "--json")
    assert proc.returncode == 0 and json.loads(proc.stdout) == read_dump_info(secret["path"])


def test_info_of_a_url(dumps, http_server):
    plain, _ = dumps
    http_server.files["plain.mtd"] = Path(plain["path"]).read_bytes()
    proc = zemlon_cmd("info", http_server.url("plain.mtd"), "--json")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == read_dump_info(plain["path"])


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


def test_a_raw_key_file(dumps, tmp_path):
    _, secret = dumps
    key_file = tmp_path / "raw.key"
    key_file.write_bytes(KEY)
    proc = zemlon_cmd("verify", secret["path"], "--passphrase-file", key_file)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize(
    "args, env, message",
    [
        ([], {}, "zemlon: error: the following arguments are required: COMMAND"),
        (["bogus"], {}, "zemlon: error: argument COMMAND: invalid choice: 'bogus'"),
        (["info"], {}, "zemlon info: error: the following arguments are required: FILE|URL"),
        (["verify", "x", "--passphrase-env", "A", "--passphrase-file", "B"], {}, "not allowed with argument"),
        (["rekey", "x", "--decrypt", "--new-passphrase-env", "N"], {}, "not allowed with argument"),
        (["verify", "x", "--passphrase-env", "ZEMLON_UNSET_KEY"], {}, "the environment variable ZEMLON_UNSET_KEY is not set"),
        (["verify", "x", KEY_TEXT, "--jsn"], {}, "unrecognized arguments: <value> --jsn"),
        (["info", "x", "--json", "--extra"], {}, "unrecognized arguments: --extra"),
    ],
    ids=["no-command", "unknown", "no-file", "two-keys", "decrypt-and-key", "unset-env", "key-on-command-line", "extra"],
)
def test_usage_errors_are_one_line_with_status_2(args, env, message):
    proc = zemlon_cmd(*args, env=env)
    assert proc.returncode == 2 and proc.stdout == ""
    assert len(proc.stderr.splitlines()) == 1 and message in proc.stderr and KEY_TEXT not in proc.stderr


def test_main_in_process(dumps, capsys):
    plain, _ = dumps
    assert main(["verify", str(plain["path"])]) == 0
    assert capsys.readouterr().out.startswith("OK ")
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

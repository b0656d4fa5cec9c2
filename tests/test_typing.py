"""The shipped stubs match the live package, and typed code using it passes mypy --strict."""

import subprocess
import sys
from pathlib import Path


ROOT = Path(__file__).resolve().parent.parent


def run_mypy_module(args, tmp_path):
    # Third-party libraries without type information (dill, sklearn, ...) are not ours to check.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\nignore_missing_imports = True\ncache_dir = " + str(tmp_path / "cache") + "\n")
    return subprocess.run(
        [sys.executable, "-m", *args, "--config-file" if args[0] == "mypy" else "--mypy-config-file", str(config)],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )


def test_stubs_match_runtime_signatures(tmp_path):
    proc = run_mypy_module(["mypy.stubtest", "zemlon"], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typed_usage_passes_strict_mypy(tmp_path):
    proc = run_mypy_module(["mypy", "--strict", str(ROOT / "examples" / "typed_usage.py")], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_wheel_installs_one_extension_file_and_the_stubs():
    from importlib.metadata import files

    installed = {str(f) for f in files("zemlon")}
    # The `zemlon` console script is a launcher that pip writes into bin/; the package is one file.
    launchers = {f for f in installed if f.replace("\\", "/").split("/")[-2:] in (["bin", "zemlon"], ["Scripts", "zemlon.exe"])}
    assert len(launchers) == 1, installed
    code = {f for f in installed - launchers if ".dist-info/" not in f and not f.startswith("zemlon-stubs/")}
    assert len(code) == 1 and next(iter(code)).startswith("zemlon.cpython-313"), code
    for module in ("__init__", "cli", "utils/__init__", "utils/hash", "utils/mtdump", "utils/mtd_loader", "curve/mos_utils"):
        assert f"zemlon-stubs/{module}.pyi" in installed

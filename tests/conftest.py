"""Shared fixtures: fresh interpreters for import behaviour."""

import os
import subprocess
import sys
import textwrap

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

"""The README's snippets run as written, saved as a script and pasted into an interactive prompt,
and what they print matches the comments beside them."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), flags=re.S)

# The prompt that `python` opens, fed one line at a time as a paste does: a blank line ends an
# indented block, a traceback or syntax error fails the run. The code runs in __main__ itself
# and no file backs __main__, as at a real prompt (worker processes then import nothing of it).
PROMPT = """
import code as _code, sys as _sys

class _Prompt(_code.InteractiveConsole):
    def showtraceback(self):
        super().showtraceback()
        _sys.exit(1)

    def showsyntaxerror(self, filename=None, **kwargs):
        super().showsyntaxerror(filename, **kwargs)
        _sys.exit(1)

_console = _Prompt(_sys.modules["__main__"].__dict__)
for _line in open(_sys.argv[1], encoding="utf-8").read().splitlines() + [""]:
    _console.push(_line)
"""

HOW = {
    "script": lambda path: [sys.executable, str(path)],
    "prompt": lambda path: [sys.executable, "-c", PROMPT, str(path)],
}


def expected_outputs(code: str) -> list[str]:
    """`print(...)   # -> text` promises that `text` is printed as a whole line."""
    return [m.group(1).strip() for m in re.finditer(r"print\(.*\)\s+# -> (.*)$", code, flags=re.M)]


@pytest.mark.parametrize("how", list(HOW))
@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_snippet_runs(code, how, tmp_path):
    path = tmp_path / "example.py"
    path.write_text(code, encoding="utf-8")
    env = dict(os.environ, TMPDIR=str(tmp_path))
    proc = subprocess.run(HOW[how](path), capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout.splitlines()
    for text in expected_outputs(code):
        assert text in out, f"{text!r} not printed; got {out}"


def test_readme_opens_with_the_two_commands():
    head = README.read_text(encoding="utf-8").split("```")[1]
    assert "bash tools/dev.sh demo" in head and "bash tools/dev.sh test" in head

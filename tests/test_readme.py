"""The README's snippets run as written, and what they print matches the comments beside them."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), flags=re.S)


def expected_outputs(code: str) -> list[str]:
    """`print(...)   # -> text` promises that `text` is printed as a whole line."""
    return [m.group(1).strip() for m in re.finditer(r"print\(.*\)\s+# -> (.*)$", code, flags=re.M)]


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_snippet_runs(code, fresh_python, tmp_path):
    out = fresh_python(code, env={"TMPDIR": str(tmp_path)}).stdout.splitlines()
    for text in expected_outputs(code):
        assert text in out, f"{text!r} not printed; got {out}"


def test_readme_opens_with_the_two_commands():
    head = README.read_text(encoding="utf-8").split("```")[1]
    assert "bash tools/dev.sh demo" in head and "bash tools/dev.sh test" in head

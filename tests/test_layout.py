"""The source tree's layout rules that no build or run would show."""

from __future__ import annotations

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
# The worker facility: the one place that starts native threads.
WORKER_FILES = {"core/worker.hpp", "core/worker.cpp"}
THREAD_STARTS = re.compile(r"\bstd::thread\b|\bstd::jthread\b|\bpthread_create\b")


def sources() -> list[pathlib.Path]:
    if not SRC.is_dir():
        pytest.skip("the source tree is not here (an installed package)")
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".cc", ".c", ".S"})


def test_only_the_worker_facility_starts_threads():
    found = [
        f"{path.relative_to(SRC)}:{n}: {line.strip()}"
        for path in sources()
        if path.relative_to(SRC).as_posix() not in WORKER_FILES
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if THREAD_STARTS.search(line)
    ]
    assert found == []

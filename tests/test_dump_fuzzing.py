"""Both dump readers under damaged input: bit flips, cuts, lying length fields,
foreign headers, damaged pickles under a matching checksum.

The cases and their judgement live in tools/fuzz_dumps.py (a long campaign is
`python tools/fuzz_dumps.py --cases 100000`); here a short, derandomised pass
runs in a fresh interpreter per reader, so that a crash of the interpreter
shows as a failed test with its output instead of ending the test session.
"""

import subprocess
import sys
from pathlib import Path

import pytest

FUZZER = Path(__file__).resolve().parents[1] / "tools" / "fuzz_dumps.py"


@pytest.mark.parametrize("reader", ["mtdump", "mtd_loader"])
def test_damaged_dumps_fail_cleanly_within_memory(reader):
    proc = subprocess.run(
        [sys.executable, str(FUZZER), "--readers", reader, "--cases", "400", "--derandomize"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    report = f"exit code {proc.returncode}\n{proc.stdout}\n{proc.stderr[-20000:]}"
    assert proc.returncode == 0, report
    # The pass did reach every step of reading, not just the first check.
    for outcome in ("frame: MTDFormatError", "frame: error", "frame: UnicodeDecodeError", "frame: JSONDecodeError",
                    "lookup: KeyError", "lookup: TypeError", "decrypt: MTDDecryptionError", "decompress: ZstdError",
                    "checksum: MTDChecksumError", "unpickle: UnpicklingError", " ok"):
        assert outcome in proc.stdout, report

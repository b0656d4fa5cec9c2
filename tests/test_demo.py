"""The demo that the README's first command runs: trains, dumps, serves, predicts and plots."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_demo_prints_the_curve_table_and_writes_the_png(tmp_path):
    proc = subprocess.run([sys.executable, str(DEMO), "--out", str(tmp_path)], capture_output=True, text=True,
                          timeout=600, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert "21 curves" in proc.stdout and "read back from http://127.0.0.1:" in proc.stdout
    rows = [line.split() for line in lines if line.split()[:1] and line.split()[0] in
            ("breakdown", "id-vg-sat", "id-vg-lin", "id-vd-0", "id-vd-3.3")]
    assert len(rows) == 21
    assert rows[0][:2] == ["breakdown", "-"] and rows[1][:2] == ["id-vg-sat", "Vb=0.00"]
    png = tmp_path / "demo_curves.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert png.stat().st_size > 20_000

"""What inspecting a small hostile dump costs: time and peak memory of verify_dump and
dump_imports on payloads that expand far beyond their file, next to pickle.loads of
the same serialised bytes, measured in one run.

    python benchmarks/bench_inspection_bombs.py [--none-mib 32] [--zeros-mib 1024]

- "none": a pickle of N MiB of NONE opcodes (then STOP), zstd-compressed: about a
  kilobyte on disk. pickle.loads of it is the reference for dump_imports.
- "zeros": N MiB of zero bytes as the serialised payload, zstd-compressed into RLE
  blocks: a few tens of kilobytes on disk. verify_dump must hash it as a stream.

Each measurement runs in a fresh interpreter, so its peak resident set (VmHWM) is its
own; the growth is measured from the moment the package was imported and the file read. The machine may be shared: compare within one run.
"""

import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile

import zstandard

MEASURE = r"""
import json, pickle, sys, time
from zemlon.utils.mtdump import dump_imports, verify_dump
what, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
payload = None
if what == "pickle.loads":
    import zstandard
    n = int.from_bytes(data[4:12], "little")
    payload = zstandard.decompress(data[20 + n:])
def peak_kib():  # this process's own high-water mark (ru_maxrss would include the parent's, from before exec)
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
base = peak_kib()
t = time.perf_counter()
if what == "verify_dump":
    verify_dump(path)
elif what == "dump_imports":
    dump_imports(path)
elif what == "pickle.loads":
    pickle.loads(payload)
elapsed = time.perf_counter() - t
peak = peak_kib()
print(json.dumps({"seconds": elapsed, "peak_mib": peak / 1024, "growth_mib": (peak - base) / 1024}))
"""


def write_dump(path, serialized: bytes) -> int:
    frame = zstandard.ZstdCompressor().compress(serialized)
    info = {"version": 1, "environment": {}, "modules": {},
            "dump": {"checksum": hashlib.sha256(serialized).hexdigest(), "compression": "zstd", "encrypted": False,
                     "serializer": "pickle", "created_on": "2026-01-01T00:00:00+00:00"},
            "meta": {}}
    header = json.dumps(info, indent=2).encode()
    with open(path, "wb") as f:
        f.write(b"MTD1" + struct.pack("<Q", len(header)) + header + struct.pack("<Q", len(frame)) + frame)
    return os.path.getsize(path)


def measure(what, path):
    out = subprocess.run([sys.executable, "-c", MEASURE, what, path], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--none-mib", type=int, default=32)
    parser.add_argument("--zeros-mib", type=int, default=1024)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        none_path = os.path.join(tmp, "none.mtd")
        size = write_dump(none_path, b"\x80\x04" + b"N" * (args.none_mib << 20) + b".")
        print(f"none: {args.none_mib} MiB of NONE opcodes, file {size} bytes")
        for what in ("pickle.loads", "dump_imports", "verify_dump"):
            r = measure(what, none_path)
            print(f"  {what:14s} {r['seconds']:8.3f} s   peak RSS {r['peak_mib']:8.1f} MiB (+{r['growth_mib']:.1f})")
        zeros_path = os.path.join(tmp, "zeros.mtd")
        size = write_dump(zeros_path, bytes(args.zeros_mib << 20))
        print(f"zeros: {args.zeros_mib} MiB of zero bytes, file {size} bytes")
        r = measure("verify_dump", zeros_path)
        print(f"  {'verify_dump':14s} {r['seconds']:8.3f} s   peak RSS {r['peak_mib']:8.1f} MiB (+{r['growth_mib']:.1f})")


if __name__ == "__main__":
    main()

#!/usr/bin/env python
"""Signed dumps against their unsigned peers, measured in one run.

    python benchmarks/bench_signing.py               # a 160 MB array dump (about 1 min)
    python benchmarks/bench_signing.py --size-mb 16  # quicker

Methods, each the best of N calls, the calls of all methods interleaved so that the machine's
load falls on them alike:

  load_dump            the dump read back as it is (zstd, not encrypted)
  load_dump_signed     the same dump, its signature checked first and the SHA-256 of the whole
                       file compared before any of it is decoded            goal: <= 1.15 x load_dump
  read + hash          hashlib.file_digest(open(path, "rb"), "sha256"): reading and hashing the file
  sign_dump            the file hashed as stored and its signature written   goal: <= 1.3 x read + hash
  hash alone           the SHA-256 of the file's bytes already in memory: what the signed path adds
                       to load_dump at the least, since decoding may start only once it is done
  floor: hash + load   the SHA-256 of the file's bytes (already in memory), then load_dump: what a
                       load costs whose decoding may only start once the whole file is hashed

The machine may be shared: its load average is printed at the start and the end.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import tempfile
import time

import numpy as np
from cryptography.hazmat.primitives.asymmetric import ec

from zemlon.utils.mtdump import load_dump, load_dump_signed, save_dump, sign_dump

GOALS = {"load_dump_signed": ("load_dump", 1.15), "sign_dump": ("read + hash", 1.3)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=int, default=160)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    obj = np.random.default_rng(0).standard_normal((args.size_mb << 20) // 8)
    key = ec.generate_private_key(ec.SECP256R1())
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.mtd")
        save_dump(obj, path)
        sign_dump(path, key)
        with open(path, "rb") as f:
            data = f.read()
        size = len(data)

        def read_hash():
            with open(path, "rb") as f:
                return hashlib.file_digest(f, "sha256").hexdigest()

        def floor():
            hashlib.sha256(data).hexdigest()
            load_dump(path)

        methods = {
            "load_dump": lambda: load_dump(path),
            "load_dump_signed": lambda: load_dump_signed(path, key.public_key()),
            "read + hash": read_hash,
            "sign_dump": lambda: sign_dump(path, key),
            "hash alone": lambda: hashlib.sha256(data).hexdigest(),
            "floor: hash + load": floor,
        }
        assert np.array_equal(load_dump_signed(path, key.public_key()), obj)
        start = os.getloadavg()[0]
        best = {name: float("inf") for name in methods}
        for _ in range(args.repeat):
            for name, fn in methods.items():
                t = time.perf_counter()
                fn()
                best[name] = min(best[name], time.perf_counter() - t)
        end = os.getloadavg()[0]

    print(f"{args.size_mb} MB array, dump file {size / (1 << 20):.1f} MiB, best of {args.repeat}; "
          f"load average {start:.1f} at the start, {end:.1f} at the end; {os.cpu_count()} CPUs")
    print("| method | time | ratio | goal |")
    print("|---|---|---|---|")
    for name, t in best.items():
        ratio, goal = "", ""
        if name in GOALS:
            peer, limit = GOALS[name]
            r = t / best[peer]
            ratio = f"{r:.2f} x {peer}"
            goal = f"<= {limit} ({'met' if r <= limit else 'missed'})"
        elif name.startswith(("floor", "hash")):
            ratio = f"{t / best['load_dump']:.2f} x load_dump"
        print(f"| {name} | {t * 1000:.0f} ms | {ratio} | {goal} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

"""save_dump / load_dump against the bare library chain they are made of.

For a 100 MB float64 array, times each operation and measures its peak memory
two ways: the tracemalloc peak (Python and numpy allocations) and the growth
of the resident set over the level before the operation. Every measurement
runs in a forked child of this one process, so each starts from the same
warm state and has a peak of its own.

    python benchmarks/dump_chain.py [size_mb]

The bare chain does what save_dump/load_dump do with the same libraries,
written as a careful script would (dropping each stage once the next exists):
pickle.dumps, sha256, zstd.compress, AES-256-CBC with PKCS #7, one write and
fsync; and in reverse for reading. The header and environment capture are
left out of the bare chain.
"""

import hashlib
import json
import os
import pickle
import struct
import sys
import tempfile
import time
import tracemalloc

import numpy as np
import zstandard as zstd
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from zemlon.utils import mtdump

MB = 1024 * 1024


def bare_save(obj, path, key=None):
    data = pickle.dumps(obj, protocol=5)
    checksum = hashlib.sha256(data).hexdigest()
    data = zstd.compress(data)
    if key is not None:
        padder = padding.PKCS7(128).padder()
        data = padder.update(data) + padder.finalize()
        iv = os.urandom(16)
        enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        data = iv + enc.update(data) + enc.finalize()
    header = json.dumps({"checksum": checksum}).encode()
    with open(path, "wb") as f:
        f.write(b"MTD1" + struct.pack("<Q", len(header)) + header + struct.pack("<Q", len(data)))
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    return checksum


def bare_load(path, checksum, key=None):
    with open(path, "rb") as f:
        f.read(4)
        (n,) = struct.unpack("<Q", f.read(8))
        f.read(n)
        (p,) = struct.unpack("<Q", f.read(8))
        data = f.read(p)
    if key is not None:
        dec = Cipher(algorithms.AES(key), modes.CBC(data[:16])).decryptor()
        data = dec.update(memoryview(data)[16:]) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        data = unpadder.update(data) + unpadder.finalize()
    data = zstd.decompress(data)
    if hashlib.sha256(data).hexdigest() != checksum:
        raise ValueError("checksum")
    return pickle.loads(data)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(fn, traced):
    """Run fn in a forked child; return (seconds, tracemalloc peak or None, RSS growth)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            start_rss = rss_bytes()
            if traced:
                tracemalloc.start()
            t0 = time.perf_counter()
            result = fn()
            seconds = time.perf_counter() - t0
            peak = tracemalloc.get_traced_memory()[1] if traced else None
            del result
            os.write(w, json.dumps([seconds, peak, start_rss]).encode())
        except BaseException as e:
            os.write(2, f"{type(e).__name__}: {e}\n".encode())
        finally:
            os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        seconds, peak, start_rss = json.loads(f.read())
    _, _, usage = os.wait4(pid, 0)
    return seconds, peak, usage.ru_maxrss * 1024 - start_rss


def main():
    size_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    arr = np.random.default_rng(0).standard_normal(size_mb * MB // 8)
    mtdump._get_environment_info()  # load the libraries it reports once, as any later save finds them
    mtdump._get_loaded_modules_info()
    tmp = tempfile.mkdtemp(prefix="dump-chain-")
    paths = {name: os.path.join(tmp, name + ".mtd") for name in ("z", "ze", "bz", "bze")}

    # files for the readers to read
    key = os.urandom(32)
    z = mtdump.save_dump(arr, paths["z"])
    ze = mtdump.save_dump(arr, paths["ze"], passphrase=key)
    bare_save(arr, paths["bz"])
    bare_checksum = bare_save(arr, paths["bze"], key)
    # every chain once in this process, so that no child pays for a first call
    mtdump.load_dump(**ze)
    bare_load(paths["bze"], bare_checksum, key)

    ops = [
        ("save zstd", lambda: mtdump.save_dump(arr, paths["z"]), lambda: bare_save(arr, paths["bz"])),
        (
            "save zstd+aes",
            lambda: mtdump.save_dump(arr, paths["ze"], passphrase=key),
            lambda: bare_save(arr, paths["bze"], key),
        ),
        ("load zstd", lambda: mtdump.load_dump(**z), lambda: bare_load(paths["bz"], z["checksum"])),
        (
            "load zstd+aes",
            lambda: mtdump.load_dump(**ze),
            lambda: bare_load(paths["bze"], bare_checksum, key),
        ),
    ]
    repeats = 3
    print(f"object: numpy float64 array of {arr.nbytes / MB:.0f} MB; times best of {repeats}; memory in MB")
    print(f"{'operation':<15}{'chain':<8}{'time s':>9}{'tracemalloc':>13}{'RSS growth':>12}")
    for name, ours, bare in ops:
        rows = {}
        for label, fn in (("zemlon", ours), ("bare", bare)):
            seconds = min(measure(fn, traced=False)[0] for _ in range(repeats))
            rss = min(measure(fn, traced=False)[2] for _ in range(repeats))
            peak = measure(fn, traced=True)[1]
            rows[label] = (seconds, peak, rss)
            print(f"{name:<15}{label:<8}{seconds:>9.3f}{peak / MB:>13.1f}{rss / MB:>12.1f}")
        (ts, ps, rs), (tb, pb, rb) = rows["zemlon"], rows["bare"]
        print(f"{'':<15}{'ratio':<8}{ts / tb:>9.2f}{ps / pb:>13.2f}{rs / max(rb, 1):>12.2f}")
    for p in paths.values():
        os.unlink(p)
    os.rmdir(tmp)


if __name__ == "__main__":
    main()

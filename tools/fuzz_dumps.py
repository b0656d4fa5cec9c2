#!/usr/bin/env python
"""Feed damaged dumps to both dump readers and check how they fail.

Every case is a valid dump (plain, zstd, AES, zstd + AES) that has been
damaged: bits flipped anywhere, cut short at every field boundary and inside
fields, a length field set to 0, to the file size +- 1 or to 2**63 / 2**64-1,
the info header replaced by other JSON values or by bytes that are not UTF-8,
or the serialised bytes damaged under a checksum that matches them.

For each case the reader under test must

* give the object back, or raise the very exception (type and message) that a
  straightforward reading of the format raises at the same step -- the
  reference reader below, written against the libraries directly;
* raise only an exception type that belongs to the step where reading stopped
  (table ALLOWED below, with the reason for each type);
* stay within a small multiple of the file size in memory: traced Python
  allocations and the resident-set high-water mark, both per case.

Run it by hand for a long campaign:

    python tools/fuzz_dumps.py --cases 100000

The test suite runs a short, derandomised pass in a subprocess, so a crash of
the interpreter fails that test instead of taking pytest down.
"""

from __future__ import annotations

import argparse
import base64
import collections
import hashlib
import json
import os
import pickle
import re
import struct
import sys
import tempfile
import tracemalloc
from dataclasses import dataclass, field
from typing import Any, Callable

import zstandard
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import zemlon.utils.mtdump as mtdump
import zemlon.utils.mtd_loader as mtd_loader

READERS = {"mtdump": mtdump, "mtd_loader": mtd_loader}
KEY = bytes(range(7, 39))  # a fixed 32-byte key: cases must replay exactly
KEY_TEXT = "BwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSY="
assert len(KEY) == 32 and base64.b64decode(KEY_TEXT) == KEY

# Variants of the valid dump every case starts from: (save_dump arguments, passphrase for the reader).
VARIANTS: dict[str, tuple[dict, Any]] = {
    "plain": ({"compression": None}, None),
    "zstd": ({"compression": "zstd"}, None),
    "aes": ({"compression": None, "passphrase": KEY}, KEY),
    "zstd-aes": ({"compression": "zstd", "passphrase": KEY_TEXT}, KEY_TEXT),
}

# A declared frame content size from which the decompressor may fail to reserve its output.
HUGE_FRAME = 1 << 30
# No Zstandard block yields more than 128 KiB, and one that yields anything takes at least 4 bytes:
# a frame claiming more than this many times its size lies. The readers decode such a frame as a
# stream rather than reserve the claim, and fail with a ZstdError worded by the decoder.
MAX_EXPANSION = (128 << 10) // 4
FORGED_CLAIM = "a claim beyond what the frame's bytes can hold"

# Which exception types may leave a reader, by the step at which reading stopped.
#  frame:       "Not a valid .mtd file." (magic), struct.error (source ends inside a
#               length field), UnicodeDecodeError (header bytes not UTF-8),
#               JSONDecodeError (header not JSON, cut short, length 0),
#               RecursionError (the JSON parser's own nesting limit, hostile headers only).
#  lookup:      TypeError (header or its "dump" entry is not an object), KeyError (entry missing).
#  passphrase:  MTDDecryptionError "no passphrase" (encrypted flag set on a dump read without a key).
#  decrypt:     MTDFormatError (payload shorter than the IV), MTDDecryptionError (bad padding,
#               ciphertext not whole blocks).
#  decompress:  ValueError "Unknown compression algorithm: ...", zstandard.ZstdError (corrupt
#               frame), MemoryError only when the frame header declares at least HUGE_FRAME bytes
#               (the one-shot decompressor reserves the declared size) that its bytes could hold;
#               a claim beyond MAX_EXPANSION times the frame's size ends in a ZstdError, in memory
#               that grows with what the frame really holds.
#  checksum:    MTDChecksumError. Every damage to the payload or to the stored checksum ends
#               here at the latest, so unpickling never sees damaged bytes...
#  deserialize: ValueError "Unknown serializer: ..." / "Unsupported serializer: ...", and
#               ...only when the checksum matches damaged serialised bytes (a caller checksum
#               or a stored one computed over them) whatever pickle.loads itself raises for
#               those bytes -- the same type and message.
ALLOWED = {
    "frame": ("MTDFormatError", "error", "UnicodeDecodeError", "JSONDecodeError", "RecursionError"),
    "lookup": ("TypeError", "KeyError"),
    "passphrase": ("MTDDecryptionError",),
    "decrypt": ("MTDFormatError", "MTDDecryptionError"),
    "decompress": ("ValueError", "ZstdError", "MemoryError"),
    "checksum": ("MTDChecksumError",),
    "deserialize": ("ValueError",),
}
MESSAGES = {
    ("frame", "MTDFormatError"): "Not a valid .mtd file.",
    ("passphrase", "MTDDecryptionError"): "File is encrypted, but no passphrase was provided.",
    ("decrypt", "MTDFormatError"): "Invalid encrypted data length.",
    ("decrypt", "MTDDecryptionError"): "Decryption failed. The key may be incorrect or the data may be corrupt.",
    ("decompress", "ValueError"): "Unknown compression algorithm: ",
    ("checksum", "MTDChecksumError"): "Checksum mismatch: expected ",
}


def sample_object(seed: int = 0) -> dict:
    """A dump's object: mostly incompressible bytes, so the file is about as large as the pickle."""
    import random

    rnd = random.Random(seed)
    return {
        "blob": rnd.randbytes(12_000),
        "text": "réglage de la grille " * 20,
        "numbers": list(range(300)),
        "nested": {"a": (1, 2.5, None, True), "b": [{"k": i} for i in range(10)]},
    }


# ---------------------------------------------------------------- reference reader


class Stop(Exception):
    """What the reference reader saw: the step and the exception that ended it."""

    def __init__(self, stage: str, error: BaseException, frame_size: int = 0):
        super().__init__(stage)
        self.stage, self.error, self.frame_size = stage, error, frame_size


def reference_load(mod, data: bytes, passphrase, checksum):
    """The reading steps written plainly against the libraries; raises Stop, or returns the object."""
    stage = "frame"
    frame_size = 0
    try:
        pos = 0

        def read(n: int) -> bytes:
            nonlocal pos
            chunk = data[pos : pos + n]
            pos += len(chunk)
            return chunk

        if read(4) != b"MTD1":
            raise mod.MTDFormatError("Not a valid .mtd file.")
        (info_len,) = struct.unpack("<Q", read(8))
        info = json.loads(read(info_len).decode("utf-8"))
        (payload_len,) = struct.unpack("<Q", read(8))
        payload = read(payload_len)

        stage = "lookup"
        dump = info["dump"]
        encrypted = dump["encrypted"]
        stage = "passphrase"
        key = None if passphrase is None else (passphrase if isinstance(passphrase, bytes) else KEY)
        if encrypted and not key:
            raise mod.MTDDecryptionError("File is encrypted, but no passphrase was provided.")
        if encrypted:
            stage = "decrypt"
            if len(payload) < 16:
                raise mod.MTDFormatError("Invalid encrypted data length.")
            decryptor = Cipher(algorithms.AES(key), modes.CBC(payload[:16])).decryptor()
            try:
                padded = decryptor.update(payload[16:]) + decryptor.finalize()
                unpadder = padding.PKCS7(128).unpadder()
                payload = unpadder.update(padded) + unpadder.finalize()
            except ValueError:
                raise mod.MTDDecryptionError("Decryption failed. The key may be incorrect or the data may be corrupt.")
        stage = "lookup"
        compression = dump["compression"]
        stage = "decompress"
        if compression is None:
            serialized = payload
        elif compression == "zstd":
            try:
                frame_size = zstandard.get_frame_parameters(payload).content_size
            except zstandard.ZstdError:
                pass
            if payload[:4] == b"\x28\xb5\x2f\xfd" and _claim(payload) > len(payload) * MAX_EXPANSION:
                frame_size = 0
                raise zstandard.ZstdError(FORGED_CLAIM)
            serialized = zstandard.decompress(payload)
        else:
            raise ValueError("Unknown compression algorithm: " + str(compression))
        stage = "lookup"
        expected = checksum if checksum else dump["checksum"]
        stage = "checksum"
        actual = hashlib.sha256(serialized).hexdigest()
        if actual != expected:
            raise mod.MTDChecksumError("Checksum mismatch: expected " + str(expected) + ", got " + actual)
        stage = "lookup"
        serializer = dump["serializer"]
        stage = "deserialize"
        if serializer == "pickle":
            stage = "unpickle"
            return pickle.loads(serialized)
        if mod is mtd_loader:
            raise ValueError("Unsupported serializer: " + str(serializer) + ". This loader only supports 'pickle'.")
        if serializer == "dill":
            import dill

            stage = "unpickle"
            return dill.loads(serialized)
        raise ValueError("Unknown serializer: " + str(serializer))
    except Exception as e:  # noqa: BLE001 - every exception is the reference's answer
        raise Stop(stage, e, frame_size) from None


# ---------------------------------------------------------------- one case


@dataclass
class Case:
    label: str
    variant: str
    data: bytes
    checksum: str | None = None
    unpickle_allowed: bool = False  # the checksum matches damaged serialised bytes


@dataclass
class Fuzzer:
    reader: str
    workdir: str
    base: dict[str, bytes] = field(default_factory=dict)
    obj: Any = None
    tally: collections.Counter = field(default_factory=collections.Counter)
    cases: int = 0
    worst_ratio: float = 0.0
    largest_frame: int = 0

    def __post_init__(self) -> None:
        self.mod = READERS[self.reader]
        self.obj = sample_object()
        for name, (kwargs, _) in VARIANTS.items():
            path = os.path.join(self.workdir, f"base-{name}.mtd")
            mtdump.save_dump(self.obj, path, **kwargs)
            with open(path, "rb") as f:
                self.base[name] = f.read()
        self.path = os.path.join(self.workdir, "case.mtd")
        self.serialized = pickle.dumps(self.obj, protocol=5)
        tracemalloc.start()

    # Where the fields of a base dump lie: (info start, info end, payload start, payload end).
    def layout(self, variant: str) -> tuple[int, int, int, int]:
        data = self.base[variant]
        (n,) = struct.unpack_from("<Q", data, 4)
        (p,) = struct.unpack_from("<Q", data, 12 + n)
        return 12, 12 + n, 20 + n, 20 + n + p

    def run(self, case: Case) -> None:
        mod = self.mod
        passphrase = VARIANTS[case.variant][1]
        with open(self.path, "wb") as f:
            f.write(case.data)

        expected: Stop | None = None
        try:
            tracemalloc.reset_peak()
            before = tracemalloc.get_traced_memory()[0]
            want = reference_load(mod, case.data, passphrase, case.checksum)
        except Stop as stop:
            expected = stop
        reference_peak = tracemalloc.get_traced_memory()[1] - before

        rss_tracked = _reset_rss_peak()
        rss_before = _rss_kib()
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        got_error: BaseException | None = None
        try:
            got = mod.load_dump(self.path, passphrase, case.checksum)
        except Exception as e:  # noqa: BLE001 - judged below
            got_error = e
        traced = tracemalloc.get_traced_memory()[1] - before
        rss = (_rss_peak_kib() - rss_before) * 1024

        where = f"[{self.reader} {case.variant} {case.label}]"
        # Memory: the file, the stages it passes through, and the output the frame declares.
        size = len(case.data)
        allowance = 4 * size + 2 * (expected.frame_size if expected else 0) + (1 << 20)
        if case.unpickle_allowed or (expected and expected.stage == "unpickle"):
            allowance += 2 * reference_peak
        if expected is None:
            allowance += 2 * reference_peak
        assert traced <= allowance, f"{where} traced peak {traced} B for a file of {size} B (allowed {allowance})"
        if rss_tracked:
            assert rss <= allowance + (16 << 20), f"{where} RSS high-water grew by {rss} B for a file of {size} B"
        frame = expected.frame_size if expected else 0
        unpickled = expected is None or expected.stage == "unpickle"
        if size >= 1024 and not unpickled:
            # The reader's own share: what the decompressor reserved for a declared frame aside, and
            # cases that reach the unpickler left out (damaged pickles make it reserve what they claim).
            self.worst_ratio = max(self.worst_ratio, max(traced - frame, 0) / size)
        self.largest_frame = max(self.largest_frame, frame if traced > frame else 0)

        if expected is None:
            assert got_error is None, f"{where} reference read the dump, the reader raised {got_error!r}"
            if not case.unpickle_allowed:
                assert got == self.obj, f"{where} a damaged dump gave a different object"
            assert _same(got, want), f"{where} reader and reference disagree on the object"
            self.tally["ok"] += 1
            self.cases += 1
            return

        stage, ref = expected.stage, expected.error
        assert got_error is not None, f"{where} expected {ref!r} at {stage}, the reader returned an object"
        if str(ref) == FORGED_CLAIM:
            assert type(got_error) is type(ref) and str(got_error).startswith("decompression error: "), (
                f"{where} forged frame claim: expected a ZstdError from the decoder, got {got_error!r}"
            )
            ref = got_error
        assert type(got_error) is type(ref) and str(got_error) == str(ref), (
            f"{where} at {stage}: expected {type(ref).__name__}({ref}), got {type(got_error).__name__}({got_error})"
        )
        name = type(ref).__name__
        if stage == "unpickle":
            # Unpickling runs only on bytes whose digest matched; only then may pickle's own errors appear.
            assert case.unpickle_allowed, f"{where} damaged bytes reached the unpickler: {ref!r}"
        else:
            assert name in ALLOWED[stage], f"{where} {name} is not expected at {stage}: {ref!r}"
            prefix = MESSAGES.get((stage, name))
            assert prefix is None or str(ref).startswith(prefix), f"{where} {name}: {ref}"
            if name in ("MTDFormatError", "MTDDecryptionError", "MTDChecksumError"):
                assert isinstance(got_error, getattr(mod, "MTDError")), f"{where} error of the other module"
            if name == "MemoryError":
                assert expected.frame_size >= HUGE_FRAME, f"{where} MemoryError for a small frame"
            if stage == "deserialize":
                assert str(ref).startswith(("Unknown serializer: ", "Unsupported serializer: ")), f"{where} {ref}"
        self.tally[f"{stage}: {name}"] += 1
        self.cases += 1

    # ------------------------------------------------------------ systematic cases

    def sweep(self) -> None:
        for variant in VARIANTS:
            for case in self.truncations(variant):
                self.run(case)
            for case in self.lengths(variant):
                self.run(case)
            for case in self.headers(variant):
                self.run(case)
            for case in self.forged_frames(variant):
                self.run(case)
            for case in self.handover_streams(variant):
                self.run(case)

    def truncations(self, variant: str):
        data = self.base[variant]
        i0, i1, p0, p1 = self.layout(variant)
        cuts = {0, 1, 3, 4, 5, 11, 12, 13, i1 - 1, i1, i1 + 1, i1 + 7, p0 - 1, p0, p0 + 1, p0 + 15, p0 + 16, p0 + 17}
        cuts |= {p1 - 17, p1 - 16, p1 - 15, p1 - 1, p1}
        cuts |= set(range(i0, i1, max(1, (i1 - i0) // 16)))  # inside the header
        cuts |= set(range(p0, p1, max(1, (p1 - p0) // 16)))  # inside the payload
        for cut in sorted(c for c in cuts if 0 <= c <= len(data)):
            yield Case(f"cut at {cut}/{len(data)}", variant, data[:cut])
        yield Case("trailing bytes", variant, data + b"MTD1" + bytes(40))

    def lengths(self, variant: str):
        data = self.base[variant]
        i0, i1, p0, p1 = self.layout(variant)
        size = len(data)
        values = {0, 1, size - 1, size, size + 1, 2**31, 2**32, 2**40, 2**62, 2**63 - 1, 2**63, 2**64 - 1}
        for name, at, true_len in (("info", 4, i1 - i0), ("payload", i1, p1 - p0)):
            for v in sorted(values | {true_len - 1, true_len + 1}):
                mutated = data[:at] + struct.pack("<Q", v) + data[at + 8 :]
                yield Case(f"{name} length {v}", variant, mutated)

    def headers(self, variant: str):
        data = self.base[variant]
        i0, i1, p0, p1 = self.layout(variant)
        info = json.loads(data[i0:i1])
        tail = data[i1:]

        def frame(header: bytes) -> bytes:
            return data[:4] + struct.pack("<Q", len(header)) + header + tail

        def with_dump(**changes) -> bytes:
            new = json.loads(data[i0:i1])
            for k, v in changes.items():
                if v is _DROP:
                    del new["dump"][k]
                else:
                    new["dump"][k] = v
            return json.dumps(new, indent=2).encode()

        texts: list[tuple[str, bytes]] = [
            (label, json.dumps(value).encode())
            for label, value in [
                ("list", [info]),
                ("empty list", []),
                ("number", 3),
                ("float", 1.5),
                ("null", None),
                ("true", True),
                ("string", "dump"),
                ("empty object", {}),
                ("no dump", {k: v for k, v in info.items() if k != "dump"}),
                ("dump null", {**info, "dump": None}),
                ("dump list", {**info, "dump": [info["dump"]]}),
                ("dump string", {**info, "dump": "encrypted"}),
                ("dump number", {**info, "dump": 0}),
                ("dump empty", {**info, "dump": {}}),
            ]
        ]
        for key in ("checksum", "compression", "encrypted", "serializer", "created_on"):
            texts.append((f"no {key}", with_dump(**{key: _DROP})))
        wrong = {
            "encrypted": [True, False, "yes", "", 1, 0, None, [], {}, [0]],
            "compression": ["ZSTD", "gzip", "", 1, True, None, "zstd", [], {"zstd": 1}],
            "serializer": ["dill", "json", "", None, 1, ["pickle"], {}],
            "checksum": [None, "", 0, [], info["dump"]["checksum"].upper(), "0" * 64],
        }
        for key, values in wrong.items():
            for v in values:
                texts.append((f"{key}={json.dumps(v)}", with_dump(**{key: v})))
        texts += [
            ("not utf-8", b"\xff\xfe{}"),
            ("bad continuation", b'{"dump": "\xc3\x28"}'),
            ("overlong slash", b'{"dump": "\xc0\xaf"}'),
            ("encoded surrogate", b'{"dump": "\xed\xa0\x80"}'),
            ("latin-1 text", json.dumps(info).encode().replace(b'"version"', b'"v\xe9rsion"')),
            ("byte order mark", b"\xef\xbb\xbf" + data[i0:i1]),
            ("utf-16", data[i0:i1].decode().encode("utf-16")),
            ("nul bytes", bytes(64)),
            ("deep nesting", b"[" * 100_000 + b"]" * 100_000),
            ("two documents", data[i0:i1] + b" {}"),
            ("NaN checksum", with_dump().replace(b'"checksum": "', b'"checksum": NaN, "x": "', 1)),
            ("duplicate dump", data[i0:i1][:-1] + b', "dump": {}}'),
        ]
        for label, header in texts:
            yield Case(f"header {label}", variant, frame(header))

    def forged_frames(self, variant: str):
        """A compressed payload whose frame header claims a much larger content than it holds."""
        kwargs = VARIANTS[variant][0]
        if not kwargs.get("compression"):
            return
        frame = zstandard.compress(self.serialized)
        base = self.base[variant]
        i0, i1, _, _ = self.layout(variant)
        for claimed in (len(self.serialized) + 1, 2**33, 2**42, 2**63):
            # Frame header descriptor 0xE0: single segment, an 8-byte content size field.
            forged = frame[:4] + bytes([0xE0]) + struct.pack("<Q", claimed) + frame[4 + 1 + _fcs_width(frame[4]) :]
            payload = mtdump._encrypt_data(forged, KEY) if "passphrase" in kwargs else forged
            data = base[:i1] + struct.pack("<Q", len(payload)) + payload
            yield Case(f"frame claims {claimed} bytes", variant, data)

    def handover_streams(self, variant: str):
        """Pickle streams around a bytearray large enough for the load fast path to hand it to
        the unpickler out of band, under their own checksum: frames that end before STOP, at
        it, past it (into trailing bytes) or past the data, and bytes after STOP."""
        if not VARIANTS[variant][0].get("compression"):
            return
        big = bytes(range(256)) * (5 << 12)  # 5 MiB
        ba = b"\x96" + struct.pack("<Q", len(big)) + big
        by = b"\x8e" + struct.pack("<Q", len(big)) + big

        def framed(body: bytes, extra: int) -> bytes:
            return b"\x95" + struct.pack("<Q", len(body) + extra) + body

        shapes = {
            "frame past STOP": b"\x80\x05" + ba + framed(b".", 8) + b"trailing",
            "frame past STOP, large bytes": b"\x80\x05" + by + framed(b".", 4) + b"tail",
            "frame to STOP": b"\x80\x05" + ba + framed(b"\x94.", 0),
            "frame past STOP, memo": b"\x80\x05" + ba + framed(b"\x94h\x00\x86.", 3) + b"abc",
            "frame past the data": b"\x80\x05" + ba + framed(b".", 9) + b"trailing",
            "two frames past STOP": b"\x80\x05" + ba + framed(b"\x94", 0) + framed(b".", 2) + b"zz",
            "bytes after STOP": b"\x80\x05" + ba + b".after",
        }
        base = self.base[variant]
        i0, i1, _, _ = self.layout(variant)
        for label, serialized in shapes.items():
            payload = zstandard.compress(serialized)
            if "passphrase" in VARIANTS[variant][0]:
                payload = mtdump._encrypt_data(payload, KEY)
            info = json.loads(base[i0:i1])
            info["dump"]["checksum"] = hashlib.sha256(serialized).hexdigest()
            header = json.dumps(info, indent=2).encode()
            data = base[:4] + struct.pack("<Q", len(header)) + header + struct.pack("<Q", len(payload)) + payload
            yield Case(f"stream {label}", variant, data, unpickle_allowed=True)

    # ------------------------------------------------------------ random cases

    def flipped(self, variant: str, region: str, flips: list[tuple[float, int]]) -> Case:
        data = bytearray(self.base[variant])
        i0, i1, p0, p1 = self.layout(variant)
        span = {"lengths": (0, 12), "header": (i0, i1), "payload-length": (i1, p0), "payload": (p0, p1)}.get(
            region, (0, len(data))
        )
        where = []
        for frac, bit in flips:
            pos = span[0] + min(int(frac * (span[1] - span[0])), span[1] - span[0] - 1)
            data[pos] ^= 1 << bit
            where.append(f"{pos}.{bit}")
        return Case(f"flip {region} {','.join(where)}", variant, bytes(data))

    def overwritten(self, variant: str, frac: float, junk: bytes) -> Case:
        data = self.base[variant]
        pos = int(frac * len(data))
        return Case(f"overwrite {len(junk)} at {pos}", variant, data[:pos] + junk + data[pos + len(junk) :])

    def matching_checksum(self, variant: str, flips: list[tuple[float, int]], cut: float, stored: bool) -> Case:
        """Damaged serialised bytes re-wrapped as the variant wraps them, under their own digest."""
        s = bytearray(self.serialized)
        for frac, bit in flips:
            s[min(int(frac * len(s)), len(s) - 1)] ^= 1 << bit
        s = bytes(s[: max(1, int(cut * len(s)))])
        kwargs = VARIANTS[variant][0]
        payload = zstandard.compress(s) if kwargs.get("compression") else s
        if "passphrase" in kwargs:
            payload = mtdump._encrypt_data(payload, KEY)
        digest = hashlib.sha256(s).hexdigest()
        base = self.base[variant]
        i0, i1, _, _ = self.layout(variant)
        info = json.loads(base[i0:i1])
        if stored:
            info["dump"]["checksum"] = digest
        header = json.dumps(info, indent=2).encode()
        data = base[:4] + struct.pack("<Q", len(header)) + header + struct.pack("<Q", len(payload)) + payload
        label = f"matching checksum ({'stored' if stored else 'caller'}) flips {flips} cut {cut:.3f}"
        return Case(label, variant, data, None if stored else digest, unpickle_allowed=True)


def _claim(frame: bytes) -> int:
    try:
        return zstandard.frame_content_size(frame)
    except zstandard.ZstdError:
        return -1


def _fcs_width(descriptor: int) -> int:
    """Width of the content size field of a single-segment zstd frame header."""
    return (1, 2, 4, 8)[descriptor >> 6]


class _Drop:
    pass


_DROP = _Drop()


def _same(a, b) -> bool:
    try:
        if a == b:
            return True
    except Exception:  # noqa: BLE001 - objects built from damaged pickles may refuse comparison
        pass
    try:
        return pickle.dumps(a) == pickle.dumps(b)
    except Exception:  # noqa: BLE001
        return repr(a) == repr(b)


def _status_kib(key: str) -> int:
    with open("/proc/self/status") as f:
        return int(re.search(rf"{key}:\s+(\d+)", f.read()).group(1))


def _rss_kib() -> int:
    return _status_kib("VmRSS")


def _rss_peak_kib() -> int:
    return _status_kib("VmHWM")


def _reset_rss_peak() -> bool:
    """Start the high-water mark again from the current RSS (Linux); False where that is refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return False
    return True


# ---------------------------------------------------------------- driver


def build_random_test(fz: Fuzzer, cases: int, derandomize: bool, seed: int | None) -> Callable[[], None]:
    from hypothesis import HealthCheck, given, settings
    from hypothesis import seed as hyp_seed
    from hypothesis import strategies as st

    variant = st.sampled_from(sorted(VARIANTS))
    flips = st.lists(st.tuples(st.floats(0, 1, exclude_max=True), st.integers(0, 7)), min_size=1, max_size=4)
    case = st.one_of(
        st.builds(
            fz.flipped,
            variant,
            st.sampled_from(["anywhere", "lengths", "header", "payload-length", "payload"]),
            flips,
        ),
        st.builds(fz.overwritten, variant, st.floats(0, 1, exclude_max=True), st.binary(min_size=1, max_size=24)),
        st.builds(
            lambda v, frac: Case(f"cut at {frac:.4f}", v, fz.base[v][: int(frac * len(fz.base[v]))]),
            variant,
            st.floats(0, 1),
        ),
        st.builds(fz.matching_checksum, variant, flips, st.floats(0.05, 1), st.booleans()),
    )

    @settings(
        max_examples=cases,
        deadline=None,
        derandomize=derandomize,
        database=None,
        suppress_health_check=list(HealthCheck),
    )
    @given(case)
    def fuzz(c: Case) -> None:
        fz.run(c)

    return hyp_seed(seed)(fuzz) if seed is not None else fuzz


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cases", type=int, default=2000, help="random cases per reader (hypothesis examples)")
    ap.add_argument("--readers", default="mtdump,mtd_loader", help="comma-separated: mtdump, mtd_loader")
    ap.add_argument("--seed", type=int, default=None, help="hypothesis seed (ignored with --derandomize)")
    ap.add_argument("--derandomize", action="store_true", help="the same cases on every run")
    ap.add_argument("--no-sweep", action="store_true", help="skip the systematic truncation/length/header cases")
    args = ap.parse_args(argv)

    for reader in args.readers.split(","):
        with tempfile.TemporaryDirectory() as tmp:
            fz = Fuzzer(reader, tmp)
            if not args.no_sweep:
                fz.sweep()
            swept = fz.cases
            if args.cases > 0:
                build_random_test(fz, args.cases, args.derandomize, args.seed)()
            tracemalloc.stop()
            print(f"{reader}: {swept} systematic + {fz.cases - swept} random cases, "
                  f"worst traced peak / file size (files of 1 KiB or more not unpickled, less the frame's declared size) "
                  f"{fz.worst_ratio:.2f}; largest declared frame content reserved {fz.largest_frame} B")
            for outcome, n in sorted(fz.tally.items()):
                print(f"  {n:7d}  {outcome}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

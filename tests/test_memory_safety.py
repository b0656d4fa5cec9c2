"""Python code that runs inside the package's native loops and buffers can never crash the interpreter.

Each case runs in a fresh interpreter: before the package held strong references and walked
snapshots, these scripts ended in a segmentation fault, an abort or heap corruption. Each script
prints one last line that the test compares; at worst the package raises a Python exception.
"""

import textwrap

import pytest

# Fills the heap with 0xff so that a freed item array, read again, points nowhere.
CLOBBER = """
import gc
def clobber(n):
    junk.extend(bytearray(b"\\xff" * (8 * n + 64)) for _ in range(64))
junk = []
def empty_lists_holding(obj, min_len=2):
    for r in gc.get_referrers(obj):
        if type(r) is list and len(r) >= min_len and r is not junk:
            n = len(r)
            r.clear()
            clobber(n)
"""

CASES = {
    # inspect.signature builds Parameters from __defaults__ while annotation
    # lookups (a dict subclass) run Python code that shortens __defaults__.
    "signature-defaults-shrink-during-annotation-lookup": (
        """
        import inspect, zemlon.utils.mtdump as m
        f = m.save_dump
        class Annotations(dict):
            def __getitem__(self, k):
                f.__defaults__ = ("x",)
                clobber(8)
                return dict.__getitem__(self, k)
        f.__annotations__ = Annotations(f.__annotations__)
        f.__defaults__ = tuple(object() for _ in range(5))
        sig = inspect.signature(f)
        print([p.name for p in sig.parameters.values() if p.default is not p.empty])
        """,
        "['compression', 'protocol', 'serializer', 'passphrase', 'meta']",
    ),
    # A keyword-only default is looked up in __kwdefaults__ after the
    # positional defaults were placed; the lookup's __eq__ replaces
    # __defaults__, freeing the tuple that held them.
    "kwdefaults-key-replaces-defaults-during-binding": (
        """
        import pandas as pd, zemlon.curve.mos_utils as mu
        f = mu.predict_curves_for_devices
        # Zeros, not 0xff: a clobbered refcount of all ones reads as immortal.
        def zero_fill():
            junk.extend(bytearray(137) for _ in range(64 * 200))
        class Key(str):
            def __eq__(self, other):
                f.__defaults__ = (None, None)
                zero_fill()
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        f.__defaults__ = ("".join(chr(97 + i % 26) for i in range(100)), None)
        f.__kwdefaults__ = {Key(k): v for k, v in f.__kwdefaults__.items()}
        try:
            f({"PLD": {}}, pd.DataFrame({"a": [1.0]}), "PLD")
        except Exception:
            pass
        print("bound and ran")
        """,
        "bound and ran",
    ),
    # A name in sys.modules whose startswith empties the list being walked.
    "module-name-method-empties-the-walked-names": (
        """
        import sys, zemlon.utils.mtdump as m
        class Name(str):
            def startswith(self, prefix):
                empty_lists_holding(self, 50)
                return str.startswith(self, prefix)
        items = list(sys.modules.items())
        sys.modules.clear()
        sys.modules[Name("aaa_probe")] = sys
        sys.modules.update(items)
        print(type(m._get_loaded_modules_info()).__name__)
        """,
        "dict",
    ),
    # The metadata lookup (late-bound importlib) empties the sorted name list.
    "metadata-lookup-empties-the-sorted-names": (
        """
        import importlib, importlib.metadata, types, zemlon.utils.mtdump as m
        def version(name):
            empty_lists_holding(name)
            return importlib.metadata.version(name)
        meta = types.SimpleNamespace(version=version,
                                     PackageNotFoundError=importlib.metadata.PackageNotFoundError)
        m.importlib = types.SimpleNamespace(metadata=meta, import_module=importlib.import_module)
        import cryptography
        print(m._get_loaded_modules_info()["cryptography"] == cryptography.__version__)
        """,
        "True",
    ),
    # A stream whose size cannot be known is read in pieces and joined; a
    # piece's __buffer__ empties the list of pieces while they are joined.
    "stream-piece-empties-the-joined-pieces": (
        """
        import struct, zemlon.utils.mtdump as m
        class Piece:
            def __init__(self, n): self.n = n
            def __len__(self): return self.n
            def __buffer__(self, flags):
                empty_lists_holding(self)
                return memoryview(b"\\0" * self.n)
        class Pipe:
            def __init__(self):
                header = b'{"dump": {}}'
                self.head = [b"MTD1", struct.pack("<Q", len(header)), header, struct.pack("<Q", 3 << 20)]
            def __enter__(self): return self
            def __exit__(self, *exc): return False
            def seekable(self): return False
            def read(self, n=-1):
                return self.head.pop(0) if self.head else Piece(n)
        m.open = lambda path, mode: Pipe()
        try:
            m.load_dump("pipe")
        except KeyError as e:
            print("KeyError", e)
        """,
        "KeyError 'encrypted'",
    ),
    # A replaced padding module whose unpadder keeps a view of what it is given.
    "unpadder-keeps-a-view-of-its-input": (
        """
        import os, zemlon.utils.mtdump as m
        from cryptography.hazmat.primitives import padding as real
        kept = []
        class Unpadder:
            def __init__(self): self.u = real.PKCS7(128).unpadder()
            def update(self, data):
                kept.append(memoryview(data))
                return self.u.update(data)
            def finalize(self): return self.u.finalize()
        class PKCS7:
            def __init__(self, bits): self.p = real.PKCS7(bits)
            def padder(self): return self.p.padder()
            def unpadder(self): return Unpadder()
        import zemlon.utils.mtd_loader as loader
        key = os.urandom(32)
        plain = os.urandom(4000)
        ct = m._encrypt_data(plain, key)
        same = []
        for mod in (m, loader):
            mod.padding = type("padding", (), {"PKCS7": PKCS7})
            out = mod._decrypt_data(ct, key)
            del out
            clobber(600)
            for v in kept:
                try:
                    v.cast("B")[:] = b"A" * len(v)
                except TypeError:
                    pass
            same.append(mod._decrypt_data(ct, key) == plain)
        print(same)
        """,
        "[True, True]",
    ),
    # A replaced Cipher whose update_into keeps the output window, directly,
    # through memoryview(window), and through an export of the window.
    "cipher-keeps-its-output-window": (
        """
        import os, zemlon.utils.mtdump as m
        from cryptography.hazmat.primitives.ciphers import Cipher as RealCipher
        kept = []
        class Stream:
            def __init__(self, s): self.s = s
            def update_into(self, data, buf):
                kept.extend([buf, memoryview(buf), memoryview(buf).cast("B")])
                return self.s.update_into(data, buf)
            def finalize(self): return self.s.finalize()
        class Cipher:
            def __init__(self, *a, **k): self.c = RealCipher(*a, **k)
            def encryptor(self): return Stream(self.c.encryptor())
            def decryptor(self): return Stream(self.c.decryptor())
        key = os.urandom(32)
        plain = os.urandom(5000)
        m.Cipher = Cipher
        ct = m._encrypt_data(plain, key)
        out = m._decrypt_data(ct, key)
        ok = out == plain
        for v in kept:
            try:
                v[:] = b"Q" * len(v)
            except ValueError:  # released by the package
                pass
        del out
        clobber(700)
        print(ok, m._decrypt_data(ct, key) == plain, bytes(kept[1][:1]))
        """,
        "True True b'Q'",
    ),
    # A replaced Cipher that reports more output than the window it was given.
    "cipher-reports-more-than-its-window": (
        """
        import os, zemlon.utils.mtdump as m
        from cryptography.hazmat.primitives.ciphers import Cipher as RealCipher
        class Stream:
            def __init__(self, s): self.s = s
            def update_into(self, data, buf): return self.s.update_into(data, buf) + (1 << 40)
            def finalize(self): return self.s.finalize()
        class Cipher:
            def __init__(self, *a, **k): self.c = RealCipher(*a, **k)
            def encryptor(self): return Stream(self.c.encryptor())
            def decryptor(self): return Stream(self.c.decryptor())
        key = os.urandom(32)
        ct = m._encrypt_data(b"x" * 100, key)
        m.Cipher = Cipher
        for f in (lambda: m._encrypt_data(b"x" * 100, key), lambda: m._decrypt_data(ct, key)):
            try:
                f()
            except SystemError as e:
                print(type(e).__name__, e)
        """,
        "SystemError cipher reported more output than its buffer holds",
    ),
    # Another thread walks the collector's objects while a large payload's buffers are copied for
    # the unpickler with the GIL released, and takes apart every tuple it finds.
    "collector-walk-while-a-payload-is-unpickled": (
        """
        import os, sys, tempfile, threading, zemlon.utils.mtdump as m
        obj = (bytearray(os.urandom(28 << 20)), os.urandom(3 << 20))
        path = m.save_dump(obj, tempfile.mkdtemp() + "/d.mtd")["path"]
        done = False
        def walk():
            while not done:
                for o in gc.get_objects():
                    if type(o) is tuple:
                        list(o)
        # The walker, once it has the GIL, keeps it for a whole walk.
        sys.setswitchinterval(0.05)
        t = threading.Thread(target=walk)
        t.start()
        same = all(m.load_dump(path) == obj for _ in range(3))
        done = True
        t.join()
        print(same)
        """,
        "True",
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_python_code_inside_native_work_cannot_crash(fresh_python, case):
    script, expected = CASES[case]
    proc = fresh_python(CLOBBER + textwrap.dedent(script), check=False)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    assert proc.stdout.strip().splitlines()[-1] == expected, proc.stdout + proc.stderr

"""obj_to_hash: BLAKE2b of dill's serialisation at the requested digest length, in base32 with "0" for padding."""

import base64
import hashlib
import math
import re
import string

import dill
import pytest

from zemlon.utils.hash import obj_to_hash

BASE32 = set(string.ascii_uppercase + "234567")


def direct(obj, size):
    return base64.b32encode(hashlib.blake2b(dill.dumps(obj), digest_size=size).digest()).decode().replace("=", "0")


@pytest.mark.parametrize(
    ("size", "length", "digest_chars", "zeros"),
    [(1, 8, 2, 6), (2, 8, 4, 4), (3, 8, 5, 3), (4, 8, 7, 1), (5, 8, 8, 0), (6, 16, 10, 6), (32, 56, 52, 4), (64, 104, 103, 1)],
)
def test_length_and_padding(size, length, digest_chars, zeros):
    for obj in ("text", [1, 2.5, None], {"k": (1, 2)}):
        text = obj_to_hash(obj, size)
        assert isinstance(text, str) and len(text) == length == 8 * math.ceil(size / 5)
        assert set(text[:digest_chars]) <= BASE32
        assert text[digest_chars:] == "0" * zeros


@pytest.mark.parametrize("size", [1, 4, 5, 6, 10, 33, 64])
@pytest.mark.parametrize(
    "obj",
    [None, 0, -7, 2**100, 1.5, "", "zemlon ✓", b"\x00\xff", [1, [2, [3]]], (1, "a"), {"b": 1, "a": [2.5]}, {3, 1},
     range(3), lambda x: x + 1, ValueError("boom")],
    ids=lambda o: type(o).__name__,
)  # fmt: skip
def test_equals_the_direct_computation(obj, size):
    # Serialising can change the object itself: once distributed has installed tblib's pickling
    # of exceptions, the first dumps of an exception creates its __dict__, and the next dumps
    # carry it. Compare from the second serialisation on.
    dill.dumps(obj)
    assert obj_to_hash(obj, size) == obj_to_hash(obj, size=size) == direct(obj, size)


# Fingerprints recorded once and kept: a change of the serialisation or the hash (in the package
# or in a library it relies on) that moved every fingerprint would still agree with the formula
# above, but not with these. Plain data only, whose serialisation does not depend on versions.
GOLDEN = [
    (None, "VT6FFJSY", "X3YCSEO2BI6I3426QOPXVUGBDV7OBGZKJ56TCFZFHDAHDKZNPOTQ0000"),
    (0, "P4SWCP52", "LQ5EFWFATE43JH6EVR5OYZGQZ57HYN5XGKWVHYXHPIJYXQ77LVFQ0000"),
    (-7, "UGNMTLOV", "GUWJWC4GQMGSBVKV3UTCXYLJMXT555AACB3LA3YNC75Z6O567OIQ0000"),
    (2**100, "2WZINWG7", "OPZ5T2MUMOSZ7YLILOTTA6INPHJI5AWF46DSXUMB63XV67PQ7ANA0000"),
    (1.5, "OP2ACRHB", "XFMKMZUZTRZNRP2UQ6PW6J4GNFFL76DX3337BEPAW2IXCJCKJ74A0000"),
    ("", "LV6C4P7N", "DHOWINDQQWUZUMAVRG3TU7WCIVAAZLG5HA7BN6R2PEI2H7POOADA0000"),
    ("zemlon ✓", "F44WS64M", "7S6LLMRM3V4WHOXYTTCOS3GR4H2QVDBAMI6AIKTDHJN2LDJ4EOLA0000"),
    (b"\x00\xff", "A6NOZMYX", "7WV6L4IVQBEKDBDILTC72IJNEO36EECUW56XNZRN6376MHEFR3UQ0000"),
    ([1, [2, [3]]], "65AWEWPL", "XNSFGWFPMIMEA37P7NU6MZDX4NTWHXKK2GBKSZQNM5HISIFIJ2XA0000"),
    ((1, "a"), "DPQ3SWFS", "EL4GL4TWVLEHYXP2SNCETEKKCCZHFWIPZFXHALXQSKKA3K5JJAYA0000"),
    ({"b": 1, "a": [2.5]}, "FAJNFYYS", "EGHTJ6WA3RBIDPAI5RZUG3GMZ6GKZQA7COC7L7RJKVXOHN4E4LRQ0000"),
    ({"model": [1, 2, 3]}, "JOSRYUIA", "PTV6RQ7BJKZBG6KJBXOW45HEDVNAKR6JZ4JOVIB4W2B24SHHX2UQ0000"),
]


@pytest.mark.parametrize(("obj", "five", "thirty_two"), GOLDEN, ids=lambda v: repr(v)[:20])
def test_golden_fingerprints(obj, five, thirty_two):
    assert (obj_to_hash(obj), obj_to_hash(obj, 32)) == (five, thirty_two)


def test_default_size_is_five():
    obj = {"model": [1, 2, 3]}
    assert obj_to_hash(obj) == obj_to_hash(obj, 5) == direct(obj, 5)
    assert re.fullmatch(r"[A-Z2-7]{8}", obj_to_hash(obj))


def test_digest_length_is_blake2bs_own_parameter_not_a_cut():
    obj = ["same", "object"]
    five, ten = obj_to_hash(obj, 5), obj_to_hash(obj, 10)
    assert five != ten[:8]
    cut = base64.b32encode(hashlib.blake2b(dill.dumps(obj), digest_size=10).digest()[:5]).decode()
    assert five != cut


def test_depends_only_on_the_serialised_bytes():
    a, b = [1, 2, {"x": "y"}], [1, 2, {"x": "y"}]
    assert a is not b and dill.dumps(a) == dill.dumps(b)
    assert obj_to_hash(a) == obj_to_hash(b)
    assert obj_to_hash([1, 2]) != obj_to_hash([2, 1])
    assert obj_to_hash(1) != obj_to_hash(1.0) != obj_to_hash("1")


def test_stable_across_interpreters_with_different_hash_seeds(fresh_python):
    obj = {"b": [1, 2.5, "x"], "a": (3, "y", None), "c": {"nested": [True, b"raw"]}}
    code = f"""
        from zemlon.utils.hash import obj_to_hash
        print(obj_to_hash({obj!r}), obj_to_hash({obj!r}, 32))
        """
    runs = {seed: fresh_python(code, env={"PYTHONHASHSEED": seed}).stdout.split() for seed in ("0", "12345")}
    assert runs["0"] == runs["12345"] == [obj_to_hash(obj), obj_to_hash(obj, 32)]


@pytest.mark.parametrize("size", [0, 65, -1, 2**70, 5.0, "5", None])
def test_bad_size_raises_the_digest_constructors_error(size):
    with pytest.raises(Exception) as expected:
        hashlib.blake2b(digest_size=size)
    with pytest.raises(type(expected.value)) as got:
        obj_to_hash("x", size)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)
    if size in (0, 65):
        assert type(got.value) is ValueError


def _generator():
    yield 1


def test_object_dill_refuses_raises_dills_error_before_the_size_is_checked():
    with pytest.raises(Exception) as expected:
        dill.dumps(_generator())
    for size in (5, 0):  # the object is serialised first, so an also-bad size goes unnoticed
        with pytest.raises(type(expected.value)) as got:
            obj_to_hash(_generator(), size)
        assert type(got.value) is type(expected.value) and str(got.value) == str(expected.value)

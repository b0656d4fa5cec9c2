"""Passphrases, keys and AES-256-CBC payload encryption in both dump modules."""

import base64
import os
import types

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import zemlon.utils.mtd_loader as mtd_loader
import zemlon.utils.mtdump as mtdump

MODULES = pytest.mark.parametrize("mod", [mtdump, mtd_loader], ids=["mtdump", "mtd_loader"])

NO_CRYPTO = "cryptography is not installed. Please install it with 'pip install cryptography'"
DECRYPT_FAILED = "Decryption failed. The key may be incorrect or the data may be corrupt."
BAD_BASE64 = "Invalid base64-encoded string for passphrase."
BAD_LENGTH = "Encryption key must be 32 bytes long."
BAD_TYPE = "Passphrase must be None, str, or bytes."

# CBC-AES256 example vectors of NIST SP 800-38A (F.2.5 / F.2.6).
NIST_KEY = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
NIST_IV = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
NIST_PLAIN = bytes.fromhex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710"
)
NIST_CIPHER = bytes.fromhex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6"
    "9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461"
    "b2eb05e2c39be9fcda6c19078c6a9d1b"
)


def _padding_block() -> bytes:
    """The PKCS #7 block of a 64-byte plaintext (sixteen 0x10), chained after the last vector block."""
    enc = Cipher(algorithms.AES(NIST_KEY), modes.CBC(NIST_CIPHER[-16:])).encryptor()
    return enc.update(b"\x10" * 16) + enc.finalize()


NIST_PAYLOAD = NIST_IV + NIST_CIPHER + _padding_block()
KEY = bytes(range(32))


@MODULES
def test_decrypts_nist_vectors(mod):
    assert mod._decrypt_data(NIST_PAYLOAD, NIST_KEY) == NIST_PLAIN


def test_encrypts_nist_vectors_under_the_module_random_source(monkeypatch):
    # The IV comes from the module's `os` at call time: pin it to the vector's IV.
    sizes = []

    def urandom(n):
        sizes.append(n)
        return NIST_IV

    monkeypatch.setattr(mtdump, "os", types.SimpleNamespace(urandom=urandom))
    assert mtdump._encrypt_data(NIST_PLAIN, NIST_KEY) == NIST_PAYLOAD
    assert sizes == [16]


@pytest.mark.parametrize("length", range(49))
def test_round_trip_every_short_length(length):
    data = os.urandom(length)
    enc = mtdump._encrypt_data(data, KEY)
    assert type(enc) is bytes
    assert len(enc) == 16 + 16 * (length // 16 + 1)
    assert mtdump._decrypt_data(enc, KEY) == data
    assert mtd_loader._decrypt_data(enc, KEY) == data
    # What the library itself makes of it: IV prefix, CBC, PKCS #7.
    dec = Cipher(algorithms.AES(KEY), modes.CBC(enc[:16])).decryptor()
    padded = dec.update(enc[16:]) + dec.finalize()
    pad = 16 - length % 16
    assert padded == data + bytes([pad]) * pad


def test_round_trip_several_megabytes():
    data = os.urandom(5 * 1024 * 1024 + 7)
    key = mtdump._generate_key()
    enc = mtdump._encrypt_data(data, key)
    assert len(enc) == 16 + len(data) + 9
    assert mtdump._decrypt_data(enc, key) == data
    assert mtd_loader._decrypt_data(enc, key) == data


def test_fresh_iv_and_fresh_keys():
    a = mtdump._encrypt_data(b"same data", KEY)
    b = mtdump._encrypt_data(b"same data", KEY)
    assert a[:16] != b[:16] and a[16:] != b[16:]
    k1, k2 = mtdump._generate_key(), mtdump._generate_key()
    assert type(k1) is bytes and len(k1) == 32 and k1 != k2


@MODULES
@pytest.mark.parametrize(
    ("length", "error", "msg"),
    [(0, "MTDFormatError", "Invalid encrypted data length."), (15, "MTDFormatError", "Invalid encrypted data length.")]
    + [(n, "MTDDecryptionError", DECRYPT_FAILED) for n in range(16, 32)],
)
def test_short_payloads(mod, length, error, msg):
    other = mtd_loader if mod is mtdump else mtdump
    with pytest.raises(getattr(mod, error)) as info:
        mod._decrypt_data(bytes(length), KEY)
    assert str(info.value) == msg and info.value.args == (msg,)
    assert not isinstance(info.value, other.MTDError)
    assert info.value.__cause__ is None
    if error == "MTDDecryptionError":
        # Raised while the library's ValueError was handled.
        assert type(info.value.__context__) is ValueError
        assert not info.value.__suppress_context__


@MODULES
def test_wrong_key_is_a_decryption_error(mod):
    wrong = bytes(32)
    with pytest.raises(mod.MTDDecryptionError, match="^Decryption failed") as info:
        mod._decrypt_data(NIST_PAYLOAD, wrong)
    assert isinstance(info.value.__context__, ValueError)
    # Damage to the last block breaks the padding just the same.
    damaged = NIST_PAYLOAD[:-1] + bytes([NIST_PAYLOAD[-1] ^ 1])
    with pytest.raises(mod.MTDDecryptionError):
        mod._decrypt_data(damaged, NIST_KEY)


@MODULES
def test_key_that_aes_refuses_is_not_translated(mod):
    with pytest.raises(ValueError, match="key size") as info:
        mod._decrypt_data(NIST_PAYLOAD, b"short key")
    assert not isinstance(info.value, mod.MTDError)


def test_cryptography_flag_is_read_at_call_time(monkeypatch):
    enc = mtdump._encrypt_data(b"payload", KEY)
    monkeypatch.setattr(mtdump, "CRYPTOGRAPHY_AVAILABLE", False)
    for call in (
        lambda: mtdump._generate_key(),
        lambda: mtdump._encrypt_data(b"payload", KEY),
        lambda: mtdump._decrypt_data(enc, KEY),
        lambda: mtdump._decrypt_data(b"", KEY),  # the flag is tested before the length
    ):
        with pytest.raises(ImportError) as info:
            call()
        assert type(info.value) is ImportError and str(info.value) == NO_CRYPTO
    # Keys need no cipher library; the loader has no such test.
    assert mtdump._prepare_key(None) is None
    assert mtdump._prepare_key(base64.b64encode(KEY).decode()) == KEY
    assert mtd_loader._decrypt_data(enc, KEY) == b"payload"


KEY_TEXT = base64.b64encode(KEY).decode()


class StrKey(str):
    pass


class BytesKey(bytes):
    pass


@MODULES
@pytest.mark.parametrize(
    ("passphrase", "expected"),
    [
        pytest.param(None, None, id="none"),
        pytest.param(KEY_TEXT, KEY, id="base64"),
        pytest.param(KEY_TEXT[:20] + "\n" + KEY_TEXT[20:] + "\n", KEY, id="base64-line-breaks"),
        pytest.param(" ".join(KEY_TEXT[i : i + 4] for i in range(0, 44, 4)), KEY, id="base64-spaces"),
        pytest.param(StrKey(KEY_TEXT), KEY, id="str-subclass"),
        pytest.param(KEY, KEY, id="raw"),
        pytest.param(BytesKey(KEY), KEY, id="bytes-subclass"),
    ],
)
def test_prepare_key_accepts(mod, passphrase, expected):
    assert mod._prepare_key(passphrase) == expected


@MODULES
@pytest.mark.parametrize(
    ("passphrase", "error", "msg"),
    [
        pytest.param(KEY_TEXT[:-1], ValueError, BAD_BASE64, id="missing-padding"),
        pytest.param("é" + KEY_TEXT, ValueError, BAD_BASE64, id="non-ascii"),
        pytest.param(base64.b64encode(bytes(31)).decode(), ValueError, BAD_LENGTH, id="base64-31"),
        pytest.param(base64.b64encode(bytes(33)).decode(), ValueError, BAD_LENGTH, id="base64-33"),
        pytest.param("auto", ValueError, BAD_LENGTH, id="auto-is-just-text"),
        pytest.param("", ValueError, BAD_LENGTH, id="empty-text"),
        pytest.param(bytes(31), ValueError, BAD_LENGTH, id="raw-31"),
        pytest.param(bytes(33), ValueError, BAD_LENGTH, id="raw-33"),
        pytest.param(b"", ValueError, BAD_LENGTH, id="raw-empty"),
        pytest.param(bytearray(KEY), TypeError, BAD_TYPE, id="bytearray"),
        pytest.param(memoryview(KEY), TypeError, BAD_TYPE, id="memoryview"),
        pytest.param(42, TypeError, BAD_TYPE, id="int"),
    ],
)
def test_prepare_key_refuses(mod, passphrase, error, msg):
    with pytest.raises(error) as info:
        mod._prepare_key(passphrase)
    assert type(info.value) is error and info.value.args == (msg,)
    assert info.value.__cause__ is None
    if msg == BAD_BASE64:
        # The decoder's own error (binascii.Error or the ASCII ValueError) stays visible.
        assert isinstance(info.value.__context__, ValueError)
        assert info.value.__context__ is not info.value
    else:
        assert info.value.__context__ is None


def test_key_size_message_follows_the_module_constant(monkeypatch):
    monkeypatch.setattr(mtdump, "AES_KEY_SIZE", 16)
    assert mtdump._prepare_key(bytes(16)) == bytes(16)
    with pytest.raises(ValueError, match="^Encryption key must be 16 bytes long.$"):
        mtdump._prepare_key(KEY)


@pytest.mark.parametrize("length", [0, 15, 16, 17, 4096 + 5])
def test_other_bytes_like_data_encrypts_and_decrypts_alike(length):
    # Exact bytes take an in-place path; every other buffer goes through the
    # cipher objects as given. Both must agree with each other and the library.
    data = os.urandom(length)
    enc = mtdump._encrypt_data(bytearray(data), KEY)
    assert mtdump._decrypt_data(enc, KEY) == data
    for kind in (bytearray, memoryview):
        assert mtdump._decrypt_data(kind(enc), KEY) == data
        assert mtd_loader._decrypt_data(kind(enc), KEY) == data


PASSPHRASE_NOTE = (
    "A passphrase is a 32-byte key, as bytes or as its Base64 text (44 characters), not a password. "
    'Make one with `zemlon keygen`, or save with passphrase="auto" and keep the "passphrase" it returns.'
)


@pytest.mark.parametrize(
    "passphrase, msg",
    [("my demo secret", BAD_LENGTH), ("secret", BAD_BASE64), (bytes(16), BAD_LENGTH), ("auto"[:3], BAD_BASE64)],
    ids=["password", "not-base64", "short-bytes", "short-text"],
)
@pytest.mark.parametrize("call", ["save_dump", "load_dump", "verify_dump", "mtd_loader.load_dump"])
def test_a_passphrase_that_is_no_key_says_what_a_key_is(tmp_path, call, passphrase, msg):
    """The messages stay exactly as they are; every writer and reader adds the same note."""
    path = tmp_path / "m.mtd"
    mtdump.save_dump([1], path, passphrase=KEY)
    run = {
        "save_dump": lambda: mtdump.save_dump([1], tmp_path / "new.mtd", passphrase=passphrase),
        "load_dump": lambda: mtdump.load_dump(path, passphrase),
        "verify_dump": lambda: mtdump.verify_dump(path, passphrase),
        "mtd_loader.load_dump": lambda: mtd_loader.load_dump(path, passphrase),
    }[call]
    with pytest.raises(ValueError) as info:
        run()
    assert type(info.value) is ValueError and info.value.args == (msg,)
    assert info.value.__notes__ == [PASSPHRASE_NOTE]
    # The key function itself keeps its contract: no note of its own.
    with pytest.raises(ValueError) as bare:
        mtdump._prepare_key(passphrase)
    assert not hasattr(bare.value, "__notes__")

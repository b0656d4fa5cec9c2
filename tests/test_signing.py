"""Signed dumps: sign_dump, load_dump_signed and verify_dump(public_key=...), against OpenSSF model signing."""

import base64
import hashlib
import json
import os
import pathlib
import pickle
import random
import stat
import subprocess
import sys

import numpy as np
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from upath import UPath

# The GCS server speaks the JSON API only; gcsfs would otherwise first ask over gRPC what kind of
# bucket it talks to. Read when gcsfs is imported.
os.environ.setdefault("GCSFS_EXPERIMENTAL_ZB_HNS_SUPPORT", "false")

from zemlon.utils import mtdump  # noqa: E402
from zemlon.utils.mtdump import (  # noqa: E402
    MTDError,
    MTDFormatError,
    MTDSignatureError,
    load_dump,
    load_dump_signed,
    read_dump_info,
    rekey_dump,
    save_dump,
    sign_dump,
    verify_dump,
)

# gcsfs hands aiohttp each upload chunk as bytes, which aiohttp warns about for large bodies; the
# warning is about that library pair, whoever writes.
pytestmark = pytest.mark.filterwarnings("ignore:Sending a large body directly:ResourceWarning")

OBJ = {"name": "pld", "weights": np.arange(1000.0), "raw": b"\x00\xff"}
# Large enough that the payload is read by a thread of its own while it is hashed.
LARGE = {"blob": os.urandom(6 << 20)}
CURVES = {"P-256": ec.SECP256R1(), "P-384": ec.SECP384R1()}


def same(a, b):
    return pickle.dumps(a) == pickle.dumps(b)


class Key:
    """An ECDSA key pair, its PEM files in `folder`."""

    def __init__(self, folder, name="key", curve=ec.SECP256R1()):
        self.private = ec.generate_private_key(curve)
        self.public = self.private.public_key()
        self.private_pem = self.private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                      serialization.NoEncryption())
        self.public_pem = self.public.public_bytes(serialization.Encoding.PEM,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo)
        self.private_path, self.public_path = folder / f"{name}.pem", folder / f"{name}.pub.pem"
        self.private_path.write_bytes(self.private_pem)
        self.public_path.write_bytes(self.public_pem)
        self.hint = hashlib.sha256(self.public_pem).hexdigest()


@pytest.fixture
def key(tmp_path):
    return Key(tmp_path)


@pytest.fixture
def other_key(tmp_path):
    return Key(tmp_path, "other")


class Hostile:
    """Unpickling it makes the directory `marker`: a dump that would run code."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return os.mkdir, (self.marker,)


# The peer is another program: by default it runs from this environment, but it may come from
# another one (ZEMLON_MODEL_SIGNING_PYTHON), as where the oldest cryptography zemlon supports is
# older than the one the peer needs.
PEER_PYTHON = os.environ.get("ZEMLON_MODEL_SIGNING_PYTHON") or sys.executable


def model_signing(*args, cwd=None):
    return subprocess.run([PEER_PYTHON, "-m", "model_signing", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def ms_sign(dump, key, sig):
    done = model_signing("sign", "key", dump, "--private_key", key.private_path, "--signature", sig)
    assert done.returncode == 0, done.stderr


def ms_verifies(dump, key, sig) -> bool:
    return model_signing("verify", "key", dump, "--public_key", key.public_path, "--signature", sig).returncode == 0


def bundle_of(sig):
    return json.loads(pathlib.Path(sig).read_bytes())


def statement_of(bundle):
    return json.loads(base64.b64decode(bundle["dsseEnvelope"]["payload"]))


def pae(payload: bytes) -> bytes:
    kind = b"application/vnd.in-toto+json"
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)


def resign(bundle, statement, key, *, payload: bytes | None = None):
    """`bundle` with `statement` (or the raw `payload`) in it, signed by `key` as a signer would."""
    payload = payload if payload is not None else json.dumps(statement).encode()
    bundle["dsseEnvelope"]["payload"] = base64.b64encode(payload).decode()
    sig = key.private.sign(pae(payload), ec.ECDSA(hashes.SHA256()))
    bundle["dsseEnvelope"]["signatures"] = [{"sig": base64.b64encode(sig).decode(), "keyid": ""}]
    return bundle


# ---- interoperability with the real tool ------------------------------------


@pytest.mark.parametrize("curve", CURVES)
def test_model_signing_verifies_zemlon_signatures(tmp_path, curve):
    key = Key(tmp_path, curve=CURVES[curve])
    dump = tmp_path / "pld.mtd"
    save_dump(OBJ, dump, passphrase="auto")
    where = sign_dump(dump, key.private_path)
    assert where == str(dump) + ".sig"
    assert ms_verifies(dump, key, where)
    bundle = bundle_of(where)
    assert bundle["mediaType"] == "application/vnd.dev.sigstore.bundle.v0.3+json"
    assert bundle["verificationMaterial"] == {"publicKey": {"hint": key.hint}, "tlogEntries": []}
    statement = statement_of(bundle)
    resource = {"name": ".", "algorithm": "sha256", "digest": hashlib.sha256(dump.read_bytes()).hexdigest()}
    assert statement["predicate"] == {"serialization": {"method": "files", "hash_type": "sha256",
                                                       "allow_symlinks": False}, "resources": [resource]}
    assert statement["subject"][0]["name"] == "pld.mtd"


def test_zemlon_accepts_model_signing_signatures(tmp_path, key):
    dump = tmp_path / "pld.mtd"
    saved = save_dump(OBJ, dump, passphrase="auto")
    ms_sign(dump, key, tmp_path / "pld.mtd.sig")
    assert same(load_dump_signed(dump, key.public_path, passphrase=saved["passphrase"]), OBJ)
    assert verify_dump(dump, saved["passphrase"], public_key=key.public_pem)["dump"]["encrypted"] is True


def flip(dump, sig, key, other):
    data = bytearray(dump.read_bytes())
    data[len(data) // 2] ^= 1
    dump.write_bytes(bytes(data))


def cut(dump, sig, key, other):
    dump.write_bytes(dump.read_bytes()[:-1])


def extend(dump, sig, key, other):
    dump.write_bytes(dump.read_bytes() + b"\0")


def signed_by_other(dump, sig, key, other):
    sign_dump(dump, other.private_path, signature=sig)


def edited_statement(dump, sig, key, other):
    """The statement names other bytes; the signature is left as it was."""
    dump.write_bytes(dump.read_bytes() + b"more")
    bundle = bundle_of(sig)
    statement = statement_of(bundle)
    digest = hashlib.sha256(dump.read_bytes()).hexdigest()
    statement["predicate"]["resources"][0]["digest"] = digest
    statement["subject"][0]["digest"]["sha256"] = hashlib.sha256(bytes.fromhex(digest)).hexdigest()
    bundle["dsseEnvelope"]["payload"] = base64.b64encode(json.dumps(statement, indent=2).encode()).decode()
    sig.write_text(json.dumps(bundle))


def cut_signature(dump, sig, key, other):
    sig.write_bytes(sig.read_bytes()[: len(sig.read_bytes()) // 2])


@pytest.mark.parametrize("signer", ["zemlon", "model_signing"])
@pytest.mark.parametrize("tamper", [flip, cut, extend, signed_by_other, edited_statement, cut_signature])
def test_both_tools_refuse_what_does_not_hold(tmp_path, key, other_key, signer, tamper):
    dump, sig = tmp_path / "pld.mtd", tmp_path / "pld.mtd.sig"
    save_dump(LARGE, dump)
    if signer == "zemlon":
        sign_dump(dump, key.private_pem)
    else:
        ms_sign(dump, key, sig)
    assert same(load_dump_signed(dump, key.public), LARGE)
    tamper(dump, sig, key, other_key)
    with pytest.raises(MTDSignatureError):
        load_dump_signed(dump, key.public)
    with pytest.raises(MTDSignatureError):
        verify_dump(dump, public_key=key.public)
    assert not ms_verifies(dump, key, sig)


# ---- refusals come before anything of the payload is decoded ----------------


@pytest.fixture(params=["local", "http", "https", "s3", "gcs"])
def place(request, tmp_path):
    """put(name, data) stores a file there; returns (location of `name`, storage_options)."""
    kind = request.param
    if kind == "local":
        return lambda name, data: ((tmp_path / name).write_bytes(data), (str(tmp_path / name), None))[1]
    if kind in ("http", "https"):
        server = request.getfixturevalue(f"{kind}_server")

        def put(name, data):
            server.files[name] = data
            return server.url(name), None

        return put
    if kind == "gcs":
        url, options, fs = request.getfixturevalue("gcs_place")
        folder = url.rsplit("/", 1)[0]

        def put(name, data):
            fs.pipe_file(f"{folder}/{name}"[5:], data)
            return f"{folder}/{name}", options

        return put
    bucket = request.getfixturevalue("s3_bucket")

    def put(name, data):
        bucket.put(name, data)
        return bucket.url(name), bucket.options()

    return put


@pytest.mark.parametrize("size", ["small", "large"])
@pytest.mark.parametrize("attack", ["swapped under a good signature", "signed by another key"])
def test_hostile_dumps_run_nothing(tmp_path, key, other_key, place, monkeypatch, attack, size):
    good, hostile, marker = tmp_path / "good.mtd", tmp_path / "hostile.mtd", tmp_path / "ran"
    padding = os.urandom(6 << 20) if size == "large" else b""
    saved = save_dump({"ok": padding}, good, passphrase="auto")
    save_dump([padding, Hostile(marker)], hostile, passphrase=saved["passphrase"])
    signer = key if attack == "swapped under a good signature" else other_key
    sign_dump(good if signer is key else hostile, signer.private_path, signature=tmp_path / "dump.sig")
    where, options = place("m.mtd", hostile.read_bytes())
    place("m.mtd.sig", (tmp_path / "dump.sig").read_bytes())

    # The cipher is never reached: a forged dump gets no answer from the padding check.
    calls = []
    original = mtdump._decrypt_data
    monkeypatch.setattr(mtdump, "_decrypt_data", lambda *a: calls.append(a) or original(*a))
    with pytest.raises(MTDSignatureError):
        load_dump_signed(where, [key.public_pem], passphrase=saved["passphrase"], storage_options=options)
    with pytest.raises(MTDSignatureError):
        verify_dump(where, saved["passphrase"], storage_options=options, public_key=key.public)
    assert not marker.exists() and calls == []

    # The good dump, put in its place, is read (through the same names).
    where, options = place("m.mtd", good.read_bytes())
    if attack == "swapped under a good signature":
        assert load_dump_signed(where, key.public, passphrase=saved["passphrase"], storage_options=options) == {
            "ok": padding}
        assert len(calls) == 1


def test_signing_in_a_bucket_and_over_http(tmp_path, key, s3_bucket, http_server):
    options = s3_bucket.options()
    save_dump(OBJ, UPath(s3_bucket.url("pld.mtd"), **options))
    where = sign_dump(s3_bucket.url("pld.mtd"), key.private, storage_options=options)
    assert where == s3_bucket.url("pld.mtd.sig") and set(s3_bucket.objects()) == {"pld.mtd", "pld.mtd.sig"}
    assert same(load_dump_signed(s3_bucket.url("pld.mtd"), key.public, storage_options=options), OBJ)
    upath = UPath(s3_bucket.url("pld.mtd"), **options)
    assert sign_dump(upath, key.private) == s3_bucket.url("pld.mtd.sig")
    assert same(load_dump_signed(upath, key.public), OBJ)

    http_server.files["pld.mtd"] = s3_bucket.get("pld.mtd")
    with pytest.raises(ValueError, match="read-only"):
        sign_dump(http_server.url("pld.mtd"), key.private)
    # Read from a URL, signed into a place that can be written.
    local_sig = sign_dump(http_server.url("pld.mtd"), key.private, signature=tmp_path / "pld.sig")
    assert same(load_dump_signed(http_server.url("pld.mtd"), key.public, signature=local_sig), OBJ)


def test_verify_dump_with_a_key_reads_the_dump_once(tmp_path, key, other_key, http_server):
    good, other = tmp_path / "good.mtd", tmp_path / "other.mtd"
    passphrase = save_dump(LARGE, good, passphrase="auto")["passphrase"]
    save_dump(OBJ, other, passphrase=passphrase)
    sign_dump(good, key.private)
    http_server.files["pld.mtd.sig"] = (tmp_path / "good.mtd.sig").read_bytes()
    for data, expected in [(good.read_bytes(), None), (other.read_bytes(), MTDSignatureError)]:
        http_server.files["pld.mtd"] = data
        asked = len(http_server.paths)
        if expected is None:
            assert verify_dump(http_server.url("pld.mtd"), passphrase, public_key=key.public) == read_dump_info(good)
        else:
            with pytest.raises(expected, match="differs from what was signed"):
                verify_dump(http_server.url("pld.mtd"), passphrase, public_key=key.public)
        # One request for the signature, one for the dump: its hash and its checks share the read.
        assert sorted(http_server.paths[asked:]) == ["pld.mtd", "pld.mtd.sig"]


@pytest.fixture
def gcs_place(gcs_server, monkeypatch):
    """(URL of a key in a new, empty bucket of the GCS server, storage options, gcsfs file system)."""
    gcsfs = pytest.importorskip("gcsfs")
    monkeypatch.setenv("no_proxy", "*")
    options = {"endpoint_url": gcs_server.endpoint, "token": "anon", "project": "zemlon"}
    fs = gcsfs.GCSFileSystem(**options)
    bucket = f"zemlon-{os.urandom(6).hex()}"
    fs.mkdir(bucket)
    return f"gs://{bucket}/models/pld.mtd", options, fs


@pytest.mark.parametrize("form", ["url", "upath"])
def test_signing_in_a_gcs_bucket(tmp_path, key, other_key, gcs_place, form):
    url, options, fs = gcs_place
    save_dump(LARGE, UPath(url, **options))
    where, read_options = (url, options) if form == "url" else (UPath(url, **options), None)
    assert sign_dump(where, key.private, storage_options=read_options) == url + ".sig"
    assert sorted(fs.ls(url.rsplit("/", 1)[0][5:])) == sorted([url[5:], url[5:] + ".sig"])
    assert same(load_dump_signed(where, [other_key.public, key.public], storage_options=read_options), LARGE)
    assert verify_dump(where, storage_options=read_options, public_key=key.public_pem)["dump"]["encrypted"] is False
    with pytest.raises(MTDSignatureError, match="not made by the pinned key"):
        load_dump_signed(where, other_key.public, storage_options=read_options)
    # Another dump under the good signature is refused before it is decoded.
    other = tmp_path / "other.mtd"
    save_dump(OBJ, other)
    fs.pipe_file(url[5:], other.read_bytes())
    with pytest.raises(MTDSignatureError, match="differs from what was signed"):
        load_dump_signed(where, key.public, storage_options=read_options)
    with pytest.raises(MTDSignatureError, match="differs from what was signed"):
        verify_dump(where, storage_options=read_options, public_key=key.public)


def test_signing_in_a_gcs_bucket_uses_the_options_given(key, gcs_place, http_server, fresh_python):
    url, options, fs = gcs_place
    save_dump(OBJ, UPath(url, **options))
    # A file system made without the options would look for credentials of its own: a cloud's
    # metadata server, here the test's server, which records any request.
    host = http_server.url("").split("://", 1)[1].rstrip("/")
    env = {"GCE_METADATA_HOST": host, "GCE_METADATA_IP": host, "GCE_METADATA_DETECT_RETRIES": "1",
           "GCSFS_EXPERIMENTAL_ZB_HNS_SUPPORT": "false", "no_proxy": "*"}
    fresh_python(
        f"""
        from zemlon.utils.mtdump import sign_dump
        print(sign_dump({url!r}, {str(key.private_path)!r}, storage_options={options!r}))
        """,
        env=env,
    )
    assert fs.exists(url[5:] + ".sig") and http_server.paths == []
    assert same(load_dump_signed(url, key.public, storage_options=options), OBJ)


# ---- keys --------------------------------------------------------------------


@pytest.mark.parametrize("form", ["object", "pem bytes", "pem text", "path", "str path"])
def test_key_forms(tmp_path, key, form):
    dump = tmp_path / "pld.mtd"
    save_dump(OBJ, dump)
    private = {"object": key.private, "pem bytes": key.private_pem, "pem text": key.private_pem.decode(),
               "path": key.private_path, "str path": str(key.private_path)}[form]
    public = {"object": key.public, "pem bytes": key.public_pem, "pem text": key.public_pem.decode(),
              "path": key.public_path, "str path": str(key.public_path)}[form]
    sign_dump(dump, private)
    assert same(load_dump_signed(dump, public), OBJ)


@pytest.mark.parametrize("make, error, words", [
    (lambda: ed25519.Ed25519PrivateKey.generate(), ValueError, "P-256, P-384 or P-521"),
    (lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048), ValueError, "P-256, P-384 or P-521"),
    (lambda: ec.generate_private_key(ec.SECP256K1()), ValueError, "secp256k1"),
    (lambda: 42, TypeError, "not int"),
])
def test_keys_model_signing_cannot_verify_are_refused(tmp_path, make, error, words):
    dump = tmp_path / "pld.mtd"
    save_dump(OBJ, dump)
    with pytest.raises(error, match=words):
        sign_dump(dump, make())
    assert not (tmp_path / "pld.mtd.sig").exists()


def test_pinning_keys(tmp_path, key, other_key):
    dump = tmp_path / "pld.mtd"
    save_dump(OBJ, dump)
    sign_dump(dump, key.private)
    # Key rotation: any pinned key that made the signature is accepted.
    assert same(load_dump_signed(dump, [other_key.public_path, key.public_pem]), OBJ)
    with pytest.raises(MTDSignatureError, match=f"not made by the pinned key \\(it names the key {key.hint}\\)"):
        load_dump_signed(dump, [other_key.public])
    with pytest.raises(TypeError, match="never the private key"):
        load_dump_signed(dump, key.private)
    with pytest.raises(ValueError, match="no key"):
        load_dump_signed(dump, [])
    # A hint that names another key is refused even though the signature holds.
    sig = tmp_path / "pld.mtd.sig"
    bundle = bundle_of(sig)
    bundle["verificationMaterial"]["publicKey"]["hint"] = other_key.hint
    sig.write_text(json.dumps(bundle))
    with pytest.raises(MTDSignatureError, match="not made by the pinned key"):
        load_dump_signed(dump, key.public)


# ---- what a bundle may and may not be ----------------------------------------


def pretty(bundle, statement):
    return json.dumps(bundle, indent=4).encode()


def no_hint(bundle, statement):
    del bundle["verificationMaterial"]["publicKey"]["hint"]
    del bundle["verificationMaterial"]["tlogEntries"]
    return json.dumps(bundle).encode()


def extra_in_predicate(bundle, statement):
    statement["predicate"]["serialization"]["ignore_paths"] = [".git"]
    statement["predicate"]["notes"] = {"by": "ci"}
    return json.dumps(resign(bundle, statement, KEY)).encode()


def unpadded_urlsafe_base64(bundle, statement):
    env = bundle["dsseEnvelope"]
    env["payload"] = env["payload"].replace("+", "-").replace("/", "_").rstrip("=")
    return json.dumps(bundle).encode()


def media_type(bundle, statement):
    bundle["mediaType"] = "application/vnd.dev.sigstore.bundle.v0.2+json"
    return json.dumps(bundle).encode()


def payload_type(bundle, statement):
    bundle["dsseEnvelope"]["payloadType"] = "application/json"
    return json.dumps(bundle).encode()


def statement_edit(change):
    def edit(bundle, statement):
        change(statement)
        return json.dumps(resign(bundle, statement, KEY)).encode()

    edit.__name__ = change.__name__
    return edit


def shards(s):
    s["predicate"]["serialization"]["method"] = "shards"


def blake2(s):
    s["predicate"]["serialization"]["hash_type"] = "blake2b"


def two_resources(s):
    s["predicate"]["resources"].append(dict(s["predicate"]["resources"][0], name="other"))


def subject_mismatch(s):
    s["subject"][0]["digest"]["sha256"] = "0" * 64


def other_statement_type(s):
    s["_type"] = "https://in-toto.io/Statement/v0.1"


def two_signatures(bundle, statement):
    sigs = bundle["dsseEnvelope"]["signatures"]
    sigs.append(sigs[0])
    return json.dumps(bundle).encode()


def not_json(bundle, statement):
    return b"\xff" + json.dumps(bundle).encode()


def too_large(bundle, statement):
    bundle["padding"] = " " * (1 << 20)
    return json.dumps(bundle).encode()


KEY = None


@pytest.mark.parametrize("edit, accepted", [
    (pretty, True), (no_hint, True), (extra_in_predicate, True), (unpadded_urlsafe_base64, False),
    (media_type, False), (payload_type, False), (statement_edit(shards), False), (statement_edit(blake2), False),
    (statement_edit(two_resources), False), (statement_edit(subject_mismatch), False),
    (statement_edit(other_statement_type), False), (two_signatures, False), (not_json, False), (too_large, False),
], ids=lambda v: getattr(v, "__name__", str(v)))
def test_bundles_are_read_strictly(tmp_path, key, monkeypatch, edit, accepted):
    monkeypatch.setattr(sys.modules[__name__], "KEY", key)
    dump, sig = tmp_path / "pld.mtd", tmp_path / "pld.mtd.sig"
    save_dump(OBJ, dump)
    sign_dump(dump, key.private)
    bundle = bundle_of(sig)
    sig.write_bytes(edit(bundle, statement_of(bundle)))
    if accepted:
        assert same(load_dump_signed(dump, key.public), OBJ)
        assert ms_verifies(dump, key, sig)
    else:
        with pytest.raises(MTDSignatureError):
            load_dump_signed(dump, key.public)


# ---- fuzzing a valid bundle: every outcome a refusal, or the signed statement unchanged ----------


def paths_in(node, at=()):
    """The path of every value in a JSON document, the root's included."""
    yield at
    items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
    for k, v in items:
        yield from paths_in(v, (*at, k))


def replaced(node, path, value):
    if not path:
        return value
    copy = dict(node) if isinstance(node, dict) else list(node)
    copy[path[0]] = replaced(node[path[0]], path[1:], value)
    return copy


def truncations(data, rng):
    return [data[:n] for n in sorted(rng.sample(range(len(data)), 60))]


def byte_flips(data, rng):
    out = []
    for _ in range(150):
        b = bytearray(data)
        for _ in range(rng.choice([1, 1, 2, 4])):
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        out.append(bytes(b))
    return out


def wrong_types(data, rng):
    doc = json.loads(data)
    values = [None, True, 0, -1, 2.5, "", "x", [], {}, [{}], 10**30]
    return [json.dumps(replaced(doc, path, v)).encode() for path in paths_in(doc) for v in values]


def deep_nesting(data, rng):
    doc = json.loads(data)
    deep = [("[" * n + "]" * n) for n in (1000, 100_000)] + [('{"a":' * n + "1" + "}" * n) for n in (1000, 100_000)]
    out = [d.encode() for d in deep]
    for path in rng.sample(list(paths_in(doc))[1:], 8):
        text = json.dumps(replaced(doc, path, "@"))
        out += [text.replace('"@"', d).encode() for d in deep]
    return out


def huge_numbers(data, rng):
    doc = json.loads(data)
    numbers = ["9" * 5000, "-" + "9" * 100_000, "1e999", "-1e999", "1" + "0" * 400 + ".5", "NaN", "Infinity"]
    return [json.dumps(replaced(doc, path, "@")).replace('"@"', n).encode()
            for path in rng.sample(list(paths_in(doc)), 10) for n in numbers]


def duplicate_keys(data, rng):
    doc = json.loads(data)
    other_payload = base64.b64encode(b'{"_type": "https://in-toto.io/Statement/v1"}').decode()
    wrong = {"mediaType": "application/vnd.dev.sigstore.bundle.v0.2+json", "payload": other_payload,
             "payloadType": "application/json", "sig": "AAAA", "signatures": [], "dsseEnvelope": {}, "hint": "00",
             "tlogEntries": [{}], "publicKey": {"hint": 1}}
    out = []
    for path in paths_in(doc):
        if not path or path[-1] not in wrong:
            continue
        holder, key = doc, path[-1]
        for k in path[:-1]:
            holder = holder[k]
        # The key twice, its wrong value first and then its own, and the other way round.
        for first in (True, False):
            items = []
            for k, v in holder.items():
                items += [("@dup", wrong[key]), (k, v)] if k == key and first else [(k, v)]
                if k == key and not first:
                    items.append(("@dup", wrong[key]))
            out.append(json.dumps(replaced(doc, path[:-1], dict(items))).replace('"@dup"', json.dumps(key)).encode())
    return out


def bad_base64(data, rng):
    doc = json.loads(data)
    out = []
    for path in [("dsseEnvelope", "payload"), ("dsseEnvelope", "signatures", 0, "sig")]:
        text = doc[path[0]][path[1]] if len(path) == 2 else doc["dsseEnvelope"]["signatures"][0]["sig"]
        for bad in [text + "!", text[:-1], text.rstrip("="), text[:5] + " " + text[5:], text[:5] + "\n" + text[5:],
                    text.replace("+", "-").replace("/", "_"), "", "====", text + "=" * 4, "A" + text[1:]]:
            out.append(json.dumps(replaced(doc, path, bad)).encode())
        # The same text with its first character escaped: the same string.
        escaped = json.dumps(replaced(doc, path, "@")).replace('"@"', '"\\u%04x%s"' % (ord(text[0]), text[1:]))
        out.append(escaped.encode())
    return out


def bad_utf8(data, rng):
    out = []
    for bad in [b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x80", b"\xe2\x82"]:
        for _ in range(6):
            at = rng.randrange(len(data))
            out.append(data[:at] + bad + data[at:])
        out.append(data.replace(b'"keyid":""', b'"keyid":"' + bad + b'"'))
    doc = json.loads(data)
    for surrogate in ["\\ud800", "\\udfff"]:
        for path in [("mediaType",), ("verificationMaterial", "publicKey", "hint"), ("dsseEnvelope", "payload")]:
            out.append(json.dumps(replaced(doc, path, "@")).replace('"@"', f'"{surrogate}"').encode())
    return out


@pytest.mark.parametrize("mutate", [truncations, byte_flips, wrong_types, deep_nesting, huge_numbers, duplicate_keys,
                                    bad_base64, bad_utf8], ids=lambda f: f.__name__)
def test_mutated_bundles_are_refused_or_say_what_was_signed(tmp_path, key, mutate):
    dump, sig = tmp_path / "pld.mtd", tmp_path / "pld.mtd.sig"
    save_dump({"ok": 1}, dump)
    sign_dump(dump, key.private)
    original = sig.read_bytes()
    statement = statement_of(json.loads(original))
    variants = mutate(original, random.Random(f"bundles {mutate.__name__}"))
    assert variants and original not in variants
    for variant in variants:
        sig.write_bytes(variant)
        try:
            assert load_dump_signed(dump, key.public) == {"ok": 1}
        except MTDSignatureError:
            continue
        # Accepted: the bundle still holds the very statement that was signed.
        assert statement_of(json.loads(variant)) == statement, variant


def test_missing_signatures_and_non_dumps(tmp_path, key, http_server):
    dump = tmp_path / "pld.mtd"
    save_dump(OBJ, dump)
    with pytest.raises(MTDSignatureError, match="No signature at") as raised:
        load_dump_signed(dump, key.public)
    assert isinstance(raised.value.__context__, FileNotFoundError) and issubclass(MTDSignatureError, MTDError)
    http_server.files["pld.mtd"] = dump.read_bytes()
    with pytest.raises(MTDSignatureError, match="No signature at"):
        load_dump_signed(http_server.url("pld.mtd"), key.public)
    not_a_dump = tmp_path / "notes.txt"
    not_a_dump.write_text("hello")
    with pytest.raises(MTDFormatError, match="Not a valid .mtd file."):
        sign_dump(not_a_dump, key.private)
    # Without a key, verify_dump is what it was.
    assert verify_dump(dump)["dump"]["encrypted"] is False


def test_signing_replaces_a_signature_whole(tmp_path, key, other_key):
    dump = tmp_path / "pld.mtd"
    save_dump(OBJ, dump)
    sign_dump(dump, other_key.private)
    # The new signature takes the place of the old one with its permissions, as a dump does.
    os.chmod(tmp_path / "pld.mtd.sig", 0o640)
    sign_dump(dump, key.private)
    assert stat.S_IMODE(os.stat(tmp_path / "pld.mtd.sig").st_mode) == 0o640
    assert same(load_dump_signed(dump, key.public), OBJ)
    assert sorted(os.listdir(tmp_path)) == sorted(["key.pem", "key.pub.pem", "other.pem", "other.pub.pem",
                                                   "pld.mtd", "pld.mtd.sig"])
    assert load_dump(dump, return_info=True)[1]["dump"]["encrypted"] is False


@pytest.mark.parametrize("before", ["a signature", "none"])
def test_a_signature_that_cannot_be_written_leaves_what_was_there(tmp_path, key, other_key, fresh_python, before):
    dump, sig = tmp_path / "pld.mtd", tmp_path / "pld.mtd.sig"
    save_dump(OBJ, dump)
    if before == "a signature":
        sign_dump(dump, other_key.private)
    files = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    # The child may write at most 256 bytes to a file: the new signature (over 1 KB) fails half-way with EFBIG.
    out = fresh_python(
        f"""
        import errno, resource, signal
        from zemlon.utils.mtdump import sign_dump
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (256, 256))
        try:
            sign_dump({str(dump)!r}, {str(key.private_path)!r})
        except OSError as e:
            print(errno.errorcode[e.errno])
        """
    ).stdout.split()
    assert out == ["EFBIG"]
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == files


def test_a_signature_whose_upload_fails_leaves_what_was_there(key, other_key, s3_bucket, s3_relay):
    save_dump(OBJ, UPath(s3_bucket.url("pld.mtd"), **s3_bucket.options()))
    sign_dump(s3_bucket.url("pld.mtd"), other_key.private, storage_options=s3_bucket.options())
    objects, old = s3_bucket.objects(), s3_bucket.get("pld.mtd.sig")
    s3_relay.refuse = lambda line: line.startswith("PUT")
    # One attempt per request from botocore: a refused request fails at once, after s3fs's own few retries.
    options = s3_bucket.options(s3_relay.endpoint, config_kwargs={"retries": {"max_attempts": 1}})
    with pytest.raises(OSError):
        sign_dump(s3_bucket.url("pld.mtd"), key.private, storage_options=options)
    assert any(line.startswith("PUT") for line in s3_relay.requests)
    assert s3_bucket.objects() == objects and s3_bucket.get("pld.mtd.sig") == old and s3_bucket.uploads() == []
    assert same(load_dump_signed(s3_bucket.url("pld.mtd"), other_key.public, storage_options=s3_bucket.options()), OBJ)


def test_rekeying_a_signed_dump_says_its_signature_no_longer_holds(tmp_path, key):
    dump = tmp_path / "pld.mtd"
    saved = save_dump(OBJ, dump, passphrase="auto")
    rekey_dump(dump, saved["passphrase"], None)  # no signature yet: nothing to say
    sign_dump(dump, key.private)
    with pytest.warns(UserWarning, match=r"pld\.mtd\.sig'\)? no longer holds .* --key PEM") as warned:
        rekey_dump(dump, None, "auto")
    assert warned[0].filename == __file__
    with pytest.raises(MTDSignatureError, match="differs from what was signed"):
        load_dump_signed(dump, key.public)


# ---- the command ----------------------------------------------------------------

ZEMLON = str(pathlib.Path(sys.executable).with_name("zemlon"))


def zemlon_cmd(*args):
    return subprocess.run([ZEMLON, *map(str, args)], capture_output=True, text=True,
                          env={**os.environ, "no_proxy": "*"}, timeout=120)


def test_sign_verify_and_info_commands(tmp_path, key, other_key, http_server):
    dump = tmp_path / "pld.mtd"
    saved = save_dump(OBJ, dump)
    info = zemlon_cmd("info", dump)
    assert info.returncode == 0 and "\nsignature:      null\n" in info.stdout

    signed = zemlon_cmd("sign", dump, "--key", key.private_path)
    assert signed.returncode == 0 and signed.stdout == f"signed: {dump}.sig\n"
    assert ms_verifies(dump, key, f"{dump}.sig")
    info = zemlon_cmd("info", dump)
    claim = {"at": f"{dump}.sig", "key hint": key.hint, "verified": False}
    assert info.returncode == 0 and f"\nsignature:      {json.dumps(claim)}\n" in info.stdout

    ok = zemlon_cmd("verify", dump, "--public-key", other_key.public_path, "--public-key", key.public_path)
    assert ok.returncode == 0 and ok.stdout == f"OK {saved['checksum']}, signed by a pinned key\n"
    refused = zemlon_cmd("verify", dump, "--public-key", other_key.public_path)
    assert refused.returncode == 1 and refused.stdout == ""
    assert refused.stderr.count("\n") == 1 and refused.stderr.startswith("zemlon: error: MTDSignatureError: ")
    # A dump read from a URL, checked against a signature kept elsewhere.
    http_server.files["pld.mtd"] = dump.read_bytes()
    ok = zemlon_cmd("verify", http_server.url("pld.mtd"), "--public-key", key.public_path, "--signature", f"{dump}.sig")
    assert ok.returncode == 0, ok.stderr
    assert zemlon_cmd("sign", http_server.url("pld.mtd"), "--key", key.private_path).returncode == 2
    assert zemlon_cmd("verify", dump, "--signature", f"{dump}.sig").returncode == 2

    # Re-keyed with --key, the new dump is signed at once, without a word about the old signature.
    rekeyed = zemlon_cmd("rekey", dump, "--key", key.private_path)
    assert rekeyed.returncode == 0 and rekeyed.stderr == "", rekeyed.stderr
    assert same(load_dump_signed(dump, key.public, passphrase=rekeyed.stdout.strip()), OBJ)

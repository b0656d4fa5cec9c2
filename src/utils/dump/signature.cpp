/*
 * Builds and checks the sigstore-style bundle that signs a dump's SHA-256 with an ECDSA key. Key
 * handling goes through the cryptography library, imported on each call by crypto(), and is
 * limited to P-256, P-384 and P-521, each with the hash that goes with its curve. make_bundle
 * wraps an in-toto statement naming the digest in a DSSE envelope, signed over its
 * pre-authentication encoding. check parses the envelope with Reader, verifies it against the
 * pinned keys, and only then parses the statement. claimed_hint reads only the envelope's key
 * hint.
 */
#include "utils/dump/signature.hpp"

#include <string>

#include "core/ops.hpp"
#include "utils/dump/io.hpp"

namespace zemlon::dump::signature {
namespace {

// make_bundle writes each of these, and the reader requires each of them verbatim through
// Reader::expect. Changing one here stops bundles written with the old value from being read.
constexpr const char* kMediaType = "application/vnd.dev.sigstore.bundle.v0.3+json";
constexpr const char* kPayloadType = "application/vnd.in-toto+json";
constexpr const char* kStatementType = "https://in-toto.io/Statement/v1";
constexpr const char* kPredicateType = "https://model_signing/signature/v1.0";

// The parts of the cryptography library a signature needs, imported at call
// time; without the library, the ImportError every encrypting call gives.
struct Crypto {
  // Three module objects, plus the InvalidSignature class that check catches to move on to the
  // next key.
  py::object serialization, ec, hashes, invalid_signature;
};

// Imports on every call. An ImportError from any of the four imports is re-raised with an install
// hint and the original error as its context; other errors propagate.
Crypto crypto(const Call& c) {
  try {
    return {import_at_call(c.globals, "cryptography.hazmat.primitives.serialization"),
            import_at_call(c.globals, "cryptography.hazmat.primitives.asymmetric.ec"),
            import_at_call(c.globals, "cryptography.hazmat.primitives.hashes"),
            import_at_call(c.globals, "cryptography.exceptions").attr("InvalidSignature")};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    raise(PyExc_ImportError, "cryptography is not installed. Please install it with 'pip install cryptography'",
          e.value());
  }
}

bool is_instance(py::handle o, py::handle type) {
  // PyObject_IsInstance can run __instancecheck__ and fail; its -1 becomes the pending Python
  // error, thrown.
  int r = PyObject_IsInstance(o.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

bool is_str(py::handle o, const char* text) {
  // A non-str value compares as false instead of raising.
  return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

// The hash that goes with the key's curve, where model signing verifies it.
py::object curve_hash(const Crypto& k, py::handle key) {
  // For example, a P-384 key's curve name is "secp384r1", which selects SHA384 both for signing in
  // make_bundle and for verifying in check.
  py::object curve = key.attr("curve").attr("name");
  if (is_str(curve, "secp256r1")) return k.hashes.attr("SHA256")();
  if (is_str(curve, "secp384r1")) return k.hashes.attr("SHA384")();
  if (is_str(curve, "secp521r1")) return k.hashes.attr("SHA512")();
  raise(PyExc_ValueError, message("Dumps are signed with ECDSA keys on P-256, P-384 or P-521 (what OpenSSF model "
                                  "signing verifies); this key is on the curve ",
                                  curve, "."));
}

[[noreturn]] void not_ecdsa(py::handle key) {
  raise(PyExc_ValueError, message("Dumps are signed with ECDSA keys on P-256, P-384 or P-521 (what OpenSSF model "
                                  "signing verifies); this key is a ",
                                  py::type::of(key).attr("__name__"), "."));
}

// PEM data from bytes, from text that holds it, or from the file a path
// names; empty for anything else.
py::object pem_data(const Call& c, py::handle given) {
  // Buffer types are copied into an immutable bytes object.
  if (PyBytes_Check(given.ptr()) || PyByteArray_Check(given.ptr()) || PyMemoryView_Check(given.ptr()))
    return ops::steal(PyBytes_FromObject(given.ptr()));
  if (PyUnicode_Check(given.ptr())) {
    // Text that is a key, not a path: opening it would put the key in an error message.
    if (ops::truthy(given.attr("lstrip")().attr("startswith")("-----BEGIN"))) return given.attr("encode")("ascii");
  } else if (!PyObject_HasAttrString(given.ptr(), "__fspath__")) {
    // Neither str nor path-like: the empty result lets the caller raise a TypeError naming the
    // type.
    return py::object();
  }
  py::object data;
  with_block(c.name("open")(given, "rb"), [&](py::handle f) { data = f.attr("read")(); });
  return data;
}

// The key's own kind checked: an ECDSA key of `ec_type` on a curve model
// signing verifies.
py::object ecdsa_key(const Crypto& k, py::handle key, const char* ec_type) {
  if (!is_instance(key, k.ec.attr(ec_type))) not_ecdsa(key);
  // Called only for its check: it raises ValueError for any other curve, and the hash it returns
  // is discarded.
  curve_hash(k, key);
  return py::reinterpret_borrow<py::object>(key);
}

py::object one_public_key(const Call& c, const Crypto& k, py::handle given) {
  if (is_instance(given, k.ec.attr("EllipticCurvePublicKey"))) return ecdsa_key(k, given, "EllipticCurvePublicKey");
  // Anything else with a public_key method, as private key objects have, is refused here instead
  // of reaching the PEM paths.
  if (PyObject_HasAttrString(given.ptr(), "public_key") && !PyUnicode_Check(given.ptr()))
    raise(PyExc_TypeError, "public_key takes public keys: pin the public half of a signing key (key.public_key()), "
                           "never the private key itself.");
  py::object pem = pem_data(c, given);
  if (!pem)
    raise(PyExc_TypeError, message("public_key must be a public key object, PEM bytes, PEM text or a path to a PEM "
                                   "file, not ",
                                   py::type::of(given).attr("__name__"), "."));
  // A key loaded from PEM must still be an EC public key on an accepted curve.
  return ecdsa_key(k, k.serialization.attr("load_pem_public_key")(pem), "EllipticCurvePublicKey");
}

// DSSE's pre-authentication encoding of an in-toto payload.
py::object pae(py::handle payload) {
  // For a 120-byte payload the result is b"DSSEv1 28 application/vnd.in-toto+json 120 " followed
  // by the payload. The signature covers this encoding, so it also binds the payload type and the
  // payload's length.
  std::string head = "DSSEv1 " + std::to_string(std::char_traits<char>::length(kPayloadType)) + " " + kPayloadType +
                     " " + std::to_string(ops::length(payload)) + " ";
  return ops::add(py::bytes(head), payload);
}

py::object key_hint(const Call& c, const Crypto& k, py::handle public_key) {
  // The hint is the hex SHA-256 of the key's SubjectPublicKeyInfo PEM. make_bundle computes it
  // from a signing key's public half and check computes it from each pinned key, so the same key
  // gives the same hint on both sides.
  py::object pem = public_key.attr("public_bytes")(k.serialization.attr("Encoding").attr("PEM"),
                                                   k.serialization.attr("PublicFormat").attr("SubjectPublicKeyInfo"));
  return c.name("hashlib").attr("sha256")(pem).attr("hexdigest")();
}

// ---- reading a bundle -------------------------------------------------------

// A bundle that this reader does not take, and why.
[[noreturn]] void unreadable(const Call& c, py::handle where, const std::string& why) {
  raise(c.name("MTDSignatureError"),
        message("The signature at ", where, " is not a model signature bundle this reader accepts: " + why + "."));
}

// What JSON text holds, parsed; empty where it is not UTF-8 JSON.
py::object parse_json(const Call& c, py::handle data) {
  try {
    // A bad UTF-8 sequence (UnicodeDecodeError) and bad JSON (JSONDecodeError) are both
    // ValueErrors, caught below.
    return c.name("json").attr("loads")(data.attr("decode")("utf-8"));
  } catch (py::error_already_set& e) {
    // Decoding and parsing errors are ValueErrors; deep nesting is a RecursionError.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
    return py::object();
  }
}

// Field `key` of the JSON object `obj`, which `what` names in messages.
struct Reader {
  const Call& c;
  // The sidecar's location, shown in every message; claimed_hint passes an empty str because it
  // throws those messages away.
  py::handle where;

  py::object object(py::handle value, const std::string& what) const {
    if (!PyDict_Check(value.ptr())) unreadable(c, where, what + " is not a JSON object");
    return py::reinterpret_borrow<py::object>(value);
  }
  // Empty when absent.
  py::object optional(py::handle obj, const char* key) const {
    PyObject* v = PyDict_GetItemString(obj.ptr(), key);  // borrowed; str keys run no code
    // PyDict_GetItemString gives no error for a missing key, so null simply means absent.
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
  }
  py::object field(py::handle obj, const char* key, const std::string& what) const {
    py::object v = optional(obj, key);
    if (!v) unreadable(c, where, what + " has no \"" + key + "\"");
    return v;
  }
  py::object text(py::handle obj, const char* key, const std::string& what) const {
    py::object v = field(obj, key, what);
    if (!PyUnicode_Check(v.ptr())) unreadable(c, where, what + "'s \"" + key + "\" is not a string");
    return v;
  }
  void expect(py::handle obj, const char* key, const char* value, const std::string& what) const {
    if (!is_str(text(obj, key, what), value))
      unreadable(c, where, what + "'s \"" + key + "\" is not \"" + value + "\"");
  }
  // A JSON array of exactly one element.
  py::object single(py::handle obj, const char* key, const std::string& what) const {
    py::object v = field(obj, key, what);
    // An empty list and a list of two entries are both rejected; a JSON object in this place is
    // rejected too.
    if (!PyList_Check(v.ptr()) || PyList_GET_SIZE(v.ptr()) != 1)
      unreadable(c, where, what + "'s \"" + key + "\" is not a list of exactly one entry");
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v.ptr(), 0));
  }
  // Standard Base64 with its padding, as model signing reads it.
  py::object base64(py::handle obj, const char* key, const std::string& what) const {
    py::object s = text(obj, key, what);
    try {
      // With validate=True, characters outside the Base64 alphabet raise binascii.Error, a
      // ValueError, instead of being silently dropped.
      return c.name("base64").attr("b64decode")(s, py::arg("validate") = true);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      unreadable(c, where, what + "'s \"" + key + "\" is not Base64");
    }
  }
};

struct Envelope {
  py::object hint;  // None when the bundle names no key
  // Both are the decoded bytes: the in-toto statement as signed, and the raw ECDSA signature.
  py::object payload, sig;
};

Envelope read_envelope(const Reader& r, py::handle bundle) {
  // The checks run in document order, and the first one that fails names the exact field in the
  // error.
  if (!PyBytes_Check(bundle.ptr())) unreadable(r.c, r.where, "it is not bytes");
  py::object doc = parse_json(r.c, bundle);
  if (!doc) unreadable(r.c, r.where, "it is not UTF-8 JSON text");
  r.object(doc, "the bundle");
  r.expect(doc, "mediaType", kMediaType, "the bundle");
  py::object material = r.object(r.field(doc, "verificationMaterial", "the bundle"), "verificationMaterial");
  py::object key = r.object(r.field(material, "publicKey", "verificationMaterial"), "publicKey");
  py::object tlog = r.optional(material, "tlogEntries");
  // An absent tlogEntries or an empty list is accepted, as make_bundle writes it; anything else is
  // rejected.
  if (tlog && !(PyList_Check(tlog.ptr()) && PyList_GET_SIZE(tlog.ptr()) == 0))
    unreadable(r.c, r.where, "it carries transparency log entries, which a key's signature has none of");
  Envelope e;
  e.hint = r.optional(key, "hint");
  // An absent hint, a JSON null and "" all become None, which makes check try every pinned key.
  if (!e.hint || e.hint.is_none() || (PyUnicode_Check(e.hint.ptr()) && PyUnicode_GET_LENGTH(e.hint.ptr()) == 0))
    e.hint = py::none();
  else if (!PyUnicode_Check(e.hint.ptr()))
    unreadable(r.c, r.where, "publicKey's \"hint\" is not a string");
  py::object envelope = r.object(r.field(doc, "dsseEnvelope", "the bundle"), "dsseEnvelope");
  r.expect(envelope, "payloadType", kPayloadType, "dsseEnvelope");
  e.payload = r.base64(envelope, "payload", "dsseEnvelope");
  py::object signature = r.object(r.single(envelope, "signatures", "dsseEnvelope"), "the signature");
  e.sig = r.base64(signature, "sig", "the signature");
  return e;
}

// The statement, read only once its signature is known to be good.
Signed read_statement(const Reader& r, py::handle payload) {
  // This parses content that the signature has already authenticated, so a malformed statement
  // here was signed as it is.
  py::object statement = parse_json(r.c, payload);
  if (!statement) unreadable(r.c, r.where, "its statement is not UTF-8 JSON text");
  r.object(statement, "the statement");
  r.expect(statement, "_type", kStatementType, "the statement");
  r.expect(statement, "predicateType", kPredicateType, "the statement");
  py::object subject = r.object(r.single(statement, "subject", "the statement"), "the subject");
  Signed s;
  s.name = r.text(subject, "name", "the subject");
  py::object subject_digest = r.text(r.object(r.field(subject, "digest", "the subject"), "the subject's digest"),
                                     "sha256", "the subject's digest");
  py::object predicate = r.object(r.field(statement, "predicate", "the statement"), "the predicate");
  py::object serialization = r.object(r.field(predicate, "serialization", "the predicate"), "the serialization");
  r.expect(serialization, "method", "files", "the serialization");
  r.expect(serialization, "hash_type", "sha256", "the serialization");
  py::object resource = r.object(r.single(predicate, "resources", "the predicate"), "the resource");
  r.expect(resource, "name", ".", "the resource");
  r.expect(resource, "algorithm", "sha256", "the resource");
  py::object digest;
  try {
    // bytes.fromhex raises ValueError on text that is not hex; digest then stays empty and is
    // rejected below. Example: 64 hex characters give the 32 bytes required.
    digest = py::bytes("").attr("fromhex")(r.text(resource, "digest", "the resource"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  if (!digest || ops::length(digest) != 32) unreadable(r.c, r.where, "the resource's digest is not a SHA-256");
  // The subject names the model by the SHA-256 of its resources' digests.
  if (!ops::equals(r.c.name("hashlib").attr("sha256")(digest).attr("hexdigest")(), subject_digest))
    unreadable(r.c, r.where, "the subject's digest does not match the resource's");
  // Rendered through bytes.hex, so an uppercase digest in the bundle comes back in lowercase.
  s.digest = digest.attr("hex")();
  return s;
}

}  // namespace

py::object private_key(const Call& c, py::handle given) {
  Crypto k = crypto(c);
  // Key objects come first, so an already loaded EC private key skips the PEM paths.
  if (is_instance(given, k.ec.attr("EllipticCurvePrivateKey"))) return ecdsa_key(k, given, "EllipticCurvePrivateKey");
  // Objects with public_key that are not EC private keys (other key kinds) get the ECDSA
  // ValueError, not the TypeError below.
  if (PyObject_HasAttrString(given.ptr(), "public_key") && !PyUnicode_Check(given.ptr())) not_ecdsa(given);
  py::object pem = pem_data(c, given);
  if (!pem)
    raise(PyExc_TypeError, message("private_key must be a private key object, PEM bytes, PEM text or a path to a PEM "
                                   "file, not ",
                                   py::type::of(given).attr("__name__"), "."));
  // Loaded with no password.
  py::object key = k.serialization.attr("load_pem_private_key")(pem, py::arg("password") = py::none());
  // Drops this function's reference to the private key's PEM bytes once the key has been parsed.
  pem = py::object();
  return ecdsa_key(k, key, "EllipticCurvePrivateKey");
}

std::vector<py::object> public_keys(const Call& c, py::handle given) {
  Crypto k = crypto(c);
  std::vector<py::object> keys;
  // Only a list or tuple counts as several keys; any other value, str and bytes included, is one
  // key.
  if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) {
    // A snapshot: loading a key from a path runs code that could change the list.
    py::object items = ops::steal(PySequence_Tuple(given.ptr()));
    for (py::handle item : py::reinterpret_borrow<py::tuple>(items)) keys.push_back(one_public_key(c, k, item));
    // An empty list or tuple would leave nothing to verify against, so it is refused.
    if (keys.empty()) raise(PyExc_ValueError, "public_key lists no key.");
  } else {
    keys.push_back(one_public_key(c, k, given));
  }
  return keys;
}

py::object make_bundle(const Call& c, py::handle key, py::handle name, py::handle digest_hex) {
  Crypto k = crypto(c);
  py::object json = c.name("json"), b64encode = c.name("base64").attr("b64encode");
  // digest_hex must be hex; bytes.fromhex raises ValueError otherwise.
  py::object digest = py::bytes("").attr("fromhex")(digest_hex);

  py::dict subject_digest, subject, serialization, resource, predicate, statement;
  subject_digest["sha256"] = c.name("hashlib").attr("sha256")(digest).attr("hexdigest")();
  subject["name"] = name;
  subject["digest"] = subject_digest;
  serialization["method"] = "files";
  serialization["hash_type"] = "sha256";
  serialization["allow_symlinks"] = false;
  resource["name"] = ".";
  resource["algorithm"] = "sha256";
  resource["digest"] = digest_hex;
  predicate["serialization"] = serialization;
  // Tuples serialize as JSON arrays of one entry, the shape Reader::single requires.
  predicate["resources"] = py::make_tuple(resource);
  statement["_type"] = kStatementType;
  statement["subject"] = py::make_tuple(subject);
  statement["predicateType"] = kPredicateType;
  statement["predicate"] = predicate;
  // The exact bytes produced here are what gets Base64-encoded and signed, so the reader checks
  // the signature against them and never against a re-serialization.
  py::object payload = json.attr("dumps")(statement, py::arg("indent") = 2).attr("encode")("utf-8");

  py::object public_key = key.attr("public_key")();
  // The hash is chosen from the public half's curve, the same curve check uses with the pinned
  // public key.
  py::object sig = key.attr("sign")(pae(payload), k.ec.attr("ECDSA")(curve_hash(k, public_key)));

  py::dict public_key_id, material, signature, envelope, bundle;
  public_key_id["hint"] = key_hint(c, k, public_key);
  material["publicKey"] = public_key_id;
  // An empty list, the only non-absent tlogEntries value the reader accepts.
  material["tlogEntries"] = py::list();
  signature["sig"] = b64encode(sig).attr("decode")("ascii");
  // Written empty; the reader never reads keyid.
  signature["keyid"] = "";
  envelope["payload"] = b64encode(payload).attr("decode")("ascii");
  envelope["payloadType"] = kPayloadType;
  envelope["signatures"] = py::make_tuple(signature);
  bundle["mediaType"] = kMediaType;
  bundle["verificationMaterial"] = material;
  bundle["dsseEnvelope"] = envelope;
  // Compact separators for the outer bundle; the payload inside it keeps its own indent=2 text.
  return json.attr("dumps")(bundle, py::arg("separators") = py::make_tuple(",", ":")).attr("encode")("utf-8");
}

// Keys are tried in order and the first that verifies ends the loop. InvalidSignature moves on to
// the next key; any other error propagates.
Signed check(const Call& c, py::handle bundle, const std::vector<py::object>& keys, py::handle where) {
  Crypto k = crypto(c);
  Reader r{c, where};
  Envelope e = read_envelope(r, bundle);
  py::object signed_bytes = pae(e.payload);
  bool made = false;
  for (const py::object& key : keys) {
    // The hint only narrows the keys tried: a bundle may name none, and a
    // named key still has to verify.
    if (!e.hint.is_none() && !ops::equals(e.hint, key_hint(c, k, key))) continue;
    try {
      key.attr("verify")(e.sig, signed_bytes, k.ec.attr("ECDSA")(curve_hash(k, key)));
      made = true;
      break;
    } catch (py::error_already_set& err) {
      if (!err.matches(k.invalid_signature)) throw;
    }
  }
  if (!made) {
    // The wording follows the number of keys pinned: one key, or several.
    py::str who = keys.size() == 1 ? py::str("the pinned key") : py::str("any of the pinned keys");
    py::str named = e.hint.is_none() ? py::str("") : message(" (it names the key ", e.hint, ")");
    raise(c.name("MTDSignatureError"), message("The signature at ", where, "") + py::str(" was not made by ") + who +
                                           named + py::str("."));
  }
  // Statement fields are parsed only after a key has verified the payload.
  return read_statement(r, e.payload);
}

// A well-formed bundle that names no key gives None; a bundle read_envelope rejects gives an empty
// object, so callers can tell the two apart.
py::object claimed_hint(const Call& c, py::handle bundle) {
  try {
    return read_envelope(Reader{c, py::str("")}, bundle).hint;
  } catch (py::error_already_set& e) {
    if (!e.matches(c.name("MTDSignatureError"))) throw;
    return py::object();
  }
}

}  // namespace zemlon::dump::signature

// Signed dumps: sign_dump writes a signature of the whole file beside the
// dump; load_dump_signed checks it before anything of the payload is
// decoded. The dump format does not change; the signature is the one
// OpenSSF model signing reads and writes (dump/signature.hpp).
#include "utils/dump/destination.hpp"
#include "utils/dump/file_digest.hpp"
#include "utils/dump/io.hpp"
#include "utils/dump/reader.hpp"
#include "utils/dump/sidecar.hpp"
#include "utils/dump/signature.hpp"
#include "utils/mtdump/bodies.hpp"

namespace zemlon::mtdump {
namespace {

// private_key sits before the "*" entry and has no default, so it must be given; signature and
// storage_options are keyword-only.
constexpr auto kSignDump = declare("sign_dump",
            {{"path", "Union[str, Path]"},
             {"private_key", "Any"},
             {"*"},
             {"signature", "Optional[Union[str, Path]]", None},
             {"storage_options", "Optional[Dict[str, Any]]", None}},
            "str",
            "Sign a dump as it is stored: write a signature of the whole file beside it; return where.\n\n"
            "The signature is a Sigstore bundle (JSON) holding a DSSE envelope over an in-toto statement\n"
            "that names the dump's file name and the SHA-256 of all its bytes: the sidecar that OpenSSF\n"
            "model signing writes and verifies (`model_signing verify key DUMP --signature DUMP.sig\n"
            "--public_key pub.pem`). It goes to `signature`, by default the dump's path with \".sig\"\n"
            "appended, published only when complete (a new file renamed over the old one; one upload to\n"
            "object storage).\n\n"
            "`private_key` is an ECDSA key on P-256, P-384 or P-521: a cryptography private key object,\n"
            "PEM bytes, PEM text, or the path of an unencrypted PEM file (load an encrypted one with\n"
            "cryptography and pass the key object). Other kinds of key (Ed25519, RSA) are a ValueError:\n"
            "model signing verifies none of them. `path` is a local path, an object storage URL or a UPath\n"
            "(`storage_options` as for load_dump); a dump at an http(s) URL can be read for signing only\n"
            "when `signature` names a writable place.");
// public_key is required and everything after it is keyword-only. storage_options serves both the
// dump and the signature's location.
constexpr auto kLoadDumpSigned = declare("load_dump_signed",
            {{"path", "Union[str, Path]"},
             {"public_key", "Any"},
             {"*"},
             {"signature", "Optional[Union[str, Path]]", None},
             {"passphrase", "Union[None, str, bytes]", None},
             {"checksum", "Optional[str]", None},
             {"return_info", "bool", false},
             {"storage_options", "Optional[Dict[str, Any]]", None}},
            "Union[Any, tuple[Any, dict]]",
            "load_dump for a dump whose publisher signed it with sign_dump (or OpenSSF model signing).\n\n"
            "The signature (`signature`, by default the dump's path with \".sig\" appended) must be made\n"
            "by `public_key`: one key, or a list of keys any of which is accepted (key rotation); each a\n"
            "cryptography public key object, PEM bytes, PEM text or the path of a PEM file. The key hint\n"
            "a signature carries is never trusted on its own. The signature is checked before the dump is\n"
            "read; the SHA-256 of the whole file is taken as it is read, and compared before anything is\n"
            "decrypted, decompressed or deserialised. Then the dump is read as load_dump reads it, with\n"
            "`passphrase`, `checksum`, `return_info` and `storage_options` as there.\n\n"
            "Raises MTDSignatureError when the signature is missing, is not a signature bundle, was made\n"
            "by none of the keys, or names other bytes than the dump holds. A signature proves who\n"
            "published the bytes, not what they are called: pin the keys you trust.");

// A signature location given by the caller is used as it stands, with nothing appended; None takes
// sidecar::beside(path).
py::object signature_location(py::handle path, py::handle signature) {
  return signature.is_none() ? sidecar::beside(path) : py::reinterpret_borrow<py::object>(signature);
}

// The signature at its place, checked against the pinned keys: what the
// signer says the dump's bytes are.
signature::Signed checked_signature(const Call& c, py::handle path, py::handle public_key, py::handle sig,
                                    py::handle storage_options) {
  // The keys are parsed before the signature is located or read, so a key that will not parse
  // fails without the signature being read.
  std::vector<py::object> keys = signature::public_keys(c, public_key);
  py::object where = signature_location(path, sig);
  py::object bundle = sidecar::read(c, where, storage_options);
  // The location's shown form goes to signature::check. The Signed it returns carries the digest
  // that the whole-file hash is later held to.
  return signature::check(c, bundle, keys, Source(where, storage_options).shown(c));
}

// Equal digests return at once. Otherwise one MTDSignatureError names the dump's shown location,
// the digest read and the digest signed, joined from three messages.
void compare_digests(const Call& c, const Source& source, py::handle actual, py::handle expected) {
  if (ops::equals(actual, expected)) return;
  raise(c.name("MTDSignatureError"),
        message("The dump at ", source.shown(c), "") +
            message(" differs from what was signed: its SHA-256 is ", actual, "") +
            message(", the signature names ", expected, "."));
}

py::object sign_dump(const Call& c) {
  constexpr auto& P = kSignDump;
  py::handle path = c[P("path")], storage_options = c[P("storage_options")];
  py::object key = signature::private_key(c, c[P("private_key")]);
  py::object where = signature_location(path, c[P("signature")]);
  // The signature's place is checked before the dump is hashed, so an http(s) target fails without
  // the dump being read.
  if (!writable(where))
    raise(PyExc_ValueError,
          "A signature cannot be written to an http(s) URL, which is read-only: give `signature` a local path or "
          "an object storage URL.");
  Source source(path, storage_options);
  // The digest covers every byte of the stored file, read through a Source built from the same
  // path and storage_options that load_dump_signed uses.
  py::object digest = sidecar::file_sha256(c, source);
  py::object bundle = signature::make_bundle(c, key, sidecar::file_name(c, path), digest);
  // Drops this function's reference to the key object once the bundle is made, before the write.
  key = py::object();
  write_file(c, where, bundle, storage_options);
  // Returns where the signature went, through sidecar::as_text, matching the declared str return.
  return sidecar::as_text(c, where);
}

py::object load_dump_signed(const Call& c) {
  constexpr auto& P = kLoadDumpSigned;
  py::handle path = c[P("path")], storage_options = c[P("storage_options")];
  // The signature is checked before the dump is opened, so a missing or foreign signature fails
  // before any payload byte is fetched.
  signature::Signed s = checked_signature(c, path, c[P("public_key")], c[P("signature")], storage_options);
  Source source(path, storage_options);
  // Compared once the last byte is read, before any of the payload is decoded.
  FileDigest digest(c, [&](py::handle actual) { compare_digests(c, source, actual, s.digest); });
  // The callback captures source and s by reference. Both live on this frame until load returns,
  // and load is digest's only user.
  return load(c, source, c[P("passphrase")], c[P("checksum")], c[P("return_info")], &digest);
}

constexpr auto kSignatureClaim = declare("_signature_claim",
            {{"path", "Union[str, Path]"}, {"storage_options", "Optional[Dict[str, Any]]", None}},
            "Optional[Dict[str, Any]]",
            "What a signature beside a dump (PATH.sig) claims, read without checking it: None when\n"
            "there is none, else {\"at\": its location, \"key hint\": the SHA-256 of the public key it\n"
            "names (None when it names none), \"verified\": False}, with \"bundle\": False when it is not\n"
            "a signature bundle. For the command's info; load_dump_signed checks a signature.");

py::object signature_claim(const Call& c) {
  constexpr auto& P = kSignatureClaim;
  py::handle path = c[P("path")], storage_options = c[P("storage_options")];
  // An int path gives no signature location to look at, so the claim is None.
  if (PyLong_Check(path.ptr())) return py::none();
  py::object where = sidecar::beside(path);
  bool missing = false;
  // missing tells an absent sidecar apart from one that is present but unreadable as a bundle; the
  // latter still yields a claim.
  py::object bundle = sidecar::read(c, where, storage_options, &missing);
  if (missing) return py::none();
  py::dict claim;
  // The location goes in without credentials, as the claim is shown in the command's info.
  claim["at"] = Source(where, storage_options).without_credentials(c);
  py::object hint = signature::claimed_hint(c, bundle);
  claim["key hint"] = hint ? hint : py::none();
  // Only a null hint adds "bundle": False. "verified" is always False, as nothing here is checked.
  if (!hint) claim["bundle"] = false;
  claim["verified"] = false;
  return claim;
}

}  // namespace

// verify_dump's signed route runs the same checks as load_dump_signed. The digest is attached to a
// copy of the request, so the caller's request stays unchanged, and only the info header is
// returned.
py::object verify_signed(const Call& c, const ReadRequest& r, py::handle path, py::handle public_key,
                         py::handle sig, py::handle storage_options) {
  signature::Signed s = checked_signature(c, path, public_key, sig, storage_options);
  FileDigest digest(c, [&](py::handle actual) { compare_digests(c, r.source, actual, s.digest); });
  ReadRequest signed_read = r;
  signed_read.whole_file = &digest;
  return read_verified(c, signed_read).info;
}

// Runs after a dump is rewritten: a sidecar found beside the new file no longer matches it, so a
// UserWarning says so. No storage options are passed, so the sidecar is looked for with none.
void warn_if_signed(const Call& c, py::handle path) {
  py::object where;
  bool missing = false;
  try {
    where = sidecar::beside(path);
    // Only the missing flag is used; the bundle that is read is discarded.
    sidecar::read(c, where, py::none(), &missing);
  } catch (py::error_already_set& e) {
    // The dump is written; a signature that cannot even be looked for is no reason to fail.
    if (!e.matches(PyExc_Exception)) throw;
    return;
  }
  if (missing) return;
  py::object text = message("The dump at ", Source(path, py::none()).shown(c), " has new bytes: the signature at ") +
                    message("", Source(where, py::none()).shown(c),
                            " no longer holds for it. Sign it again with sign_dump (`zemlon sign`), or give "
                            "`zemlon rekey` --key PEM to sign the new dump at once.");
  // warnings is imported through the call's globals when a warning is due, not bound at module
  // import.
  import_at_call(c.globals, "warnings").attr("warn")(text, py::handle(PyExc_UserWarning));
}

void define_signing(py::module_ m) {
  define_function(m, kSignDump, sign_dump);
  define_function(m, kSignatureClaim, signature_claim);
  define_function(m, kLoadDumpSigned, load_dump_signed);
}

}  // namespace zemlon::mtdump

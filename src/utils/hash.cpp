// zemlon.utils.hash: a short, stable text fingerprint of any object dill can serialise.
#include "core/module_def.hpp"
#include "core/native_function.hpp"
#include "modules.hpp"

namespace zemlon {
namespace {

constexpr auto kObjToHash = declare("obj_to_hash",
            {{"obj", "object"}, {"size", "int", 5}},
            "str",
            "Fingerprint an object as short base32 text.\n\n"
            "The object is serialised with dill.dumps(obj) (dill's defaults) and hashed with BLAKE2b\n"
            "using `size` (1..64) as the digest length in bytes. The digest is written in RFC 4648\n"
            "base32; padding characters appear as \"0\", so the result has 8 * ceil(size / 5)\n"
            "characters. The default size 5 gives 8 characters without padding.\n\n"
            "Objects whose dill serialisations are byte-identical get the same fingerprint.\n"
            "dill's own error is raised for an object it cannot serialise, and hashlib's\n"
            "ValueError for a size outside 1..64.");

// BLAKE2b with `size` as its own output length (not a cut of a longer digest)
// over dill's default serialisation, in base32 with "=" padding shown as "0".
py::object obj_to_hash(const Call& c) {
  py::object obj_pkl = c.name("dill").attr("dumps")(c[kObjToHash("obj")]);
  py::object h = c.name("hashlib").attr("blake2b")(py::arg("digest_size") = c[kObjToHash("size")]);
  h.attr("update")(obj_pkl);
  py::object text = c.name("base64").attr("b32encode")(h.attr("digest")()).attr("decode")("utf-8");
  return text.attr("replace")("=", "0");
}

void exec(py::module_ m) {
  py::handle g = m.attr("__dict__");
  import_module(g, "hashlib");
  import_module(g, "base64");
  import_module(g, "dill");
  define_function(m, kObjToHash, obj_to_hash);
}

}  // namespace

PyModuleDef* hash_module_def() {
  return module_def<exec>("zemlon.utils.hash", "Object fingerprints: obj_to_hash(obj, size=5) -> str.");
}

}  // namespace zemlon

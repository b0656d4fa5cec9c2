// Unpickling a verified payload that was decoded into a bytearray of its own
// without copying its largest buffer out of it: unpickling otherwise copies
// each bytearray of the stream into new memory, whose first touch (page
// faults on a fresh mapping) costs more than the copy itself.
#pragma once

#include "core/native_function.hpp"

#include <memory>

namespace zemlon::dump {

// `pickle` is the standard module, whose loads is the C unpickler's: the
// function for which the rewritten stream of loads_adopting is equivalent.
bool real_pickle(py::handle pickle);

// pickle.loads(bytes(payload)) for a bytearray `payload` that the caller
// alone holds (given up by this call). Where one bytearray of the stream (a
// BYTEARRAY8 outside any frame) makes up nearly all of the payload, the
// payload is trimmed to that bytearray's bytes and handed to the unpickler
// out of band (NEXT_BUFFER), where the stream had it in band: the unpickler
// pushes the very same kind of object, with the same content, and nothing is
// copied but the rest of the stream. Anything else is unpickled from the
// bytearray as it is (the C unpickler reads a bytearray as it reads bytes).
//
// `early`: what copy_early made of the payload's content before it was
// verified; used only where it was made from this very payload.
struct EarlyCopies;
py::object loads_adopting(py::handle pickle, py::object payload, std::shared_ptr<EarlyCopies> early = nullptr);

// The part of loads_adopting that only reads the payload (the walk over its
// opcodes, and the copies of its large bytes and bytearrays into objects of
// their own), for a decoder to do while the payload's checksum is still
// being taken: nothing is unpickled, and no copy is seen by anyone, before
// the payload is verified. Called with the GIL, which it gives up for the
// walk and the copies. `content` must stay unchanged during the call.
std::shared_ptr<EarlyCopies> copy_early(const char* content, Py_ssize_t size);

// The lead (Plain::lead) for the next payload: where the bytes handed
// over began in the last payload of the process, they land aligned.
Py_ssize_t adoption_lead();

}  // namespace zemlon::dump

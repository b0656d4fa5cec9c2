// The curve module's fast paths and the names each stands for. A fast path
// runs only while every name it lists still holds its original; the module
// exposes the same table as `_FAST_PATHS` (fast path -> the dotted names,
// resolved from the module namespace), which the tests walk to run each
// fast path's literal path beside it.
#pragma once

#include "core/native_function.hpp"

#include <initializer_list>

namespace zemlon::mos_utils {

enum class FastPath {
  SmoothStep,      // _smoothstep's sum computed natively
  KeptWeights,     // a blend's weights reused from an earlier call
  BlendGrid,       // the blend's linspace grid made natively
  BlendRows,       // the blended rows mixed natively
  SubmodelRows,    // the submodels' predictions stacked natively
  QueryMatrix,     // a record's model query written natively
  StackedQueries,  // a batch's queries written straight from the devices' values
  CompanionFloor,  // the companion's floor before its logarithm
  ColumnSpread,    // a record's mean and spread over the submodels
  StaticInputs,    // a device's static inputs read from its Series
  VariantInputs,   // the same, joined with a variant's values
  BatchedDevices,  // many devices predicted a batch at a time
};

// Whether every name `path` stands for still holds its original, each read
// from the call's namespace as the literal path would read it.
bool stands_for(const Call& c, FastPath path);
// The same, where the body has already read the first names of the entry (in
// the table's order) for its literal path: those objects are judged, and the
// rest are read from the namespace.
bool stands_for(const Call& c, FastPath path, std::initializer_list<py::handle> read);

// Whether `obj` is the attribute `name` of the loaded library module `where`
// (the one that defines it): how a fast path tells an argument of the
// library's own type.
bool is_library_original(py::handle obj, const char* where, const char* name);

// _FAST_PATHS
void define_fast_paths(py::module_ m);

}  // namespace zemlon::mos_utils

// The device entry: what one device type's models take and give. Every
// prediction path (one curve, one device, many devices, the Dask partitions)
// reads an entry through these functions, so the rules live here once: which
// entry a call uses, how a device's inputs become the model inputs, which
// curves and variants there are, the blend order and the companion's name.
//
// Each function does one lookup of the entry, when the caller asks for it:
// the paths read the entry in the order their algorithms do, so a caller's
// entry that changes or fails part-way is seen where each algorithm reads it.
#pragma once

#include "core/native_function.hpp"

#include <optional>
#include <utility>

namespace zemlon::mos_utils {

// `config` if it is truthy, else `_DEVICE_CONFIG[device_type]` (the table as
// the namespace holds it now; an unknown type is the dict's KeyError).
py::object device_entry(const Call& c, py::handle device_type, py::handle config);

// The same, with a KeyError that names the known device types (and the way to
// pass an entry of one's own) for a type the table lacks: for the functions
// beside the table's original ones, whose errors say what to do.
py::object known_device_entry(const Call& c, py::handle device_type, py::handle config);

// entry["BASE_INPUT_COLS"]: the labels selected from the static inputs.
py::object base_input_cols(py::handle entry);
// entry["CURVE_INFO"]
py::object curve_info(py::handle entry);
// entry["CURVE_INFO"][curve_type]
py::object curve_of(py::handle entry, py::handle curve_type);
// The curve types a call predicts: `curve_types` itself, or list(CURVE_INFO.keys()) for None.
py::object curve_order(py::handle entry, py::handle curve_types);
// entry.get("PREDICTION_PARAMS", {}): keyword arguments of every single-curve prediction.
py::object prediction_params(py::handle entry);

// The device's inputs as the base columns are selected from them:
// entry["INPUT_TRANSFORM"](device_inputs) where the entry has a transform,
// else the inputs themselves.
py::object static_inputs(py::handle entry, py::handle device_inputs);
// Whether the entry has an INPUT_TRANSFORM.
bool has_input_transform(py::handle entry);
// The raw input labels a device of this entry needs, in order: the labels the
// table's own "NLD" transform reads, or BASE_INPUT_COLS for an entry without a
// transform. Nothing for a caller's own transform, which may read any label.
std::optional<py::list> raw_input_labels(py::handle entry);

// `for label, mapping in variants.items()`: one pair, unpacked with the
// interpreter's own errors.
std::pair<py::object, py::object> variant_pair(py::handle item);

// pred_kwargs.get("auto_linear_blend", 0): the order of the blend.
py::object blend_order(py::handle pred_kwargs);
// `order > 0`: whether a curve with a companion is blended.
bool blends(py::handle order);
// f"{curve_type}.linear": where the curve's linear companion is stored.
py::object companion_name(py::handle curve_type);

}  // namespace zemlon::mos_utils

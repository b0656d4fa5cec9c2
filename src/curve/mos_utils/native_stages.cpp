// The stages of a compiled model, run on one block of rows.
#include "curve/mos_utils/native_program.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zemlon::mos_utils::native {

namespace {

bool all_finite(const double* x, std::size_t n) {
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) finite &= std::isfinite(x[i]);
  return finite;
}

}  // namespace

bool Columnwise::run(const double* in, std::size_t rows, double* out) const {
  const std::size_t w = in_width, n = rows * w;
  if (out != in) std::memcpy(out, in, n * sizeof(double));
  for (const ColumnOp& op : ops) {
    switch (op.kind) {
      case ColumnOp::sub:
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t j = 0; j < w; ++j) out[r * w + j] = out[r * w + j] - op.operand[j];
        break;
      case ColumnOp::div:
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t j = 0; j < w; ++j) out[r * w + j] = out[r * w + j] / op.operand[j];
        break;
      case ColumnOp::mul:
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t j = 0; j < w; ++j) out[r * w + j] = out[r * w + j] * op.operand[j];
        break;
      case ColumnOp::add:
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t j = 0; j < w; ++j) out[r * w + j] = out[r * w + j] + op.operand[j];
        break;
      case ColumnOp::clip:
        // As numpy clips: the lower bound first, then the upper; NaN stays NaN.
        for (std::size_t i = 0; i < n; ++i) {
          double v = out[i];
          if (!std::isnan(op.lo) && v < op.lo) v = op.lo;
          if (!std::isnan(op.hi) && v > op.hi) v = op.hi;
          out[i] = v;
        }
        break;
      case ColumnOp::maximum:
        // As numpy's maximum(c, x): the first argument where they compare equal.
        for (std::size_t i = 0; i < n; ++i)
          if (!std::isnan(out[i]) && op.lo >= out[i]) out[i] = op.lo;
        break;
      case ColumnOp::minimum:
        for (std::size_t i = 0; i < n; ++i)
          if (!std::isnan(out[i]) && op.lo <= out[i]) out[i] = op.lo;
        break;
      case ColumnOp::function:
        apply_function(op.f, out, n);
        break;
    }
  }
  // A value that is not finite would be refused (or warned about) by the
  // estimator's own checks: the model goes to its own predict.
  return all_finite(out, n);
}

bool Chain::run(const double* in, std::size_t rows, double* out) const {
  std::vector<double> a, b;
  const double* current = in;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const Stage& stage = *stages[s];
    double* target = out;
    if (s + 1 < stages.size()) {
      std::vector<double>& buffer = (s % 2 == 0) ? a : b;
      buffer.resize(rows * stage.out_width);
      target = buffer.data();
    }
    if (!stage.run(current, rows, target)) return false;
    current = target;
  }
  if (stages.empty()) std::memcpy(out, in, rows * in_width * sizeof(double));
  return true;
}

bool Columns::run(const double* in, std::size_t rows, double* out) const {
  std::vector<double> part_in, part_out;
  std::size_t offset = 0;
  for (const Part& part : parts) {
    const std::size_t k = part.columns.size();
    std::size_t produced = part.stage ? part.stage->out_width : k;
    part_in.resize(rows * k);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < k; ++j) part_in[r * k + j] = in[r * in_width + part.columns[j]];
    const double* values = part_in.data();
    if (part.stage) {
      part_out.resize(rows * produced);
      if (!part.stage->run(part_in.data(), rows, part_out.data())) return false;
      values = part_out.data();
    }
    for (std::size_t r = 0; r < rows; ++r)
      std::memcpy(out + r * out_width + offset, values + r * produced, produced * sizeof(double));
    offset += produced;
  }
  return true;
}

bool Network::run(const double* in, std::size_t rows, double* out) const {
  if (!all_finite(in, rows * in_width)) return false;
  // Rows padded with zeros to a multiple of 8: the kernel's only shape.
  const std::size_t padded = (rows + 7) / 8 * 8;
  std::vector<double> a, b, tail;
  const double* current = in;
  if (padded != rows) {
    tail.assign(padded * in_width, 0.0);
    std::memcpy(tail.data(), in, rows * in_width * sizeof(double));
    current = tail.data();
  }
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const Layer& layer = layers[l];
    std::vector<double>& buffer = (l % 2 == 0) ? a : b;
    buffer.resize(padded * layer.n_out);
    dense_layer(current, padded, layer.n_in, layer.W.data(), layer.b.data(), layer.n_out,
                l + 1 == layers.size() ? Activation::identity : hidden, buffer.data());
    current = buffer.data();
  }
  const std::size_t n_out = layers.back().n_out;
  for (std::size_t r = 0; r < rows; ++r) out[r] = current[r * n_out];
  return true;
}

bool Linear::run(const double* in, std::size_t rows, double* out) const {
  if (!all_finite(in, rows * in_width)) return false;
  native::linear(in, rows, in_width, coef.data(), intercept, out);
  return true;
}

}  // namespace zemlon::mos_utils::native

// The stages of a compiled model, run on one block of rows.
#include "curve/mos_utils/native_program.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zemlon::mos_utils::native {

// On the bits: an exponent of all ones (an infinity or a NaN) plus one
// carries into the sign bit, and no other does. Adds and ors only, which the
// compiler vectorises on every level.
bool all_finite(const double* x, std::size_t n) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ull, kOne = 0x0010000000000000ull;
  std::uint64_t carried = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t u;
    std::memcpy(&u, x + i, sizeof u);
    carried |= (u & kExponent) + kOne;
  }
  return (carried >> 63) == 0;
}

namespace {

// The rows, padded with zero rows to a multiple of 8 (the kernels' only
// shape): `in` itself where they are, else a copy in `tail`.
const double* padded_rows(const double* in, std::size_t rows, std::size_t width, Workspace::Buffer& tail) {
  const std::size_t padded = (rows + 7) / 8 * 8;
  if (padded == rows) return in;
  std::memcpy(tail.data(), in, rows * width * sizeof(double));
  std::memset(tail.data() + rows * width, 0, (padded - rows) * width * sizeof(double));
  return tail.data();
}

// f(value, its column's operand) on every value: eight rows at a time against
// the operands repeated eight times, so the loop runs over whole rows of any
// width in vectors.
template <class F>
void per_column(Workspace& ws, const std::vector<double>& operand, double* out, std::size_t rows, std::size_t w,
                F f) {
  Workspace::Buffer tiled(ws, 8 * w);
  double* t = tiled.data();
  for (std::size_t r = 0; r < 8; ++r) std::memcpy(t + r * w, operand.data(), w * sizeof(double));
  std::size_t r = 0;
  for (; r + 8 <= rows; r += 8) {
    double* o = out + r * w;
    for (std::size_t i = 0; i < 8 * w; ++i) o[i] = f(o[i], t[i]);
  }
  double* o = out + r * w;
  for (std::size_t i = 0; i < (rows - r) * w; ++i) o[i] = f(o[i], t[i]);
}

}  // namespace

bool Columnwise::run(const double* in, std::size_t rows, double* out) const {
  const std::size_t w = in_width, n = rows * w;
  Workspace& ws = Workspace::current();
  if (out != in) std::memcpy(out, in, n * sizeof(double));
  for (const ColumnOp& op : ops) {
    switch (op.kind) {
      case ColumnOp::sub:
        per_column(ws, op.operand, out, rows, w, [](double x, double c) { return x - c; });
        break;
      case ColumnOp::div:
        per_column(ws, op.operand, out, rows, w, [](double x, double c) { return x / c; });
        break;
      case ColumnOp::mul:
        per_column(ws, op.operand, out, rows, w, [](double x, double c) { return x * c; });
        break;
      case ColumnOp::add:
        per_column(ws, op.operand, out, rows, w, [](double x, double c) { return x + c; });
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
  if (stages.empty()) {
    std::memcpy(out, in, rows * in_width * sizeof(double));
    return true;
  }
  Workspace& ws = Workspace::current();
  std::size_t widest = 0;
  for (std::size_t s = 0; s + 1 < stages.size(); ++s) widest = std::max(widest, stages[s]->out_width);
  Workspace::Buffer a(ws, rows * widest), b(ws, rows * widest);
  const double* current = in;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    const Stage& stage = *stages[s];
    double* target = s + 1 < stages.size() ? (s % 2 == 0 ? a.data() : b.data()) : out;
    if (!stage.run(current, rows, target)) return false;
    current = target;
  }
  return true;
}

namespace {

std::uint64_t slot_of(std::uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  return key & (Workspace::Memo::kSlots - 1);
}

// A part of one column through its stage, each distinct value computed once
// per thread and call: a row's result depends on that row alone, so a value
// met again (every device repeats the grid) gives the bits it gave before.
bool remembered(const Stage& stage, const double* column, std::size_t stride, std::size_t rows, double* out,
                std::size_t out_stride) {
  Workspace& ws = Workspace::current();
  Workspace::Memo& memo = ws.memo(&stage);
  const std::size_t produced = stage.out_width;
  if (memo.count + rows > Workspace::Memo::kSlots / 2) memo.clear();
  Workspace::Buffer index(ws, rows), fresh(ws, rows);
  const std::size_t first_new = memo.count;
  std::size_t n_new = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const double v = column[r * stride];
    const std::uint64_t key = __builtin_bit_cast(std::uint64_t, v);
    std::uint64_t slot = slot_of(key);
    while (memo.index[slot] >= 0 && memo.keys[slot] != key) slot = (slot + 1) & (Workspace::Memo::kSlots - 1);
    if (memo.index[slot] < 0) {
      memo.keys[slot] = key;
      memo.index[slot] = static_cast<std::int32_t>(memo.count++);
      fresh.data()[n_new++] = v;
    }
    index.data()[r] = static_cast<double>(memo.index[slot]);
  }
  if (n_new) {
    memo.values.resize(memo.count * produced);
    if (!stage.run(fresh.data(), n_new, memo.values.data() + first_new * produced)) {
      memo.clear();  // nothing half-made is remembered
      return false;
    }
  }
  const double* values = memo.values.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const double* from = values + static_cast<std::size_t>(index.data()[r]) * produced;
    for (std::size_t j = 0; j < produced; ++j) out[r * out_stride + j] = from[j];
  }
  return true;
}

}  // namespace

bool Columns::run(const double* in, std::size_t rows, double* out) const {
  Workspace& ws = Workspace::current();
  std::size_t offset = 0;
  for (const Part& part : parts) {
    const std::size_t k = part.columns.size();
    const std::size_t produced = part.stage ? part.stage->out_width : k;
    if (part.stage && k == 1 && rows <= Workspace::Memo::kSlots / 2) {
      if (!remembered(*part.stage, in + part.columns[0], in_width, rows, out + offset, out_width)) return false;
    } else if (!part.stage) {
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < k; ++j) out[r * out_width + offset + j] = in[r * in_width + part.columns[j]];
    } else {
      Workspace::Buffer part_in(ws, rows * k);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < k; ++j) part_in.data()[r * k + j] = in[r * in_width + part.columns[j]];
      Workspace::Buffer part_out(ws, rows * produced);
      if (!part.stage->run(part_in.data(), rows, part_out.data())) return false;
      const double* values = part_out.data();
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < produced; ++j) out[r * out_width + offset + j] = values[r * produced + j];
    }
    offset += produced;
  }
  return true;
}

namespace {

// Where to split the first layer's sums: rows that repeat the first s values
// of the row before them (a device's own inputs, which come first, before the
// grid's) reuse its partial sum over those columns. The split that costs
// least, or 0; bits are the same for any split.
std::size_t shared_columns(const double* x, std::size_t rows, std::size_t n_in) {
  constexpr std::size_t kMaxWidth = 64;
  if (n_in > kMaxWidth || rows < 16) return 0;
  std::size_t shared[kMaxWidth + 1] = {};  // rows by how many leading values they share with the row before
  for (std::size_t r = 1; r < rows; ++r) {
    std::size_t k = 0;
    while (k < n_in && std::memcmp(x + r * n_in + k, x + (r - 1) * n_in + k, sizeof(double)) == 0) ++k;
    ++shared[k];
  }
  std::size_t best = 0, best_cost = rows * n_in, breaks = 1;
  for (std::size_t s = 1; s <= n_in; ++s) {
    breaks += shared[s - 1];  // rows that start a new partial sum when splitting at s
    const std::size_t cost = (breaks + 7) / 8 * 8 * s + rows * (n_in - s) + rows;
    if (cost < best_cost) {
      best = s;
      best_cost = cost;
    }
  }
  return best;
}

// The first hidden layer, its sums split after the columns that rows share
// with the row before them.
void first_layer(const Network& net, const double* x, std::size_t rows, std::size_t padded, double* out) {
  const Network::Layer& layer = net.layers[0];
  const std::size_t n_in = layer.n_in, n_out = layer.n_out;
  const std::size_t s = shared_columns(x, rows, n_in);
  if (s == 0) {
    dense_layer(x, padded, n_in, layer.W.data(), layer.b.data(), n_out, net.hidden, out);
    return;
  }
  Workspace& ws = Workspace::current();
  std::size_t starts = 1;
  for (std::size_t r = 1; r < rows; ++r) starts += std::memcmp(x + r * n_in, x + (r - 1) * n_in, s * sizeof(double)) != 0;
  const std::size_t starts_padded = (starts + 7) / 8 * 8;
  Workspace::Buffer heads(ws, starts_padded * s), partial(ws, starts_padded * n_out);
  std::memset(heads.data(), 0, starts_padded * s * sizeof(double));
  ws.rows.resize(padded);
  std::size_t run = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r == 0 || std::memcmp(x + r * n_in, x + (r - 1) * n_in, s * sizeof(double)) != 0) {
      run += r > 0;
      std::memcpy(heads.data() + run * s, x + r * n_in, s * sizeof(double));
    }
    ws.rows[r] = partial.data() + run * n_out;
  }
  for (std::size_t r = rows; r < padded; ++r) ws.rows[r] = partial.data();  // padding rows, never read back
  dense_part(heads.data(), starts_padded, s, 0, s, layer.W.data(), nullptr, nullptr, n_out, partial.data());
  dense_part(x, padded, n_in, s, n_in, layer.W.data(), ws.rows.data(), layer.b.data(), n_out, out);
  apply_activation(net.hidden, out, padded * n_out);
}

}  // namespace

bool Network::run(const double* in, std::size_t rows, double* out) const {
  if (!all_finite(in, rows * in_width)) return false;
  Workspace& ws = Workspace::current();
  // Rows padded with zeros to a multiple of 8: the kernel's only shape.
  const std::size_t padded = (rows + 7) / 8 * 8;
  std::size_t widest = 0;
  for (const Layer& layer : layers) widest = std::max(widest, layer.n_out);
  Workspace::Buffer a(ws, padded * widest), b(ws, padded * widest), tail(ws, padded != rows ? padded * in_width : 0);
  const double* current = padded_rows(in, rows, in_width, tail);
  for (std::size_t l = 0; l + 1 < layers.size(); ++l) {
    const Layer& layer = layers[l];
    double* buffer = (l % 2 == 0) ? a.data() : b.data();
    if (l == 0)
      first_layer(*this, current, rows, padded, buffer);
    else
      dense_layer(current, padded, layer.n_in, layer.W.data(), layer.b.data(), layer.n_out, hidden, buffer);
    current = buffer;
  }
  // The output layer has one output: a dot product per row where its inputs
  // are padded (after a hidden layer), else the padded layer's first column.
  const Layer& last = layers.back();
  double* spare = layers.size() % 2 == 1 ? a.data() : b.data();
  if (last.n_in % 8 == 0) {
    double* y = padded == rows ? out : spare;
    dense_last(current, padded, last.n_in, last.column.data(), last.b[0], y);
    if (y != out) std::memcpy(out, y, rows * sizeof(double));
  } else {
    dense_layer(current, padded, last.n_in, last.W.data(), last.b.data(), last.n_out, Activation::identity, spare);
    for (std::size_t r = 0; r < rows; ++r) out[r] = spare[r * last.n_out];
  }
  return true;
}

void Linear::set(const std::vector<double>& coef, double intercept) {
  W8.assign(coef.size() * 8, 0.0);
  for (std::size_t k = 0; k < coef.size(); ++k) W8[k * 8] = coef[k];
  b8.assign(8, 0.0);
  b8[0] = intercept;
}

bool Linear::run(const double* in, std::size_t rows, double* out) const {
  if (!all_finite(in, rows * in_width)) return false;
  // Eight rows at a time through the dense kernel, the coefficients as the
  // first of eight outputs: each row's sum keeps its k order, and the products
  // of eight rows run side by side instead of one long chain per row.
  Workspace& ws = Workspace::current();
  const std::size_t padded = (rows + 7) / 8 * 8;
  Workspace::Buffer tail(ws, padded != rows ? padded * in_width : 0), y(ws, padded * 8);
  const double* x = padded_rows(in, rows, in_width, tail);
  dense_part(x, padded, in_width, 0, in_width, W8.data(), nullptr, b8.data(), 8, y.data());
  for (std::size_t r = 0; r < rows; ++r) out[r] = y.data()[r * 8];
  return true;
}

}  // namespace zemlon::mos_utils::native

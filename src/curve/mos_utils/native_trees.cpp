// Decision trees and their ensembles, run on one block of rows.
//
// The estimators' predict casts each input to float32 and sends a row left
// where (double)x <= threshold, a float64. Here the comparison is done in
// float32 against t = the largest float32 <= threshold, which routes every
// float32 x the same way:
//   - if x <= threshold, then x is a float32 no greater than threshold, so
//     x <= t, t being the largest such float32;
//   - if x <= t, then x <= t <= threshold.
// At the ends: a threshold below -FLT_MAX gives t = -inf, which no finite x
// reaches, nor does it reach the threshold; one at or above FLT_MAX gives
// t = FLT_MAX, which every finite x reaches, as it reaches the threshold.
// (Infinite and NaN inputs are refused before any walk, as predict refuses them.)
//
// Each row's sum takes the trees in their order, exactly as predict adds
// them; a boosted tree's leaf holds scale * value, the same product predict
// forms at every row.
#include "curve/mos_utils/native_program.hpp"

#include <cmath>
#include <limits>

namespace zemlon::mos_utils::native {

namespace {

// Rows walked side by side: their loads are independent, so the core
// overlaps them instead of waiting for each node in turn.
constexpr std::size_t kLanes = 8;

float largest_float_at_most(double threshold) {
  float t = static_cast<float>(threshold);  // nearest, or +-inf past the range
  if (static_cast<double>(t) > threshold) t = std::nextafter(t, -std::numeric_limits<float>::infinity());
  return t;
}

// kLanes rows (x: their float32 inputs, w per row) through one tree; each
// row's leaf value is added to its sum. An uneven tree stops once every row
// has reached its leaf.
template <bool even>
inline void walk(const Trees::Tree& tree, const float* x, std::size_t w, double* sums) {
  const Trees::Node* nodes = tree.nodes.data();
  std::int32_t at[kLanes] = {};
  for (std::uint32_t step = 0; step < tree.depth; ++step) {
    std::int32_t moved = 0;
    for (std::size_t j = 0; j < kLanes; ++j) {
      const Trees::Node& node = nodes[at[j]];
      const std::int32_t next = node.left + static_cast<std::int32_t>(x[j * w + node.feature] > node.threshold);
      if constexpr (!even) moved |= next ^ at[j];
      at[j] = next;
    }
    if constexpr (!even)
      if (!moved) break;
  }
  const double* values = tree.values.data();
  for (std::size_t j = 0; j < kLanes; ++j) sums[j] = sums[j] + values[at[j]];
}

}  // namespace

bool Trees::lay_out(const std::int64_t* left, const std::int64_t* right, const std::int64_t* feature,
                    const double* threshold, const double* value, std::size_t n, double scale, Tree& tree) {
  // Breadth first from the root: a split's children take the next two free
  // places. Every node is placed at most once, so the copy is never larger
  // than the arrays; a node reached twice means the arrays are no tree.
  std::vector<std::int64_t> order{0};
  std::vector<std::uint32_t> depth{0};
  std::vector<bool> reached(n, false);
  reached[0] = true;
  order.reserve(n);
  depth.reserve(n);
  tree.nodes.assign(0, Node{});
  tree.values.assign(0, 0.0);
  tree.depth = 0;
  std::uint32_t shallowest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t place = 0; place < order.size(); ++place) {
    const auto i = static_cast<std::size_t>(order[place]);
    const auto self = static_cast<std::int32_t>(place);
    if (left[i] == -1) {
      tree.nodes.push_back({std::numeric_limits<float>::infinity(), 0, self});
      tree.values.push_back(scale * value[i]);
      tree.depth = std::max(tree.depth, depth[place]);
      shallowest = std::min(shallowest, depth[place]);
      continue;
    }
    const auto l = static_cast<std::size_t>(left[i]), r = static_cast<std::size_t>(right[i]);
    if (l == r || reached[l] || reached[r]) return false;
    reached[l] = reached[r] = true;
    tree.nodes.push_back({largest_float_at_most(threshold[i]), static_cast<std::int32_t>(feature[i]),
                          static_cast<std::int32_t>(order.size())});
    tree.values.push_back(0.0);
    order.push_back(left[i]);
    order.push_back(right[i]);
    depth.push_back(depth[place] + 1);
    depth.push_back(depth[place] + 1);
  }
  tree.even = shallowest == tree.depth;
  return true;
}

bool Trees::run(const double* in, std::size_t rows, double* out) const {
  const std::size_t w = in_width, padded = (rows + kLanes - 1) / kLanes * kLanes;
  // Rows past the block's end walk on zeros and are not written; one more
  // value keeps a leaf's feature 0 inside the buffer even for no columns.
  std::vector<float> x(padded * w + 1, 0.0f);
  bool finite = true;
  for (std::size_t i = 0; i < rows * w; ++i) {
    x[i] = static_cast<float>(in[i]);
    finite &= std::isfinite(x[i]);
  }
  // A value beyond float32's range is refused by the estimators' predict.
  if (!finite) return false;
  std::vector<double> sums(padded, mode == boosted ? init : 0.0);
  for (const Tree& tree : trees)
    for (std::size_t r = 0; r < padded; r += kLanes) {
      if (tree.even)
        walk<true>(tree, x.data() + r * w, w, sums.data() + r);
      else
        walk<false>(tree, x.data() + r * w, w, sums.data() + r);
    }
  if (mode == mean)
    for (std::size_t r = 0; r < rows; ++r) out[r] = sums[r] / static_cast<double>(trees.size());
  else
    for (std::size_t r = 0; r < rows; ++r) out[r] = sums[r];
  return true;
}

}  // namespace zemlon::mos_utils::native

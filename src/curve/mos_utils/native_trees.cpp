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
// A comparison is exact on any vector unit, so a tree's route, unlike the
// networks' arithmetic, never depends on the CPU.
//
// Each row's sum takes the trees in their order, exactly as predict adds
// them; a boosted tree's leaf holds scale * value, the same product predict
// forms at every row.
#include "curve/mos_utils/native_program.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zemlon::mos_utils::native {

namespace {

// Rows taken together: a small tree compares them in one vector per split,
// and a larger tree walks them side by side so that the core overlaps their
// loads instead of waiting for each node in turn.
constexpr std::size_t kLanes = 16;
typedef float Floats __attribute__((vector_size(kLanes * sizeof(float))));
typedef std::int32_t Ints __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

float largest_float_at_most(double threshold) {
  float t = static_cast<float>(threshold);  // nearest, or +-inf past the range
  if (static_cast<double>(t) > threshold) t = std::nextafter(t, -std::numeric_limits<float>::infinity());
  return t;
}

// The leaves (at) where G groups of kLanes rows (from r) end in a small tree
// (columns: the block's float32 inputs of each split's feature, rows in
// order). Two groups share each split's threshold and column.
template <std::size_t G>
inline __attribute__((always_inline)) void leaves(const Trees::Tree& tree, const float* const* columns,
                                                  std::size_t r, Ints* at) {
  const float* thresholds = tree.thresholds.data();
  const std::uint32_t* keep = tree.keep.data();
  Ints bits[G];
  for (std::size_t g = 0; g < G; ++g) bits[g] = ~Ints{};
  for (std::size_t s = 0; s < tree.thresholds.size(); ++s) {
    const Floats threshold = thresholds[s] - Floats{};  // t - 0 is t in every lane, -0 included
    const auto kept = static_cast<std::int32_t>(keep[s]);
    for (std::size_t g = 0; g < G; ++g) {
      Floats column;
      std::memcpy(&column, columns[s] + r + g * kLanes, sizeof column);
      bits[g] &= kept | ~(column > threshold);  // a comparison's true is -1
    }
  }
  for (std::size_t g = 0; g < G; ++g) {
    // The lowest set bit alone, a power of two (bit 31 gives -2^31), is exact
    // as a float32: its exponent is the bit's number.
    const Ints lowest = bits[g] & -bits[g];
    const Floats power = __builtin_convertvector(lowest, Floats);
    Ints exponent;
    std::memcpy(&exponent, &power, sizeof exponent);
    // Some bit is always left (the row's own leaf is cleared by no split); the
    // mask keeps a place within the 32 values a small tree stores regardless.
    at[g] = (((exponent >> 23) & 0xff) - 127) & static_cast<std::int32_t>(Trees::kBitLeaves - 1);
  }
}

// The block's column of each split's feature, for a small tree.
inline __attribute__((always_inline)) void split_columns(const Trees::Tree& tree, const float* x,
                                                         std::size_t stride, const float** columns) {
  for (std::size_t s = 0; s < tree.features.size(); ++s)
    columns[s] = x + static_cast<std::size_t>(tree.features[s]) * stride;
}

// The leaves of the next two groups of rows from r (one where only one is
// left before `rows`); how many groups.
inline __attribute__((always_inline)) std::size_t next_leaves(const Trees::Tree& tree, const float* const* columns,
                                                              std::size_t r, std::size_t rows, Ints* at) {
  if (rows - r >= 2 * kLanes) {
    leaves<2>(tree, columns, r, at);
    return 2;
  }
  leaves<1>(tree, columns, r, at);
  return 1;
}

// A small tree on the block's rows, kLanes at a time.
inline __attribute__((always_inline)) void small(const Trees::Tree& tree, const float* x, std::size_t stride,
                                                 std::size_t rows, double* sums) {
  const float* columns[Trees::kBitLeaves];
  split_columns(tree, x, stride, columns);
  const double* values = tree.values.data();
  for (std::size_t r = 0; r < rows;) {
    Ints at[2];
    const std::size_t groups = next_leaves(tree, columns, r, rows, at);
    for (std::size_t g = 0; g < groups; ++g, r += kLanes)
      for (std::size_t j = 0; j < kLanes; ++j) sums[r + j] = sums[r + j] + values[at[g][j]];
  }
}

#if defined(__x86_64__)
#define ZEMLON_TREES_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,bmi2")))
// The same, a leaf's value fetched for eight rows by one permutation of the
// tree's values held in registers (up to sixteen of them), or by one gather.
template <std::size_t kLeaves>
ZEMLON_TREES_AVX512 void small_avx512(const Trees::Tree& tree, const float* x, std::size_t stride,
                                      std::size_t rows, double* sums) {
  static_assert(kLanes == 16);
  const float* columns[Trees::kBitLeaves];
  split_columns(tree, x, stride, columns);
  const double* values = tree.values.data();  // 32 of them
  const __m512d low = _mm512_loadu_pd(values), high = _mm512_loadu_pd(values + 8);
  for (std::size_t r = 0; r < rows;) {
    Ints at[2];
    const std::size_t groups = next_leaves(tree, columns, r, rows, at);
    for (std::size_t g = 0; g < groups; ++g, r += kLanes) {
      // (The zero-masked forms leave no lane undefined.)
      __m256i first, second;
      std::memcpy(&first, &at[g], sizeof first);
      std::memcpy(&second, reinterpret_cast<const char*>(&at[g]) + sizeof first, sizeof second);
      __m512d a, b;
      if constexpr (kLeaves <= 8) {
        a = _mm512_maskz_permutexvar_pd(0xff, _mm512_maskz_cvtepi32_epi64(0xff, first), low);
        b = _mm512_maskz_permutexvar_pd(0xff, _mm512_maskz_cvtepi32_epi64(0xff, second), low);
      } else if constexpr (kLeaves <= 16) {
        a = _mm512_permutex2var_pd(low, _mm512_maskz_cvtepi32_epi64(0xff, first), high);
        b = _mm512_permutex2var_pd(low, _mm512_maskz_cvtepi32_epi64(0xff, second), high);
      } else {
        a = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xff, first, values, 8);
        b = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xff, second, values, 8);
      }
      _mm512_storeu_pd(sums + r, _mm512_add_pd(_mm512_loadu_pd(sums + r), a));
      _mm512_storeu_pd(sums + r + 8, _mm512_add_pd(_mm512_loadu_pd(sums + r + 8), b));
    }
  }
}
#endif

// A larger tree, node by node, kLanes rows side by side; an uneven tree stops
// once every row has reached its leaf.
inline __attribute__((always_inline)) void walked(const Trees::Tree& tree, const float* x, std::size_t stride,
                                                  std::size_t rows, double* sums) {
  const Trees::Node* nodes = tree.nodes.data();
  const double* values = tree.values.data();
  for (std::size_t r = 0; r < rows; r += kLanes) {
    std::int32_t at[kLanes] = {};
    for (std::uint32_t step = 0; step < tree.depth; ++step) {
      std::int32_t moved = 0;
      for (std::size_t j = 0; j < kLanes; ++j) {
        const Trees::Node& node = nodes[at[j]];
        const std::int32_t next =
            node.left + static_cast<std::int32_t>(x[static_cast<std::size_t>(node.feature) * stride + r + j] >
                                                  node.threshold);
        moved |= next ^ at[j];
        at[j] = next;
      }
      if (!tree.even && !moved) break;
    }
    for (std::size_t j = 0; j < kLanes; ++j) sums[r + j] = sums[r + j] + values[at[j]];
  }
}

template <bool avx512>
inline __attribute__((always_inline)) void add_tree(const Trees::Tree& tree, const float* x, std::size_t stride,
                                                    std::size_t rows, double* sums) {
  if (!tree.nodes.empty()) return walked(tree, x, stride, rows, sums);
#if defined(__x86_64__)
  if constexpr (avx512) {
    const std::size_t leaves = tree.thresholds.size() + 1;
    if (leaves <= 8) return small_avx512<8>(tree, x, stride, rows, sums);
    if (leaves <= 16) return small_avx512<16>(tree, x, stride, rows, sums);
    return small_avx512<Trees::kBitLeaves>(tree, x, stride, rows, sums);
  }
#endif
  small(tree, x, stride, rows, sums);
}

using TreeKernel = void (*)(const Trees::Tree&, const float*, std::size_t, std::size_t, double*);

#if defined(__x86_64__)
ZEMLON_TREES_AVX512 void add_tree_avx512(const Trees::Tree& tree, const float* x, std::size_t stride,
                                         std::size_t rows, double* sums) {
  add_tree<true>(tree, x, stride, rows, sums);
}
__attribute__((target("avx2,bmi2"))) void add_tree_avx2(const Trees::Tree& tree, const float* x, std::size_t stride,
                                                        std::size_t rows, double* sums) {
  add_tree<false>(tree, x, stride, rows, sums);
}
#endif
void add_tree_baseline(const Trees::Tree& tree, const float* x, std::size_t stride, std::size_t rows, double* sums) {
  add_tree<false>(tree, x, stride, rows, sums);
}

TreeKernel tree_kernel() {
  static const TreeKernel chosen = [] {
    const char* level = kernel_level();
#if defined(__x86_64__)
    if (std::strcmp(level, "avx512") == 0) return &add_tree_avx512;
    if (std::strcmp(level, "avx2") == 0) return &add_tree_avx2;
#endif
    (void)level;
    return &add_tree_baseline;
  }();
  return chosen;
}

// The splits of a compact tree's subtree at `node`, its leaves numbered from
// `leaf` on; the number of its leaves.
std::size_t bit_splits(const Trees::Tree& compact, std::int32_t node, std::size_t leaf, Trees::Tree& out) {
  const Trees::Node& n = compact.nodes[static_cast<std::size_t>(node)];
  if (n.left == node) {
    out.values[leaf] = compact.values[static_cast<std::size_t>(node)];
    return 1;
  }
  const std::size_t s = out.thresholds.size();
  out.thresholds.push_back(n.threshold);
  out.features.push_back(n.feature);
  out.keep.push_back(0);
  const std::size_t on_left = bit_splits(compact, n.left, leaf, out);
  const std::size_t on_right = bit_splits(compact, n.left + 1, leaf + on_left, out);
  const std::uint64_t left_bits = ((std::uint64_t{1} << on_left) - 1) << leaf;
  out.keep[s] = static_cast<std::uint32_t>(~left_bits);
  return on_left + on_right;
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
  Tree compact;
  std::uint32_t shallowest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t place = 0; place < order.size(); ++place) {
    const auto i = static_cast<std::size_t>(order[place]);
    const auto self = static_cast<std::int32_t>(place);
    if (left[i] == -1) {
      compact.nodes.push_back({std::numeric_limits<float>::infinity(), 0, self});
      compact.values.push_back(scale * value[i]);
      compact.depth = std::max(compact.depth, depth[place]);
      shallowest = std::min(shallowest, depth[place]);
      continue;
    }
    const auto l = static_cast<std::size_t>(left[i]), r = static_cast<std::size_t>(right[i]);
    if (l == r || reached[l] || reached[r]) return false;
    reached[l] = reached[r] = true;
    compact.nodes.push_back({largest_float_at_most(threshold[i]), static_cast<std::int32_t>(feature[i]),
                            static_cast<std::int32_t>(order.size())});
    compact.values.push_back(0.0);
    order.push_back(left[i]);
    order.push_back(right[i]);
    depth.push_back(depth[place] + 1);
    depth.push_back(depth[place] + 1);
  }
  compact.even = shallowest == compact.depth;
  const std::size_t leaves = (compact.nodes.size() + 1) / 2;  // a split has two children, a leaf none
  if (leaves > kBitLeaves) {
    tree = std::move(compact);
    return true;
  }
  Tree small;
  small.depth = compact.depth;
  small.even = compact.even;
  small.values.assign(kBitLeaves, 0.0);
  bit_splits(compact, 0, 0, small);
  tree = std::move(small);
  return true;
}

bool Trees::run(const double* in, std::size_t rows, double* out) const {
  // The block's float32 inputs column by column, rows padded with zeros to
  // whole groups (their sums are not written); column 0 exists even without
  // inputs, for a walked tree's leaves, which read it.
  const std::size_t w = in_width, stride = (rows + kLanes - 1) / kLanes * kLanes;
  std::vector<float> x(std::max<std::size_t>(w, 1) * stride, 0.0f);
  bool finite = true;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t f = 0; f < w; ++f) {
      const auto v = static_cast<float>(in[r * w + f]);
      finite &= std::isfinite(v);
      x[f * stride + r] = v;
    }
  // A value beyond float32's range is refused by the estimators' predict.
  if (!finite) return false;
  std::vector<double> sums(stride, mode == boosted ? init : 0.0);
  const TreeKernel add = tree_kernel();
  for (const Tree& tree : trees) add(tree, x.data(), stride, stride, sums.data());
  if (mode == mean)
    for (std::size_t r = 0; r < rows; ++r) out[r] = sums[r] / static_cast<double>(trees.size());
  else
    for (std::size_t r = 0; r < rows; ++r) out[r] = sums[r];
  return true;
}

}  // namespace zemlon::mos_utils::native

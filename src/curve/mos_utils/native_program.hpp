// What the native engine evaluates: a fitted estimator compiled into plain
// C++ data (copied and checked while the GIL is held) and run on row blocks
// of a float64 matrix without it. Nothing here refers to a Python object.
//
// Every value of a row is computed from that row alone, in an order that
// depends neither on the block a row falls in nor on the thread that runs it,
// so a result has the same bits for any block size and thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zemlon::mos_utils::native {

// ---- native_kernels.cpp: the arithmetic, dispatched once to the widest
// vector unit the CPU has (AVX-512, AVX2 with FMA, or x86-64's baseline) ----

enum class Activation { identity, logistic, tanh, relu };
// is_zero: 1 where a value equals zero (either sign), else 0; a NaN is not zero.
enum class Function { log10, log, log1p, exp, expm1, abs, sqrt, negative, positive, is_zero };

// out (rows x n_out) = act(in (rows x n_in) . W (n_in x n_out) + b), rows and
// n_out multiples of 8; each element sums its products in k order, then adds its bias.
void dense_layer(const double* in, std::size_t rows, std::size_t n_in, const double* W, const double* b,
                 std::size_t n_out, Activation act, double* out);
// The same sum split in two: over k in [k0, k1) only, starting from init[r]
// (row r's sum over k < k0, n_out values; null: from zero), the bias added
// only where b is given. Split anywhere, an element gets the bits of the whole sum.
void dense_part(const double* in, std::size_t rows, std::size_t n_in, std::size_t k0, std::size_t k1,
                const double* W, const double* const* init, const double* b, std::size_t n_out, double* out);
// native_dense.cpp: dense_part for a kernel level.
using DenseKernel = void (*)(const double*, std::size_t, std::size_t, std::size_t, std::size_t, const double*,
                             const double* const*, const double*, std::size_t, double*);
DenseKernel dense_kernel(const char* level);
// out[r] = in[r, :] . w + bias for rows a multiple of 8 and n_in a multiple of 8
// (zero-padded), the products summed in eight lanes and the lanes in a fixed order.
void dense_last(const double* in, std::size_t rows, std::size_t n_in, const double* w, double bias, double* out);
using DotKernel = void (*)(const double*, std::size_t, std::size_t, const double*, double, double*);
DotKernel dot_kernel(const char* level);
// The package's own tanh, exp and logistic, for tests of their accuracy.
void apply_activation(Activation act, double* x, std::size_t n);
void apply_function(Function f, double* x, std::size_t n);
// "avx512", "avx2" or "baseline": the kernels this CPU runs.
const char* kernel_level();

// ---- native_workspace.cpp: per-thread memory of one engine call ------------

struct Stage;

// What one thread keeps while it runs blocks of one call: scratch buffers
// reused from block to block (no allocation or zeroing inside the loop), and
// what a column's transform gave for a value it meets again (a grid value
// recurs for every device). A stage reaches it through Workspace::current(),
// which the engine sets for every thread of a call (Workspaces::enter); the
// stages outlive the call, so a remembered result never meets another stage
// that happens to reuse an address.
class Workspace {
 public:
  // A buffer of n doubles, uninitialised, until the end of the scope; scopes nest.
  class Buffer {
   public:
    Buffer(Workspace& ws, std::size_t n);
    ~Buffer() { --ws_.depth_; }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    double* data() const { return data_; }

   private:
    Workspace& ws_;
    double* data_;
  };

  // Input value (by its bits) -> the values a part's stage gave for it.
  struct Memo {
    static constexpr std::size_t kSlots = 4096;  // a power of two; at most half are filled
    std::vector<std::uint64_t> keys;
    std::vector<std::int32_t> index;  // -1: empty
    std::vector<double> values;       // `count` rows of the stage's output width
    std::size_t count = 0;
    void clear();
  };
  Memo& memo(const Stage* stage);

  static Workspace& current();

 private:
  friend class Workspaces;
  std::vector<std::unique_ptr<double[]>> buffers_;
  std::vector<std::size_t> sizes_;
  std::size_t depth_ = 0;
  std::unordered_map<const Stage*, Memo> memos_;

 public:
  std::vector<const double*> rows;  // a network's per-row partial sums (not nested)
};

// The workspaces of one call, one per thread that takes part in it.
class Workspaces {
 public:
  Workspaces();
  ~Workspaces();
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;
  // Makes the calling thread's workspace (created on its first task) current.
  void enter();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Workspace>> all_;
  std::uint64_t id_;
};

// ---- stages ----------------------------------------------------------------

// No infinity and no NaN among x[0, n).
bool all_finite(const double* x, std::size_t n);

// Maps a block of rows (rows x in_width, row-major) to rows x out_width.
// False where the estimator's own predict would not give a finite number from
// this block's values (it would raise or warn): the engine then hands the
// whole model to its own predict.
struct Stage {
  std::size_t in_width = 0, out_width = 0;
  // Its estimator gives booleans (0 and 1 here): a numpy function applied to
  // them next would compute in another dtype, so only a scaler or a regressor
  // (which take them as float64) may follow.
  bool boolean = false;
  virtual ~Stage() = default;
  virtual bool run(const double* in, std::size_t rows, double* out) const = 0;
};
using StagePtr = std::unique_ptr<const Stage>;

// Column by column, in order: each op on every column (per-column operands).
struct ColumnOp {
  // maximum, minimum: numpy's of the scalar lo and each value (a NaN value stays NaN).
  enum Kind { sub, div, mul, add, clip, maximum, minimum, function } kind;
  std::vector<double> operand;  // per column (sub, div, mul, add)
  double lo = 0, hi = 0;        // clip bounds (NaN: no bound); maximum's and minimum's scalar in lo
  Function f = Function::abs;
};
struct Columnwise final : Stage {
  std::vector<ColumnOp> ops;
  bool run(const double* in, std::size_t rows, double* out) const override;
};

// Transformers one after another, then (optionally) a regressor.
struct Chain final : Stage {
  std::vector<StagePtr> stages;
  bool run(const double* in, std::size_t rows, double* out) const override;
};

// Parts side by side, each from its selected input columns.
struct Columns final : Stage {
  struct Part {
    std::vector<std::size_t> columns;
    StagePtr stage;  // null: the columns as they are
  };
  std::vector<Part> parts;
  bool run(const double* in, std::size_t rows, double* out) const override;
};

// Layers stored with their outputs padded to a multiple of 8 by zero weights
// (and the next layer's inputs by zero rows), which change no sum.
struct Network final : Stage {
  struct Layer {
    std::size_t n_in, n_out;  // n_out padded
    std::vector<double> W, b;
    std::vector<double> column;  // the output layer's weights, one per input
  };
  std::vector<Layer> layers;
  Activation hidden = Activation::relu;
  bool run(const double* in, std::size_t rows, double* out) const override;
};

struct Linear final : Stage {
  std::vector<double> W8, b8;  // the coefficients and intercept as the first of eight outputs (the rest zero)
  void set(const std::vector<double>& coef, double intercept);
  bool run(const double* in, std::size_t rows, double* out) const override;
};

// Decision trees on the float32 value of each input, as the estimators'
// predict routes them. single: the tree's value; mean: the sum over trees in
// order, divided by their count; boosted: init plus scale * value, stage by stage.
struct Trees final : Stage {
  // A node laid out for a walk without branches (native_trees.cpp): a split's
  // children sit side by side, right at left + 1, and a leaf leads to itself,
  // so `depth` steps of `next = left + (x > threshold)` end on the row's leaf.
  struct Node {
    float threshold;       // the largest float32 <= the fitted threshold; +inf at a leaf
    std::int32_t feature;  // 0 at a leaf
    std::int32_t left;     // a leaf's own index
  };
  // A small tree is kept as its splits alone, each with a bit per leaf
  // (leaves numbered left to right) that is clear for the leaves of its left
  // subtree: a row's leaf is the lowest bit still set once every split that
  // sends the row right, whether or not the row reaches it, has cleared its
  // left subtree's bits.
  static constexpr std::size_t kBitLeaves = 32;
  struct Tree {
    std::uint32_t depth = 0;   // of its deepest leaf
    bool even = true;          // every leaf at that depth
    std::vector<Node> nodes;   // walked: more than kBitLeaves leaves
    std::vector<float> thresholds;       // small: per split, as nodes' thresholds
    std::vector<std::int32_t> features;  // theirs
    std::vector<std::uint32_t> keep;     // the leaves outside each split's left subtree
    std::vector<double> values;  // walked: per node; small: per leaf, 32 (times scale when boosted)
  };
  // A fitted tree's arrays, n nodes, already checked: every split's children
  // lie after it and within the tree, its feature within the row, its
  // threshold finite; a leaf's value finite. False where two splits share a
  // child (the arrays then describe no tree).
  static bool lay_out(const std::int64_t* left, const std::int64_t* right, const std::int64_t* feature,
                      const double* threshold, const double* value, std::size_t n, double scale, Tree& tree);
  enum Mode { single, mean, boosted } mode = single;
  std::vector<Tree> trees;
  double init = 0;
  bool run(const double* in, std::size_t rows, double* out) const override;
};

// A compiled model: its input width and the stage that maps a row to one value.
struct Program {
  std::size_t width = 0;
  StagePtr stage;
};

}  // namespace zemlon::mos_utils::native

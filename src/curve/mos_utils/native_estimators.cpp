// Regressors: networks, linear models, decision trees and their ensembles,
// and targets transformed by a known function.
#include "curve/mos_utils/native_estimators.hpp"

namespace zemlon::mos_utils::native {

// Compiles a fitted MLPRegressor into a Network stage: each layer's weights are copied with its
// outputs zero-padded to a multiple of 8, and the output layer's first column is also kept as a
// contiguous vector.
StagePtr network(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  py::object act = R.attr(o, "activation");
  auto stage = std::make_unique<Network>();
  // Only these four hidden activations have a kernel; any other value rejects the model.
  if (R.is_str(act, "tanh"))
    stage->hidden = Activation::tanh;
  else if (R.is_str(act, "relu"))
    stage->hidden = Activation::relu;
  else if (R.is_str(act, "logistic"))
    stage->hidden = Activation::logistic;
  else if (R.is_str(act, "identity"))
    stage->hidden = Activation::identity;
  else
    reject();
  // The output layer must be linear, so the last layer's sums are the prediction with no
  // activation applied.
  require(R.is_str(R.attr(o, "out_activation_"), "identity"));
  py::object coefs = R.attr(o, "coefs_"), intercepts = R.attr(o, "intercepts_");
  require(PyList_Check(coefs.ptr()) && PyList_Check(intercepts.ptr()));
  Py_ssize_t n = R.length(coefs);
  require(n >= 1 && R.length(intercepts) == n);
  py::object n_layers = R.attr(o, "n_layers_");
  // n_layers_ counts the input layer too, so two weight matrices give 3.
  require(PyLong_Check(n_layers.ptr()) && PyLong_AsSsize_t(n_layers.ptr()) == n + 1);
  // w is the true width that the next matrix must have rows for. padded_in is the width of the
  // previous layer's stored output, and for the first layer it is the unpadded input width.
  std::size_t w = width, padded_in = width;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Values<double> W = R.finite(coefs, py::int_(i), false, 2);
    Values<double> b = R.finite(intercepts, py::int_(i), false, 1);
    require(static_cast<std::size_t>(W.shape[0]) == w && W.shape[1] >= 1 && b.shape[0] == W.shape[1]);
    const auto n_in = static_cast<std::size_t>(W.shape[0]), n_out = static_cast<std::size_t>(W.shape[1]);
    // Rounds up to a multiple of 8: 10 outputs give 16, 8 give 8, and 1 gives 8.
    const std::size_t padded_out = (n_out + 7) / 8 * 8;
    // Zero-filled, so padded outputs get zero weights and zero bias, and the rows for padded
    // inputs stay zero and change no sum.
    Network::Layer layer{padded_in, padded_out, std::vector<double>(padded_in * padded_out, 0.0),
                         std::vector<double>(padded_out, 0.0)};
    // Copies row k with the padded stride; with padded_in 16 and n_in 10, rows 10 to 15 stay zero.
    for (std::size_t k = 0; k < n_in; ++k)
      for (std::size_t j = 0; j < n_out; ++j) layer.W[k * padded_out + j] = W.v[k * n_out + j];
    for (std::size_t j = 0; j < n_out; ++j) layer.b[j] = b.v[j];
    stage->layers.push_back(std::move(layer));
    w = n_out;
    padded_in = padded_out;
  }
  require(w == 1);  // one output: predict gives one value per row
  Network::Layer& last = stage->layers.back();
  // With one true output, entry k * n_out is that output's weight from input k; it is gathered
  // here as n_in contiguous weights.
  last.column.resize(last.n_in);
  for (std::size_t k = 0; k < last.n_in; ++k) last.column[k] = last.W[k * last.n_out];
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

StagePtr linear_model(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  Values<double> coef = R.finite_attr(o, "coef_", 1);
  // coef_ must be one finite row with one coefficient per input column.
  require(coef.v.size() == width);
  py::object intercept = R.attr(o, "intercept_");
  auto stage = std::make_unique<Linear>();
  double b0 = 0;
  // intercept_ is either a plain Python number or an array read by finite_attr; only the array's
  // first element is used, and at() throws if the array is empty.
  if (PyFloat_Check(intercept.ptr()) || PyLong_Check(intercept.ptr())) {
    b0 = R.number(intercept);
    require(std::isfinite(b0));
  } else {
    Values<double> b = R.finite_attr(o, "intercept_", 0);
    b0 = b.v.at(0);
  }
  // Stored as the first of eight outputs, with the others zero, as Linear lays it out.
  stage->set(coef.v, b0);
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

// One fitted tree's nodes, checked: every split's children lie after it
// (so every path ends), within the tree, on a feature within the row, at a
// finite threshold; a leaf holds one finite value; no node is the child of
// two splits. Laid out for the walk, a leaf's value times scale.
Trees::Tree tree_nodes(Reader& R, py::handle tree, std::size_t width, double scale = 1.0) {
  py::object tree_ = R.attr(tree, "tree_");
  py::object count = R.attr(tree_, "node_count");
  require(PyLong_Check(count.ptr()));
  Py_ssize_t n = PyLong_AsSsize_t(count.ptr());
  // A -1 result may be an overflow rather than a count, so a pending Python error is rethrown.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  // The bound keeps every node index within the int32 fields of a laid-out node.
  require(n >= 1 && n < (Py_ssize_t{1} << 30));
  Values<std::int64_t> left = R.array_attr<std::int64_t>(tree_, "children_left", 1),
                       right = R.array_attr<std::int64_t>(tree_, "children_right", 1),
                       feature = R.array_attr<std::int64_t>(tree_, "feature", 1);
  Values<double> threshold = R.array_attr<double>(tree_, "threshold", 1), value = R.array_attr<double>(tree_, "value", 3);
  const auto count_n = static_cast<std::size_t>(n);
  // value must be shaped (n, 1, 1): one output and one value per node.
  require(left.v.size() == count_n && right.v.size() == count_n && feature.v.size() == count_n &&
          threshold.v.size() == count_n && value.shape[0] == n && value.shape[1] == 1 && value.shape[2] == 1);
  for (std::size_t i = 0; i < count_n; ++i) {
    // A children_left of -1 marks a leaf; only its value is checked, not its other arrays.
    if (left.v[i] == -1) {
      require(std::isfinite(value.v[i]));
      continue;
    }
    const auto self = static_cast<std::int64_t>(i);
    // Because each child lies strictly after its parent, every walk moves to higher indices and so
    // ends. Node 3 with children 4 and 7 passes; a child of 2 or 3 fails.
    require(left.v[i] > self && left.v[i] < n && right.v[i] > self && right.v[i] < n);
    require(feature.v[i] >= 0 && feature.v[i] < static_cast<std::int64_t>(width));
    require(std::isfinite(threshold.v[i]));
  }
  Trees::Tree laid_out;
  // lay_out fails when two splits name the same child, and that rejects the model.
  require(Trees::lay_out(left.v.data(), right.v.data(), feature.v.data(), threshold.v.data(), value.v.data(), count_n,
                         scale, laid_out));
  return laid_out;
}

void require_single_output(Reader& R, py::handle o) {
  py::object n = R.attr(o, "n_outputs_");
  // Exactly one target is allowed; PyLong_AsLong's -1 on error also fails this test.
  require(PyLong_Check(n.ptr()) && PyLong_AsLong(n.ptr()) == 1);
}

StagePtr decision_tree(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  require_single_output(R, o);
  auto stage = std::make_unique<Trees>();
  // single: the prediction is the tree's leaf value, unscaled.
  stage->mode = Trees::single;
  stage->trees.push_back(tree_nodes(R, o, width));
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

// tree_class is the class that each member of estimators_ must have: DecisionTreeRegressor for a
// random forest, ExtraTreeRegressor for extra trees.
StagePtr forest(Reader& R, py::handle o, std::size_t width, const char* tree_class) {
  require_features(R, o, width);
  require_single_output(R, o);
  py::object estimators = R.attr(o, "estimators_");
  require(PyList_Check(estimators.ptr()));
  Py_ssize_t n = R.length(estimators);
  require(n >= 1);
  auto stage = std::make_unique<Trees>();
  // mean: leaf values are summed over the trees in list order, then divided by the tree count.
  stage->mode = Trees::mean;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object tree = R.item(estimators, i);
    require(R.is(tree, "sklearn.tree", tree_class, {"predict"}));
    stage->trees.push_back(tree_nodes(R, tree, width));
  }
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

StagePtr boosting(Reader& R, py::handle o, std::size_t width) {
  require_features(R, o, width);
  py::object loss = R.attr(o, "loss");
  // Losses of regression whose link is the identity.
  require(R.is_str(loss, "squared_error") || R.is_str(loss, "absolute_error") || R.is_str(loss, "huber") ||
          R.is_str(loss, "quantile"));
  // Exactly one tree per boosting stage is allowed.
  py::object per_iteration = R.attr(o, "n_trees_per_iteration_");
  require(PyLong_Check(per_iteration.ptr()) && PyLong_AsLong(per_iteration.ptr()) == 1);
  auto stage = std::make_unique<Trees>();
  stage->mode = Trees::boosted;
  // learning_rate is folded into every leaf value, so the stage adds init plus each tree's already
  // scaled value: with a rate of 0.1, a leaf of 2.0 is stored as 0.2.
  const double scale = R.number(R.attr(o, "learning_rate"));
  require(std::isfinite(scale));
  py::object init = R.attr(o, "init_");
  // The string "zero" means the fit started from 0; otherwise init_ must be a fitted
  // DummyRegressor, and its one finite constant is the start.
  if (R.is_str(init, "zero")) {
    stage->init = 0.0;
  } else {
    require(R.is(init, "sklearn.dummy", "DummyRegressor", {"predict"}));
    Values<double> constant = R.array_attr<double>(init, "constant_", 2);
    require(constant.v.size() == 1 && std::isfinite(constant.v[0]));
    stage->init = constant.v[0];
  }
  py::object estimators = R.attr(o, "estimators_");
  // estimators_ must be exactly a numpy ndarray, not a subclass, shaped (n, 1) with one tree per
  // row.
  require(Py_TYPE(estimators.ptr()) == py::detail::npy_api::get().PyArray_Type_);
  py::object shape = R.attr(estimators, "shape");
  require(PyTuple_Check(shape.ptr()) && R.length(shape) == 2 && as_size(R.item(shape, 1)) == 1);
  Py_ssize_t n = as_size(R.item(shape, 0));
  require(n >= 1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The index is the tuple (i, 0), which is the i-th stage's only tree.
    py::object tree = R.item(estimators, py::make_tuple(i, 0));
    require(R.is(tree, "sklearn.tree", "DecisionTreeRegressor", {"predict"}));
    stage->trees.push_back(tree_nodes(R, tree, width, scale));
  }
  stage->in_width = width;
  stage->out_width = 1;
  return stage;
}

StagePtr target_transformed(Reader& R, py::handle o, std::size_t width) {
  py::object training_dim = R.attr(o, "_training_dim");
  // A _training_dim of 1 means the target was fitted as one column, so the inverse function is
  // compiled for one column.
  require(PyLong_Check(training_dim.ptr()) && PyLong_AsLong(training_dim.ptr()) == 1);
  StagePtr inner = regressor(R, R.attr(o, "regressor_"), width);
  py::object t = R.attr(o, "transformer_");
  require(R.is(t, "sklearn.preprocessing", "FunctionTransformer", {"inverse_transform"}));
  auto chain = std::make_unique<Chain>();
  chain->in_width = width;
  chain->out_width = 1;
  chain->stages.push_back(std::move(inner));
  // The inverse function runs on the inner regressor's one-column output as the chain's second
  // stage.
  chain->stages.push_back(function_transformer(R, t, 1, true));
  return chain;
}

StagePtr regressor(Reader& R, py::handle o, std::size_t width) {
  // The classes are tested in order and the first match wins; an object matching none is rejected.
  if (R.is(o, "sklearn.pipeline", "Pipeline", {"predict"})) {
    StagePtr s = pipeline(R, o, width, true);
    // A pipeline ending in a regressor must still give one value per row.
    require(s->out_width == 1);
    return s;
  }
  if (R.is(o, "sklearn.neural_network", "MLPRegressor", {"predict"})) return network(R, o, width);
  for (const char* name : {"LinearRegression", "Ridge", "Lasso", "ElasticNet"})
    if (R.is(o, "sklearn.linear_model", name, {"predict"})) return linear_model(R, o, width);
  if (R.is(o, "sklearn.tree", "DecisionTreeRegressor", {"predict"})) return decision_tree(R, o, width);
  if (R.is(o, "sklearn.ensemble", "RandomForestRegressor", {"predict"}))
    return forest(R, o, width, "DecisionTreeRegressor");
  if (R.is(o, "sklearn.ensemble", "ExtraTreesRegressor", {"predict"})) return forest(R, o, width, "ExtraTreeRegressor");
  if (R.is(o, "sklearn.ensemble", "GradientBoostingRegressor", {"predict"})) return boosting(R, o, width);
  if (R.is(o, "sklearn.compose", "TransformedTargetRegressor", {"predict"})) return target_transformed(R, o, width);
  reject();
}

}  // namespace zemlon::mos_utils::native

// Compiling one fitted estimator into a stage (native_transformers.cpp for
// transformers and pipelines, native_estimators.cpp for regressors). Each
// throws NotCompiled where the estimator is not one the engine evaluates or
// fails its checks.
#pragma once

#include "curve/mos_utils/native_program.hpp"
#include "curve/mos_utils/native_reader.hpp"

namespace zemlon::mos_utils::native {

StagePtr transformer(Reader& R, py::handle o, std::size_t width);
StagePtr regressor(Reader& R, py::handle o, std::size_t width);
// A pipeline's steps; with final_regressor, its last step predicts.
StagePtr pipeline(Reader& R, py::handle o, std::size_t width, bool final_regressor);
// A FunctionTransformer's func (or, inverse, its inverse_func) on `width` columns.
StagePtr function_transformer(Reader& R, py::handle o, std::size_t width, bool inverse);
// An estimator fitted on unnamed columns, `width` of them.
void require_features(Reader& R, py::handle o, std::size_t width);

}  // namespace zemlon::mos_utils::native

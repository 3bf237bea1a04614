// What the simple and the bias builder share: the interpreter's tests on
// Python objects, the split and emptiness steps of `build()`, and the end of
// the configured factories (build, then tell the host).
#pragma once

#include "native/native.h"

namespace spark::builders {

// Removes the first occurrence of `item` from `names` when it holds it.
void remove_first(py::handle names, py::handle item);

// Raises the module's `DatasetError` with the message.
[[noreturn]] void dataset_error(const native::Namespace &module, const std::string &message);

// Steps 1 and 2 of `build()`: splits `feature_data` into the three frames when
// `splits` and `feature_data` are set, then refuses a builder whose three
// frames are all missing or without rows.
void split_and_check_frames(const native::Namespace &module, py::handle builder);

// The configured factories' own check: a prediction column equal to the label.
void refuse_prediction_as_label(const native::Namespace &module, py::handle prediction, py::handle label);

// The end of a configured factory: refuses a prediction that names the
// builder's target (a label left out makes the last column the target), builds
// the dataset, announces it with DATASET_CREATED unless `register_creation` is
// false, and returns it.
py::object build_and_announce(const native::Namespace &module, py::object builder, py::handle prediction,
                              py::handle register_creation);

}  // namespace spark::builders

// What the simple and the bias builder share: their imports, their mutators
// that store one argument, `build()`, the signatures of their factories, the
// target of a one-frame factory, and the configured factories' hand-on, build
// and event.
#pragma once

#include "native/native.h"

#include <initializer_list>
#include <vector>

namespace spark::builders {

// Removes the first occurrence of `item` from `names` when it holds it.
void remove_first(py::handle names, py::handle item);

// Raises the module's `DatasetError` with the message.
[[noreturn]] void dataset_error(const native::Namespace &module, const std::string &message);

// `from <module> import names...` into the module `m`, in order. To be
// removed once the builders open with native::imports.
void bind_from(py::module_ &m, const char *module, std::initializer_list<const char *> names);

// A mutator that stores its one argument in an attribute and returns the builder.
native::Impl store(const char *attribute, const char *parameter);

// `build()`: refuses a prediction column that is the target, splits
// `feature_data` into the three frames when `splits` and `feature_data` are
// set, refuses a builder whose three frames are all missing or without rows,
// then constructs the module's `dataset_class` by keyword
// from the builder's attributes. `own` names the subclass's attributes, passed
// under their own names just before `name`.
py::object build_dataset(const native::Namespace &module, py::handle builder, const char *dataset_class,
                         std::initializer_list<const char *> own = {});

// The annotations of the builders' signatures, from the module's own
// `Optional`, `List`, `Tuple` and `SparkDataFrame`.
struct Annotations {
    explicit Annotations(const native::Namespace &module);
    py::object text, integer, boolean, frame, names, fractions, optional_frame, optional_text, optional_names;
};

// The parameters, `cls` first, of `from_spark_dataframe` and of
// `from_split_spark_dataframes`; `prediction` names the prediction parameter.
std::vector<native::arg> one_frame_parameters(const Annotations &types, const char *prediction);
std::vector<native::arg> split_frames_parameters(const Annotations &types, const char *prediction);

// The name of the frame's last column.
py::object last_column(py::handle frame);

// The target of a one-frame factory: a true `target` must be a column of the
// frame; otherwise the frame's last column is the target.
py::object one_frame_target(const native::Namespace &module, py::handle target, py::handle frame);

// Refuses a target that is not one of the frame's columns.
void refuse_missing_target(const native::Namespace &module, py::handle target, py::handle frame);

// Refuses a prediction column (not None) equal to the target or label.
void refuse_prediction_as_label(const native::Namespace &module, py::handle prediction, py::handle label);

// The rest of a configured factory once its own checks have passed: calls
// `factory` of the module's `builder_class` with the keywords given, in their
// order, each taking the value in `computed` or else the configured factory's
// argument that stands for it (`label` for `target_feature`, and so on); then
// builds the dataset (build() refuses a prediction that names the builder's
// target, as when a label left out makes the last column the target),
// announces it with DATASET_CREATED unless `register_creation` is false, and
// returns it.
py::object make_and_announce(const native::Namespace &module, const native::Call &c, const char *builder_class,
                             const char *factory, std::initializer_list<const char *> keywords,
                             const py::dict &computed = py::dict());

}  // namespace spark::builders

// What the simple and the bias builder share: their mutators that store one
// argument, `build()`, the signatures of their factories, the target of a
// one-frame factory, the hand-on of arguments by keyword, and the configured
// factories' hand-on, build and event.
#pragma once

#include "native/native.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace spark::builders {

// Removes the first occurrence of `item` from `names` when it holds it.
void remove_first(py::handle names, py::handle item);

// Raises the module's `DatasetError` with the message.
[[noreturn]] void dataset_error(const native::Namespace &module, const std::string &message);

// A mutator that stores its one argument in an attribute and returns the builder.
inline auto store(const char *attribute) {
    return [attribute](py::object self, py::object value) {
        self.attr(attribute) = value;
        return self;
    };
}

// Arguments handed on by keyword: each keyword of the call to make, in order,
// with the handle of the parameter whose argument it takes, found when the
// class is built (a parameter the signature lacks fails the module's load).
class HandOn {
public:
    // Each keyword takes the argument of the parameter of its own name.
    static HandOn same_names(const native::Spec &spec, std::initializer_list<const char *> keywords);
    // A configured factory's hand-on to a builder factory: each keyword takes
    // the argument that stands for it (`label` for `target_feature`, and so
    // on), but those in `computed`, whose values the configured factory works out.
    static HandOn configured(const native::Spec &spec, std::initializer_list<const char *> keywords,
                             std::initializer_list<const char *> computed = {});

    // The keywords and their values in the call `c`, those of `computed` taken from it.
    py::dict arguments(const native::Call &c, const py::dict &computed = py::dict()) const;

private:
    struct Keyword {
        const char *name;
        native::Param param;
        bool computed;
    };
    std::vector<Keyword> keywords_;
};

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

// The rest of a configured factory (`dataset` or `datasets`) once its own
// checks have passed: calls `factory` of the module's `builder_class` with the
// arguments handed on; then builds the dataset (build() refuses a prediction
// that names the builder's target, as when a label left out makes the last
// column the target), announces it with DATASET_CREATED unless the call's
// `register_creation` is false, and returns it.
class ConfiguredFactory {
public:
    ConfiguredFactory(const native::Namespace &module, const native::Spec &spec, const char *builder_class,
                      const char *factory, std::initializer_list<const char *> keywords,
                      std::initializer_list<const char *> computed = {});

    py::object operator()(const native::Call &c, const py::dict &computed = py::dict()) const;

private:
    const native::Namespace &module_;
    std::string member_;  // "SimpleSparkDatasetBuilder.dataset", for the classic-session check
    const char *builder_class_;
    const char *factory_;
    HandOn hand_on_;
    native::Param register_creation_;
};

}  // namespace spark::builders

// The dataset base's class is built in base_spark_dataset.cpp; the members
// that profile, histogram and check a dataset are added from data_quality.cpp.
// The constructor parameters that the base, the simple and the bias dataset
// share are declared here once.
#pragma once

#include "native/native.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace spark {

// The namespace of spark.datasets.base_spark_dataset, whose bindings the
// base's members look up at call time.
extern native::Namespace base_spark_dataset_module;

void add_data_profile_members(native::ClassBuilder &cls);     // generate_data_profile, get_feature_profile
void add_histogram_members(native::ClassBuilder &cls);        // histogram
void add_integrity_check_members(native::ClassBuilder &cls);  // the three integrity checks

// The constructor parameters of the datasets, annotated, in their order:
//     self, training_data, validation_data, testing_data, feature_names,
//     categorical_features, continuous_features, date_features, id_features,
//     history, target_name, <after_target_name>, prediction_name, name,
//     target_categorical, <last>
// The base adds predictions_categorical last; the simple dataset
// is_algorithmic; the bias dataset protected_name after target_name and
// retain_protected_feature, is_algorithmic last.
std::vector<native::arg> dataset_parameters(std::vector<native::arg> after_target_name, std::vector<native::arg> last);

// The keywords a dataset's constructor hands on to the base's constructor:
// every parameter of dataset_parameters but `self` and those the dataset
// adds, found in the constructor's Spec when the class is built.
class BaseKeywords {
public:
    explicit BaseKeywords(const native::Spec &constructor);
    // The base's keyword arguments of one call of the constructor.
    py::dict operator()(const native::Call &call) const;

private:
    std::vector<std::pair<std::string, native::Param>> keywords_;
};

// The frame of a dataset's metric parameters: its validation split, filtered
// by `condition` unless that is "", restricted to the model features
// (`_non_id_date_features`) followed by `more` (the target, a protected
// column, the prediction; None is left out), each column once, at its first
// place.
py::object metric_calculation_frame(py::handle dataset, py::handle condition, std::initializer_list<py::handle> more);

// What a dataset needs of a classic Spark session, for the TypeError that
// refuses a Spark Connect frame: it keeps its rows in as many partitions as
// the largest of its splits' RDDs has.
inline constexpr const char *dataset_needs_classic = "the RDD partitions of its frames";

}  // namespace spark

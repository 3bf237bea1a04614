// The dataset base's class is built in base_spark_dataset.cpp; the members
// that profile, histogram and check a dataset are added from data_quality.cpp.
#pragma once

#include "native/native.h"

#include <initializer_list>

namespace spark {

void add_data_profile_members(native::ClassBuilder &cls);     // generate_data_profile, get_feature_profile
void add_histogram_members(native::ClassBuilder &cls);        // histogram
void add_integrity_check_members(native::ClassBuilder &cls);  // the three integrity checks

// The frame of a dataset's metric parameters: its validation split, filtered
// by `condition` unless that is "", restricted to the model features
// (`_non_id_date_features`) followed by `more` (the target, a protected
// column, the prediction; None is left out), each column once, at its first
// place.
py::object metric_calculation_frame(py::handle dataset, py::handle condition, std::initializer_list<py::handle> more);

// What a dataset needs of a classic Spark session, for the TypeError that
// refuses a Spark Connect frame: it keeps its rows in as many partitions as
// its validation frame's RDD has.
inline constexpr const char *dataset_needs_classic = "the RDD partitions of its frames";

}  // namespace spark

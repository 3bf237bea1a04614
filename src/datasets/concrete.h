// What the simple and the bias dataset share beyond the dataset base: their
// checksums, their prediction caches, and the members that filter a dataset,
// compare a feature with another dataset's and cache predictions.
#pragma once

#include "native/native.h"

namespace spark {

// One of the two concrete datasets: its module (whose bindings are looked up
// at call time) and the names of its classes there.
struct ConcreteDataset {
    const native::Namespace &module;
    const char *dataset_class;  // "SimpleSparkDataset" or "BiasSparkDataset"
    const char *cache_class;    // "SimpleSparkPredictionCache" or "BiasSparkPredictionCache"
    bool bias;                  // the dataset has a protected column
};


// The parameter `dataset_segment: DatasetSegment = DatasetSegment.ALL`.
native::arg segment_arg(py::handle segments);

// Fills `_checksum` (through the `checksum` property) with one checksum per
// split and sets `_overall_checksum`: each split's row hash by `hash_df`, or 0
// for every split when `is_algorithmic` is true, written as 16 hex digits of
// its low 64 bits; the overall one is the sum of the three, reduced the same way.
void fill_checksums(py::handle self, py::handle is_algorithmic, py::handle hash_df);

// The dataset's prediction cache class, on the host's PredictionCache[DataFrame, DataFrame].
py::object prediction_cache_class(const ConcreteDataset &dataset);

// compare_feature(other_dataset, afeature)
void add_compare_feature(native::ClassBuilder &cls, const ConcreteDataset &dataset);
// filter(condition, dataset_segment=DatasetSegment.ALL)
void add_filter(native::ClassBuilder &cls, const ConcreteDataset &dataset);
// cache_predictions(predictions, prediction_name, condition), get_predictions_cache()
void add_prediction_caching(native::ClassBuilder &cls, const ConcreteDataset &dataset);

// The four members above in the simple dataset's order: compare_feature,
// filter, cache_predictions, get_predictions_cache.
void add_concrete_members(native::ClassBuilder &cls, const ConcreteDataset &dataset);

}  // namespace spark

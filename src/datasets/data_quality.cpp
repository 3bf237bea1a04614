// Members of BaseSparkDatasetMixin that profile a dataset, make its
// histograms and check its integrity.
#include "datasets/base_spark_dataset.h"

namespace spark {

void add_data_profile_members(native::ClassBuilder &cls) {}

void add_histogram_members(native::ClassBuilder &cls) {}

void add_integrity_check_members(native::ClassBuilder &cls) {}

}  // namespace spark

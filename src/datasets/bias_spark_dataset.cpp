// spark.datasets.bias_spark_dataset: the dataset with a protected attribute.
#include "modules.h"

namespace spark {

void init_bias_spark_dataset(py::module_ &m) {
    native::from_import("spark.utils", {});
    native::from_import("spark.datasets.base_spark_dataset", {});
}

}  // namespace spark

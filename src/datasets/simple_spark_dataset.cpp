// spark.datasets.simple_spark_dataset: the simple dataset.
#include "modules.h"

namespace spark {

void init_simple_spark_dataset(py::module_ &m) {
    native::from_import("spark.utils", {});
    native::from_import("spark.datasets.base_spark_dataset", {});
}

}  // namespace spark

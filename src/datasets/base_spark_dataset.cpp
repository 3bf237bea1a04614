// spark.datasets.base_spark_dataset: the behaviour every Spark dataset shares.
#include "modules.h"

namespace spark {

void init_base_spark_dataset(py::module_ &m) {
    native::from_import("spark.utils", {});
}

}  // namespace spark

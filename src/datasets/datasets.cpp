// spark.datasets: the dataset classes and, through the builders package, the builders.
#include "modules.h"

namespace spark {

void init_datasets(py::module_ &m) {
    native::import_into(m, "spark.datasets.simple_spark_dataset", {"SimpleSparkDataset"});
    native::import_into(m, "spark.datasets.bias_spark_dataset", {"BiasSparkDataset"});
    native::from_import("spark.datasets.builders", {});
}

}  // namespace spark

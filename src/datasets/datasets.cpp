// spark.datasets: the dataset classes and, through the builders package, the builders.
#include "modules.h"

namespace spark {

void init_datasets(py::module_ &m) {
    native::imports(m, {
        {"spark.datasets.simple_spark_dataset", {"SimpleSparkDataset"}},
        {"spark.datasets.bias_spark_dataset", {"BiasSparkDataset"}},
        {"spark.datasets.builders", {"SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"}},
    });
    py::list all;
    for (const char *name : {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace spark

// spark.datasets.builders: the two dataset builders.
#include "modules.h"

namespace spark {

void init_builders(py::module_ &m) {
    native::import_into(m, "spark.datasets.builders.simple_dataset_builder", {"SimpleSparkDatasetBuilder"});
    native::import_into(m, "spark.datasets.builders.bias_dataset_builder", {"BiasSparkDatasetBuilder"});
    py::list all;
    for (const char *name : {"SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace spark

// spark.datasets.builders: the two dataset builders.
#include "modules.h"

namespace spark {

// Re-exports the two builder classes from their own modules and lists them in __all__, which
// settles what a star import brings in.
void init_builders(py::module_ &m) {
    native::imports(m, {
        {"spark.datasets.builders.simple_dataset_builder", {"SimpleSparkDatasetBuilder"}},
        {"spark.datasets.builders.bias_dataset_builder", {"BiasSparkDatasetBuilder"}},
    });
    py::list all;
    all.append("SimpleSparkDatasetBuilder");
    all.append("BiasSparkDatasetBuilder");
    m.attr("__all__") = all;
}

}  // namespace spark

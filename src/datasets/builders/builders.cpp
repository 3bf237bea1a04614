// spark.datasets.builders: the two dataset builders.
#include "modules.h"

namespace spark {

void init_builders(py::module_ &m) {
    native::from_import("spark.datasets.builders.simple_dataset_builder", {});
    native::from_import("spark.datasets.builders.bias_dataset_builder", {});
}

}  // namespace spark

// spark.datasets.builders.bias_dataset_builder: the bias builder.
#include "modules.h"

namespace spark {

void init_bias_dataset_builder(py::module_ &m) {
    native::from_import("spark.datasets.builders.simple_dataset_builder", {});
    native::from_import("spark.datasets", {});
}

}  // namespace spark

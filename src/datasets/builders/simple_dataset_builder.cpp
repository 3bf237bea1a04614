// spark.datasets.builders.simple_dataset_builder: the simple builder, its factories and DatasetError.
#include "modules.h"

namespace spark {

void init_simple_dataset_builder(py::module_ &m) {
    native::from_import("spark.datasets", {});
    native::from_import("spark.utils", {});
}

}  // namespace spark

// spark.utils: row hash, column-type guess, numeric histograms and the prediction calculation.
#include "modules.h"

namespace spark {

void init_utils(py::module_ &m) {
    native::from_import("spark.model", {});
}

}  // namespace spark

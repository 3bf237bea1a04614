// spark.calculation_handlers: the distribution histogram handler and the two-sample Kolmogorov-Smirnov test.
#include "modules.h"

namespace spark {

void init_calculation_handlers(py::module_ &m) {
    native::from_import("spark.utils", {});
}

}  // namespace spark

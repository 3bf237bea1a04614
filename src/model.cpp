// spark.model: the precalculated-prediction model.
#include "modules.h"

namespace spark {

void init_model(py::module_ &m) {

}

}  // namespace spark

#include "frames.h"

namespace spark {

py::str quoted(py::handle name) {
    py::str text = py::str(name);
    return py::str("`") + py::str(text.attr("replace")("`", "``")) + py::str("`");
}

py::object column(py::handle name) { return native::import("pyspark.sql.functions", "col")(quoted(name)); }

}  // namespace spark

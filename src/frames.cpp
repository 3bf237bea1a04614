#include "frames.h"

namespace spark {

py::str quoted(py::handle name) {
    py::str text = py::str(name);
    return py::str("`") + py::str(text.attr("replace")("`", "``")) + py::str("`");
}

py::object column(py::handle name) { return native::import("pyspark.sql.functions", "col")(quoted(name)); }

py::object session_of(std::initializer_list<py::handle> frames, py::handle session_class) {
    for (py::handle frame : frames)
        if (!frame.is_none()) return frame.attr("sparkSession");
    return session_class.attr("getActiveSession")();
}

py::list constant_counts(py::handle rows, py::handle bins) {
    py::list counts = py::list(py::list(py::make_tuple(0)) * bins);
    if (counts.size() > 0) counts[0] = rows;
    return counts;
}

}  // namespace spark

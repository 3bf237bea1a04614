#include "frames.h"

namespace spark {

py::str quoted(py::handle name) {
    py::str text = py::str(name);
    return py::str("`") + py::str(text.attr("replace")("`", "``")) + py::str("`");
}

py::object column(py::handle name) { return native::import("pyspark.sql.functions", "col")(quoted(name)); }

namespace {

// The type of `value` as a reader finds it: "None", "int", "pandas.core.frame.DataFrame".
std::string type_text(py::handle value) {
    if (value.is_none()) return "None";
    py::handle type = py::type::handle_of(value);
    std::string module = native::str(type.attr("__module__"));
    std::string name = native::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

}  // namespace

void require_frame(py::handle value, const char *parameter, const std::string &function, Missing missing) {
    if (missing == Missing::allowed && value.is_none()) return;
    if (py::isinstance(value, native::import("pyspark.sql.dataframe", "DataFrame"))) return;
    std::string wanted = missing == Missing::allowed ? "a pyspark.sql.DataFrame or None" : "a pyspark.sql.DataFrame";
    native::raise(PyExc_TypeError, function + ": " + parameter + " must be " + wanted + ", not " + type_text(value));
}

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

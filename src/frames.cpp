#include "frames.h"

namespace spark {

py::str quoted(py::handle name) {
    py::str text = py::str(name);
    return py::str("`") + py::str(text.attr("replace")("`", "``")) + py::str("`");
}

py::object column(py::handle name) { return native::import("pyspark.sql.functions", "col")(quoted(name)); }

py::list schema_fields(py::handle frame) {
    py::object schema = frame.attr("schema");
    return py::list(schema.attr("fields"));
}

py::object arrow_table(py::handle frame) {
    if (py::hasattr(frame, "toArrow")) return frame.attr("toArrow")();
    py::object schema = native::import("pyspark.sql.pandas.types", "to_arrow_schema")(frame.attr("schema"));
    py::list batches(frame.attr("_collect_as_arrow")());
    if (batches.empty()) return schema.attr("empty_table")();
    return native::import("pyarrow", "Table").attr("from_batches")(batches).attr("cast")(schema);
}

bool is_connect(py::handle frame) {
    // Connect frames exist only once PySpark's Connect frame module is loaded;
    // looking it up in sys.modules keeps its client libraries unimported.
    py::object loaded = native::import("sys", "modules").attr("get")("pyspark.sql.connect.dataframe");
    return !loaded.is_none() && py::isinstance(frame, loaded.attr("DataFrame"));
}

void require_classic(py::handle frame, const std::string &member, const char *needs) {
    if (is_connect(frame))
        native::raise(PyExc_TypeError, member + " needs a classic Spark session (" + needs +
                                           "); the frame given belongs to a Spark Connect session");
}

}  // namespace spark

// spark.model: the precalculated-prediction model, predictions already held
// in a Spark frame wrapped as a host model.
#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.model");

using native::arg;
using native::Call;

py::object init(const Call &c) {
    py::object self = c.self();
    require_frame(c["features"], "features", native::str(py::type::of(self).attr("__name__")));
    self.attr("features") = c["features"].attr("persist")();
    self.attr("prediction_label") = c["prediction_label"];
    self.attr("model_fitted") = self;
    py::object model_label = c["model_label"];
    if (model_label.is_none()) {
        py::object name = py::type::of(self).attr("NAME");

        model_label = name + py::str("_") + py::str(M["uuid"].attr("uuid1")());
    }
    self.attr("model_label") = model_label;
    return py::none();
}

py::object predict(const Call &c) {
    py::object self = c.self();
    py::object x = c["x"];
    if (!py::isinstance(x, M["SparkDataFrame"])) {
        py::object name = self.attr("NAME");
        py::object message = name + py::str(" can only predict on a spark dataframe");
        native::raise(PyExc_ValueError, native::str(message));
    }
    py::object features = self.attr("features");
    py::object feature_cols = features.attr("columns");
    py::object x_columns = x.attr("columns");
    py::object join_cols = native::builtin("list")(native::builtin("set")(feature_cols).attr("intersection")(x_columns));
    py::object stored = features.attr("dropDuplicates")(py::arg("subset") = feature_cols);
    py::object df_with_predictions = x.attr("join")(stored, py::arg("on") = join_cols, py::arg("how") = "left");

    py::list selected;
    for (py::handle name : x_columns) selected.append(column(name));
    selected.append(column(self.attr("prediction_label")));
    return df_with_predictions.attr("select")(selected);
}

}  // namespace

void init_model(py::module_ &m) {
    M.attach(m);
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    m.attr("BaseModel") = py::module_::import("tovaq.model").attr("BaseModel");
    m.attr("SparkDataFrame") = py::module_::import("pyspark.sql").attr("DataFrame");

    py::object frame = M["SparkDataFrame"];
    py::object optional_str = M["Optional"][native::builtin("str")];
    native::ClassBuilder model("spark.model", "SparkPrecalculatedModel", py::make_tuple(M["BaseModel"]));
    model.attr("NAME", py::str("SparkPrecalculated"))
        .method({"__init__",
                 {arg("self"), arg("features").ann(frame), arg("prediction_label").ann(native::builtin("str")),
                  arg("model_label").ann(optional_str) = nullptr},
                 nullptr,
                 py::none()},
                init)
        .method({"fit", {arg("self"), arg("x"), arg("y")}}, [](const Call &) { return py::none(); })
        .method({"predict", {arg("self"), arg("x").ann(frame)}}, predict);
    m.attr("SparkPrecalculatedModel") = model.build();
}

}  // namespace spark

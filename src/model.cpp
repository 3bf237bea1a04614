// spark.model: the precalculated-prediction model, predictions already held
// in a Spark frame wrapped as a host model.
#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

// Serves predictions from a stored Spark frame instead of computing them. init keeps the persisted
// frame on the Python object, and predict joins incoming rows to it on the columns both frames
// share, then returns those rows with the prediction column added. init_model imports the base
// class and annotations first, because the class is built from them.
native::Namespace M("spark.model");

using native::arg;

void init(py::object self, py::object features, py::object prediction_label, py::object model_label) {
    require_frame(features, "features", native::str(py::type::of(self).attr("__name__")));
    // Each predict call reads this frame again, so it is persisted to let Spark reuse it once
    // computed.
    self.attr("features") = features.attr("persist")();
    self.attr("prediction_label") = prediction_label;
    self.attr("model_fitted") = self;
    // Without a label, one is made from the class's NAME, an underscore and a fresh uuid1, so two
    // unlabelled models get different labels.
    if (model_label.is_none()) {
        py::object name = py::type::of(self).attr("NAME");
        model_label = name + py::str("_") + py::str(M["uuid"].attr("uuid1")());
    }
    self.attr("model_label") = model_label;
}

py::object predict(py::object self, Frame x) {
    if (!py::isinstance(x, M["SparkDataFrame"])) {
        py::object name = self.attr("NAME");
        native::value_error(native::str(name + py::str(" can only predict on a spark dataframe")));
    }
    py::object features = self.attr("features");
    py::object feature_cols = features.attr("columns");
    py::object x_columns = x.attr("columns");
    // The set intersection drops columns that only one side has; the order of the join columns is
    // unspecified and does not affect the match.
    py::object join_cols = native::builtin("list")(native::builtin("set")(feature_cols).attr("intersection")(x_columns));
    // The subset is every stored column, so only exact duplicates go. Left in, each copy would
    // match the same row of x and repeat it in the output.
    py::object stored = features.attr("dropDuplicates")(py::arg("subset") = feature_cols);
    // A left join keeps rows of x that have no stored match; their prediction is null.
    py::object df_with_predictions = x.attr("join")(stored, py::arg("on") = join_cols, py::arg("how") = "left");

    // Selecting x's own columns and then the prediction leaves out the other stored columns that
    // the join brought in.
    py::list selected = columns(x_columns);
    selected.append(column(self.attr("prediction_label")));
    return df_with_predictions.attr("select")(selected);
}

}  // namespace

void init_model(py::module_ &m) {
    M.attach(m);
    native::imports(m, {
        {"uuid"},
        {"typing", {"Optional"}},
        {"tovaq.model", {"BaseModel"}},
        {"pyspark.sql", {{"DataFrame", "SparkDataFrame"}}},
    });

    py::object str = native::builtin("str"), frame = m.attr("SparkDataFrame");
    native::ClassBuilder model("spark.model", "SparkPrecalculatedModel", py::make_tuple(m.attr("BaseModel")));
    model.attr("NAME", py::str("SparkPrecalculated"))
        .method({"__init__",
                 {arg("self"), arg("features").ann(frame), arg("prediction_label").ann(str),
                  arg("model_label").ann(m.attr("Optional")[str]) = nullptr},
                 nullptr,
                 py::none()},
                init)
        .method({"fit", {arg("self"), arg("x"), arg("y")}}, [](py::object, py::object, py::object) {})
        .method({"predict", {arg("self"), arg("x").ann(frame)}}, predict);
    // Built only after the attribute and methods are added, since build copies the member list
    // into the class namespace.
    m.attr("SparkPrecalculatedModel") = model.build();
}

}  // namespace spark

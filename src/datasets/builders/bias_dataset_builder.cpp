// spark.datasets.builders.bias_dataset_builder: the bias builder.
#include "datasets/builders/common.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.datasets.builders.bias_dataset_builder");

using native::arg;
using native::Call;

const char *const module_name = "spark.datasets.builders.bias_dataset_builder";

// The class once built, for the inherited reset; held for the interpreter's lifetime.
PyObject *bias_builder_class = nullptr;

// The simple builder's factory of that name as `cls` inherits it.
py::object inherited(py::handle cls, const char *factory) {
    return native::builtin("super")(M["BiasSparkDatasetBuilder"], cls).attr(factory);
}

void refuse_missing_protected(py::handle protected_feature) {
    if (protected_feature.is_none())
        builders::dataset_error(M, "No protected feature specified. You might want to use a SimpleDataset.");
}

// The caller's categorical list, copied, without the protected column unless it is retained.
py::object categorical_without_protected(const Call &c) {
    py::object cat_features = c["cat_features"];
    if (cat_features.is_none()) return cat_features;
    py::object copy = cat_features.attr("copy")();
    if (!native::truthy(c["retain_protected_feature"])) builders::remove_first(copy, c["protected_feature"]);
    return copy;
}

// The steps after the simple factory: the prediction name, then the protected settings.
py::object with_bias_settings(py::object builder, const Call &c) {
    if (!c["predicted_feature"].is_none()) builder = builder.attr("add_prediction_name")(c["predicted_feature"]);
    if (!py::isinstance(builder, M["BiasSparkDatasetBuilder"])) native::raise(PyExc_Exception, "Problem with the builder");
    builder = builder.attr("add_protected_name")(c["protected_feature"]);
    return builder.attr("set_retain_protected_feature")(c["retain_protected_feature"]);
}

// ------------------------------------------------------------ builder

py::object reset(const Call &c) {
    py::object self = c.self();
    native::builtin("super")(py::handle(bias_builder_class), self).attr("reset")();
    self.attr("protected_name") = py::none();
    self.attr("retain_protected_feature") = py::bool_(false);
    return self;
}

py::object build(const Call &c) {
    py::object self = c.self();
    builders::split_and_check_frames(M, self);
    return M["BiasSparkDataset"](**native::kw({{"training_data", self.attr("training_data")},
                                                {"validation_data", self.attr("validation_data")},
                                                {"testing_data", self.attr("test_data")},
                                                {"feature_names", self.attr("feature_names")},
                                                {"categorical_features", self.attr("categorical_features")},
                                                {"continuous_features", self.attr("continuous_features")},
                                                {"id_features", self.attr("id_features")},
                                                {"date_features", self.attr("date_features")},
                                                {"target_name", self.attr("target_name")},
                                                {"prediction_name", self.attr("prediction_name")},
                                                {"target_categorical", self.attr("target_categorical")},
                                                {"protected_name", self.attr("protected_name")},
                                                {"retain_protected_feature", self.attr("retain_protected_feature")},
                                                {"name", self.attr("name")}}));
}

// -------------------------------------------------------------- factories

py::object from_spark_dataframe(const Call &c) {
    py::object cls = c.self(), frame = c["spark_df"], target = c["target_feature"];
    py::object columns = frame.attr("columns");
    if (native::truthy(target)) {
        if (!native::contains(columns, target))
            builders::dataset_error(M, "Target feature " + native::str(target) + " not present in dataframe.");
    } else {
        target = py::list(columns)[py::int_(-1)];
    }
    py::object protected_feature = c["protected_feature"];
    refuse_missing_protected(protected_feature);
    if (!native::contains(frame.attr("columns"), protected_feature))
        builders::dataset_error(M, "Protected feature " + native::str(protected_feature) + " not present in dataframe.");

    py::object builder = inherited(cls, "from_spark_dataframe")(**native::kw({{"spark_df", frame},
                                                                              {"splits", c["splits"]},
                                                                              {"target_feature", target},
                                                                              {"cat_features", categorical_without_protected(c)},
                                                                              {"cont_features", c["cont_features"]},
                                                                              {"id_features", c["id_features"]},
                                                                              {"date_features", c["date_features"]},
                                                                              {"dataset_name", c["dataset_name"]},
                                                                              {"convert_date_cols", c["convert_date_cols"]},
                                                                              {"datetime_format", c["datetime_format"]},
                                                                              {"random_seed", c["random_seed"]}}));
    return with_bias_settings(builder, c);
}

py::object from_split_spark_dataframes(const Call &c) {
    py::object cls = c.self(), protected_feature = c["protected_feature"];
    refuse_missing_protected(protected_feature);
    for (const char *frame : {"training", "validation", "testing"}) {
        py::object given = c[frame];
        if (!given.is_none() && !native::contains(given.attr("columns"), protected_feature))
            builders::dataset_error(M, "Protected feature " + native::str(protected_feature) + " not present in " + frame +
                                           " dataframe.");
    }

    py::object builder = inherited(cls, "from_split_spark_dataframes")(
        **native::kw({{"training", c["training"]},
                      {"validation", c["validation"]},
                      {"testing", c["testing"]},
                      {"target_feature", c["target_feature"]},
                      {"cat_features", categorical_without_protected(c)},
                      {"cont_features", c["cont_features"]},
                      {"id_features", c["id_features"]},
                      {"date_features", c["date_features"]},
                      {"dataset_name", c["dataset_name"]},
                      {"convert_date_cols", c["convert_date_cols"]},
                      {"datetime_format", c["datetime_format"]}}));
    return with_bias_settings(builder, c);
}

// ------------------------------------------------------ configured factories

py::object protected_of(py::handle bias_params) {
    return bias_params.is_none() ? py::object(py::none()) : py::object(bias_params.attr("protected"));
}

py::object retained(py::handle remove_protected_from_features) {
    return py::bool_(!native::truthy(remove_protected_from_features));
}

py::object dataset(const Call &c) {
    builders::refuse_prediction_as_label(M, c["prediction"], c["label"]);
    py::object protected_feature = protected_of(c["bias_params"]);
    py::object retain = retained(c["remove_protected_from_features"]);
    py::object builder = M["BiasSparkDatasetBuilder"].attr("from_spark_dataframe")(
        **native::kw({{"spark_df", c["features"]},
                      {"splits", c["train_valid_test_splits"]},
                      {"target_feature", c["label"]},
                      {"predicted_feature", c["prediction"]},
                      {"cat_features", c["cat_col"]},
                      {"cont_features", c["cont_col"]},
                      {"id_features", c["id_col"]},
                      {"date_features", c["date_col"]},
                      {"random_seed", c["random_seed"]},
                      {"protected_feature", protected_feature},
                      {"retain_protected_feature", retain},
                      {"convert_date_cols", c["convert_date_cols"]},
                      {"datetime_format", c["datetime_format"]},
                      {"dataset_name", c["name"]}}));
    return builders::build_and_announce(M, builder, c["prediction"], c["register_creation"]);
}

py::object datasets(const Call &c) {
    builders::refuse_prediction_as_label(M, c["prediction"], c["label"]);
    py::object protected_feature = protected_of(c["bias_params"]);
    py::object retain = retained(c["remove_protected_from_features"]);
    py::object builder = M["BiasSparkDatasetBuilder"].attr("from_split_spark_dataframes")(
        **native::kw({{"training", c["training_features"]},
                      {"validation", c["validation_features"]},
                      {"testing", c["testing_features"]},
                      {"target_feature", c["label"]},
                      {"predicted_feature", c["prediction"]},
                      {"cat_features", c["cat_col"]},
                      {"cont_features", c["cont_col"]},
                      {"id_features", c["id_col"]},
                      {"date_features", c["date_col"]},
                      {"protected_feature", protected_feature},
                      {"retain_protected_feature", retain},
                      {"convert_date_cols", c["convert_date_cols"]},
                      {"datetime_format", c["datetime_format"]},
                      {"dataset_name", c["name"]}}));
    return builders::build_and_announce(M, builder, c["prediction"], c["register_creation"]);
}

py::object bias_params(const Call &c) {
    py::object given = c["bias_params"];
    if (!given.is_none()) return given;
    return M["BiasParams"](**native::kw({{"protected", c["protected"]},
                                         {"privileged", c["privileged"]},
                                         {"unprivileged", c["unprivileged"]},
                                         {"positive_outcome_label", c["positive_outcome_label"]},
                                         {"negative_outcome_label", c["negative_outcome_label"]}}));
}

// ------------------------------------------------------------------ class

py::object builder_class() {
    py::object Optional = M["Optional"], List = M["List"], Tuple = M["Tuple"], frame = M["SparkDataFrame"];
    py::object str = native::builtin("str"), integer = native::builtin("int"), boolean = native::builtin("bool");
    py::object self_type = py::str("BiasSparkDatasetBuilder");
    py::object optional_frame = Optional[frame], optional_text = Optional[str], optional_names = Optional[List[str]];
    py::object fractions = Tuple[py::make_tuple(native::builtin("float"), native::builtin("float"), native::builtin("float"))];
    py::object section_decorator = M["use_config_section_for_missing_args"];

    native::ClassBuilder cls(module_name, "BiasSparkDatasetBuilder", py::make_tuple(M["SimpleSparkDatasetBuilder"]));
    cls.method({"reset", {arg("self")},
                "Reset the builder.\n\nReturns\n-------\nBiasSparkDatasetBuilder\n    this instance of the builder with "
                "data reset\n"},
               reset);
    cls.method({"build", {arg("self")}, "Build and return a bias dataset from the data and parameters passed to the builder."},
               build);
    cls.method({"add_protected_name", {arg("self"), arg("protected_name").ann(str)},
                "Adds the specified name for the dataset protected feature.\n\nReturns\n-------\nBiasSparkDatasetBuilder\n"
                "    this instance of the builder with the protected feature name set to the specified value\n",
                self_type},
               [](const Call &c) {
                   py::object self = c.self();
                   self.attr("protected_name") = c["protected_name"];
                   return self;
               });
    cls.method({"set_retain_protected_feature", {arg("self"), arg("retain_protected_feature").ann(boolean)}, nullptr,
                self_type},
               [](const Call &c) {
                   py::object self = c.self();
                   self.attr("retain_protected_feature") = c["retain_protected_feature"];
                   return self;
               });

    cls.classmethod({"from_spark_dataframe",
                     {arg("cls"), arg("spark_df").ann(frame), arg("splits").ann(fractions) = std::make_tuple(0.6, 0.2, 0.2),
                      arg("target_feature").ann(optional_text) = nullptr, arg("predicted_feature").ann(optional_text) = nullptr,
                      arg("cat_features").ann(optional_names) = nullptr, arg("cont_features").ann(optional_names) = nullptr,
                      arg("id_features").ann(optional_names) = nullptr, arg("date_features").ann(optional_names) = nullptr,
                      arg("dataset_name").ann(optional_text) = nullptr, arg("convert_date_cols") = false,
                      arg("datetime_format").ann(str) = "", arg("random_seed").ann(integer) = 2,
                      arg("protected_feature").ann(optional_text) = nullptr,
                      arg("retain_protected_feature").ann(boolean) = false},
                     nullptr, self_type},
                    from_spark_dataframe);
    cls.classmethod({"from_split_spark_dataframes",
                     {arg("cls"), arg("training").ann(optional_frame) = nullptr, arg("validation").ann(optional_frame) = nullptr,
                      arg("testing").ann(optional_frame) = nullptr, arg("target_feature").ann(optional_text) = nullptr,
                      arg("predicted_feature").ann(optional_text) = nullptr, arg("cat_features").ann(optional_names) = nullptr,
                      arg("cont_features").ann(optional_names) = nullptr, arg("id_features").ann(optional_names) = nullptr,
                      arg("date_features").ann(optional_names) = nullptr, arg("convert_date_cols") = false,
                      arg("datetime_format").ann(str) = "", arg("dataset_name").ann(optional_text) = nullptr,
                      arg("protected_feature").ann(optional_text) = nullptr,
                      arg("retain_protected_feature").ann(boolean) = false},
                     nullptr, self_type},
                    from_split_spark_dataframes);

    py::object optional_params = Optional[M["BiasParams"]];
    cls.classmethod({"dataset",
                     {arg("cls"), arg("features").ann(frame), arg("label").ann(optional_text) = nullptr,
                      arg("prediction").ann(optional_text) = nullptr, arg("cat_col").ann(optional_names) = nullptr,
                      arg("cont_col").ann(optional_names) = nullptr,
                      arg("train_valid_test_splits") = std::make_tuple(0.8, 0.2, 0.0),
                      arg("id_col").ann(optional_names) = nullptr, arg("date_col").ann(optional_names) = nullptr,
                      arg("bias_params").ann(optional_params) = nullptr, arg("convert_date_cols").ann(boolean) = false,
                      arg("datetime_format").ann(str) = "", arg("remove_protected_from_features").ann(boolean) = true,
                      arg("random_seed") = 2, arg("name") = nullptr, arg("register_creation").ann(boolean) = true},
                     nullptr, M["BiasSparkDataset"]},
                    dataset, M["use_config_for_missing_args"]);
    cls.classmethod({"datasets",
                     {arg("cls"), arg("training_features").ann(optional_frame) = nullptr,
                      arg("validation_features").ann(optional_frame) = nullptr,
                      arg("testing_features").ann(optional_frame) = nullptr, arg("label").ann(optional_text) = nullptr,
                      arg("prediction").ann(optional_text) = nullptr, arg("cat_col").ann(optional_names) = nullptr,
                      arg("cont_col").ann(optional_names) = nullptr, arg("bias_params").ann(optional_params) = nullptr,
                      arg("remove_protected_from_features").ann(boolean) = true,
                      arg("id_col").ann(optional_names) = nullptr, arg("date_col").ann(optional_names) = nullptr,
                      arg("convert_date_cols") = false, arg("datetime_format").ann(str) = "",
                      arg("name").ann(optional_text) = nullptr, arg("register_creation").ann(boolean) = true},
                     nullptr, M["BiasSparkDataset"]},
                    datasets, section_decorator(py::arg("section_name") = "dataset"));
    cls.classmethod({"bias_params",
                     {arg("cls"), arg("bias_params").ann(optional_params) = nullptr, arg("protected") = nullptr,
                      arg("privileged") = nullptr, arg("unprivileged") = nullptr, arg("positive_outcome_label") = nullptr,
                      arg("negative_outcome_label") = nullptr}},
                    bias_params, section_decorator(py::arg("section_name") = "dataset"));
    return cls.build();
}

}  // namespace

void init_bias_dataset_builder(py::module_ &m) {
    M.attach(m);
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("BiasParams") = py::module_::import("tovaq.biasparams").attr("BiasParams");
    py::module_ events = py::module_::import("tovaq.db.events");
    m.attr("Events") = events.attr("Events");
    m.attr("handle_event") = events.attr("handle_event");
    py::module_ config = py::module_::import("tovaq.config");
    m.attr("use_config_for_missing_args") = config.attr("use_config_for_missing_args");
    m.attr("use_config_section_for_missing_args") = config.attr("use_config_section_for_missing_args");
    m.attr("SparkDataFrame") = py::module_::import("pyspark.sql").attr("DataFrame");
    native::import_into(m, "spark.datasets", {"BiasSparkDataset"});
    native::import_into(m, "spark.datasets.builders.simple_dataset_builder", {"DatasetError", "SimpleSparkDatasetBuilder"});
    py::object built = builder_class();
    bias_builder_class = built.inc_ref().ptr();
    m.attr("BiasSparkDatasetBuilder") = built;
}

}  // namespace spark

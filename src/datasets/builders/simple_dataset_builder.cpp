// spark.datasets.builders.simple_dataset_builder: the simple builder, its factories and DatasetError.
#include "datasets/builders/common.h"
#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.datasets.builders.simple_dataset_builder");

using builders::remove_first;
using builders::store;
using native::arg;
using native::Call;

// One class for the life of the process, so that a reload of the package
// raises and catches the same DatasetError.
py::object dataset_error_class() {
    static PyObject *type = nullptr;
    if (!type) {
        std::string name = std::string(M.module()) + ".DatasetError";
        type = PyErr_NewExceptionWithDoc(name.c_str(), "Base class for dataset errors", nullptr, nullptr);
        if (!type) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(type);
}

py::object set_of(py::handle values) { return native::builtin("set")(values); }
py::object list_of(py::handle values) { return native::builtin("list")(values); }

// ------------------------------------------------------------------ state

py::object reset(const Call &c) {
    py::object self = c.self();
    self.attr("feature_data") = py::none();
    self.attr("name") = py::str("");
    self.attr("training_data") = py::none();
    self.attr("validation_data") = py::none();
    self.attr("test_data") = py::none();
    self.attr("feature_names") = py::list();
    self.attr("categorical_features") = py::list();
    self.attr("continuous_features") = py::list();
    self.attr("date_features") = py::list();
    self.attr("id_features") = py::list();
    self.attr("target_name") = py::str("");
    self.attr("prediction_name") = py::none();
    self.attr("target_categorical") = py::bool_(true);
    self.attr("splits") = py::tuple();
    return self;
}

native::Impl set_target_kind(bool categorical) {
    return [categorical](const Call &c) {
        py::object self = c.self();
        self.attr("target_categorical") = py::bool_(categorical);
        return self;
    };
}

py::object add_train_test_valid_splits(const Call &c) {
    py::object self = c.self(), fractions = c["train_valid_test_splits"];
    py::object split_sum = native::builtin("sum")(fractions);
    py::object splits = fractions;
    if (native::not_equals(split_sum, py::float_(1.0))) {
        py::list normalised;
        for (py::handle fraction : fractions) normalised.append(fraction / split_sum);
        splits = py::tuple(normalised);
    }
    self.attr("splits") = splits;
    self.attr("random_seed") = c["random_seed"];
    return self;
}

// ------------------------------------------------------------ feature kinds

// One of the four feature-kind methods: the list it refills (also the name of
// its parameter), whether it keeps only the distinct names, the other three
// lists in the order the host's mutual exclusion takes them, and the list it
// rebuilds as the complement.
struct FeatureKind {
    const char *list;
    bool distinct;
    const char *others[3];
    const char *complement;  // nullptr: none
};

// In the order in which the class defines their methods.
const FeatureKind feature_kinds[] = {
    {"continuous_features", true, {"categorical_features", "id_features", "date_features"}, "categorical_features"},
    {"categorical_features", false, {"continuous_features", "id_features", "date_features"}, "continuous_features"},
    {"id_features", false, {"continuous_features", "categorical_features", "date_features"}, nullptr},
    {"date_features", false, {"continuous_features", "categorical_features", "id_features"}, nullptr}};

native::Impl set_feature_kind(const FeatureKind &kind) {
    return [&kind](const Call &c) {
        py::object self = c.self(), names = c[kind.list];
        py::object known = set_of(self.attr("feature_names")), given = set_of(names);
        py::object unknown = given - known;
        if (native::truthy(unknown)) builders::dataset_error(M, "The features " + native::str(unknown) + " are not in the set");

        py::object replaced = self.attr(kind.list);
        replaced.attr("clear")();
        replaced.attr("extend")(kind.distinct ? list_of(given) : names);
        py::list others;
        for (const char *other : kind.others) others.append(self.attr(other));
        M["ensure_mutual_exclusion"](replaced, others);

        if (kind.complement) {
            py::object rest = set_of(self.attr("feature_names")) - set_of(replaced) - set_of(self.attr("id_features")) -
                              set_of(self.attr("date_features"));
            py::object complement = self.attr(kind.complement);
            complement.attr("clear")();
            complement.attr("extend")(list_of(rest));
        }
        return self;
    };
}

// ------------------------------------------------------------------ build

py::object build(const Call &c) { return builders::build_dataset(M, c.self(), "SimpleSparkDataset"); }

// -------------------------------------------------------------- factories

py::object guessed_categorical(py::handle frame) { return py::object(M["spark_guess_cont_cat_col"](frame))[py::int_(0)]; }

// The categorical list handed to the builder and the target's own one (empty
// when the target is continuous), from the caller's lists or the column-type
// guess on `frame`. `prediction`, when not None, is taken out of a derived list.
struct CategoricalLists {
    py::object features;
    py::object target;
};

CategoricalLists categorical_lists(const Call &c, py::handle frame, py::handle target, py::handle prediction) {
    CategoricalLists lists;
    py::object cat_features = c["cat_features"], cont_features = c["cont_features"];
    if (!cat_features.is_none()) {
        lists.features = cat_features.attr("copy")();
        if (native::contains(lists.features, target)) {
            remove_first(lists.features, target);
            py::list only_target;
            only_target.append(target);
            lists.target = only_target;
        }
    }
    if (!lists.target) lists.target = guessed_categorical(frame.attr("select")(column(target)));
    if (cat_features.is_none()) {
        if (cont_features.is_none())
            lists.features = list_of(guessed_categorical(frame));
        else
            lists.features = list_of(set_of(frame.attr("columns")) - set_of(cont_features));
        remove_first(lists.features, target);
        if (!prediction.is_none()) remove_first(lists.features, prediction);
    }
    for (const char *excluded : {"id_features", "date_features"}) {
        py::object names = c[excluded];
        if (!names.is_none()) lists.features = native::builtin("sorted")(set_of(lists.features) - set_of(names));
    }
    return lists;
}

py::list without_target(py::handle frame, py::handle target) {
    py::list names = list_of(frame.attr("columns"));
    names.attr("remove")(target);
    return names;
}

py::object or_new_list(py::object names) { return names.is_none() ? py::list() : names; }

bool converts_dates(const Call &c) { return !c["date_features"].is_none() && native::truthy(c["convert_date_cols"]); }

py::object converted(py::handle cls, py::handle frame, const Call &c) {
    return cls.attr("convert_date_columns")(frame, **native::kw({{"date_features", c["date_features"]},
                                                                  {"convert_date_cols", c["convert_date_cols"]},
                                                                  {"datetime_format", c["datetime_format"]}}));
}

// Last setters of both factories: the target's kind and the name.
py::object finish(py::object builder, const CategoricalLists &lists, py::handle dataset_name) {
    if (py::len(lists.target) == 0) builder = builder.attr("set_continuous_target")();
    if (!dataset_name.is_none()) builder = builder.attr("add_name")(dataset_name);
    return builder;
}

py::object from_spark_dataframe(const Call &c) {
    py::object cls = c.self(), frame = c["spark_df"];
    py::object target = builders::one_frame_target(M, c["target_feature"], frame);
    CategoricalLists lists = categorical_lists(c, frame, target, py::none());
    py::list feature_names = without_target(frame, target);
    if (converts_dates(c)) frame = converted(cls, frame, c);

    py::object builder = cls();
    builder = builder.attr("add_feature_names")(feature_names);
    builder = builder.attr("add_target_name")(target);
    builder = builder.attr("add_feature_data")(frame);
    builder = builder.attr("add_train_test_valid_splits")(c["splits"], c["random_seed"]);
    builder = builder.attr("add_id_features")(or_new_list(c["id_features"]));
    builder = builder.attr("add_date_features")(or_new_list(c["date_features"]));
    builder = builder.attr("add_categorical_features")(lists.features);
    if (!c["prediction_feature"].is_none()) builder = builder.attr("add_prediction_name")(c["prediction_feature"]);
    return finish(builder, lists, c["dataset_name"]);
}

bool repeats_a_name(py::handle frame) {
    py::object columns = frame.attr("columns");
    return py::len(set_of(columns)) != py::len(columns);
}

py::object from_split_spark_dataframes(const Call &c) {
    py::object cls = c.self();
    py::object frames[3] = {c["training"], c["validation"], c["testing"]};
    py::object &training = frames[0], &validation = frames[1], &testing = frames[2];

    // The training frame's distinct columns, against whose number the other
    // frames' columns are counted; without a training frame there is none.
    py::object feature_columns =
        training.is_none() ? py::list() : list_of(M["OrderedDict"].attr("fromkeys")(training.attr("columns")));
    const char *const repeated[] = {"Duplicate columns in training dataframe.",
                                    "Duplicate columns in validation dataframe.",
                                    "Duplicate columns in testing dataframe."};
    const char *const miscounted[] = {nullptr, "Validation dataframe contains columns not in training dataframe",
                                      "Testing dataframe contains columns not in training dataframe"};
    for (size_t i = 0; i < 3; ++i) {
        py::handle frame = frames[i];
        if (frame.is_none()) continue;
        if (repeats_a_name(frame)) builders::dataset_error(M, repeated[i]);
        if (miscounted[i] && py::len(feature_columns) > 0 && py::len(frame.attr("columns")) != py::len(feature_columns))
            builders::dataset_error(M, miscounted[i]);
    }

    py::object data_schema = py::none();
    for (py::handle frame : frames) {
        if (!frame.is_none()) {
            data_schema = frame.attr("schema");
            break;
        }
    }
    // Without any frame there is no schema to make the missing ones from. The
    // missing ones are made in the session of the frames given, which serves
    // a thread where no session is active as well.
    if (data_schema.is_none()) builders::dataset_error(M, "No training, test or validation data provided.");
    py::object spark = session_of({training, validation, testing}, M["SparkSession"]);
    for (py::object &frame : frames) {
        if (!frame.is_none()) continue;
        if (spark.is_none()) native::value_error("Unable to create spark session.");
        frame = spark.attr("createDataFrame")(py::list(), py::arg("schema") = data_schema);
    }
    py::object spark_df = training.attr("union")(validation).attr("union")(testing);

    py::object target = c["target_feature"];
    if (target.is_none())
        target = builders::last_column(training);
    else
        builders::refuse_missing_target(M, target, training);
    py::object prediction = c["prediction_feature"];
    CategoricalLists lists = categorical_lists(c, spark_df, target, prediction);
    py::list feature_names = without_target(spark_df, target);
    if (converts_dates(c))
        for (py::object *frame : {&training, &testing, &validation}) *frame = converted(cls, *frame, c);

    py::object builder = cls();
    builder = builder.attr("add_feature_names")(feature_names);
    builder = builder.attr("add_target_name")(target);
    builder = builder.attr("add_prediction_name")(prediction);
    builder = builder.attr("add_feature_training_data")(training);
    builder = builder.attr("add_feature_validation_data")(validation);
    builder = builder.attr("add_feature_test_data")(testing);
    builder = builder.attr("add_id_features")(or_new_list(c["id_features"]));
    builder = builder.attr("add_date_features")(or_new_list(c["date_features"]));
    builder = builder.attr("add_categorical_features")(lists.features);
    return finish(builder, lists, c["dataset_name"]);
}

py::object convert_date_columns(const Call &c) {
    py::object result = c["df"], date_features = c["date_features"], datetime_format = c["datetime_format"];
    bool convert = native::truthy(c["convert_date_cols"]);
    for (py::handle name : c["df"].attr("columns")) {
        if (date_features.is_none() || !native::contains(date_features, name) || !convert) continue;
        py::object timestamps = native::equals(datetime_format, py::str(""))
                                    ? M["spark_to_timestamp"](column(name))
                                    : M["spark_to_timestamp"](column(name), datetime_format);
        result = result.attr("withColumn")(name, timestamps);
    }
    return result;
}

// ------------------------------------------------------ configured factories

py::object dataset(const Call &c) {
    builders::refuse_prediction_as_label(M, c["prediction"], c["label"]);
    if (!c["target"].is_none()) native::value_error("For a spark dataset the target should be in the same dataframe as the features");
    return builders::make_and_announce(M, c, "SimpleSparkDatasetBuilder", "from_spark_dataframe",
                                       {"spark_df", "target_feature", "prediction_feature", "cat_features",
                                        "cont_features", "id_features", "date_features", "splits", "random_seed",
                                        "convert_date_cols", "datetime_format", "dataset_name"});
}

py::object datasets(const Call &c) {
    const char *targets[][2] = {
        {"training_target", "For a spark dataset the training target should be in the same dataframe as the features"},
        {"validation_target", "For a spark dataset the validation target should be in the same dataframe as the features"},
        {"testing_target", "For a spark dataset the testing target should be in the same dataframe as the features"}};
    for (auto &target : targets)
        if (!c[target[0]].is_none()) native::value_error(target[1]);
    builders::refuse_prediction_as_label(M, c["prediction"], c["label"]);
    return builders::make_and_announce(M, c, "SimpleSparkDatasetBuilder", "from_split_spark_dataframes",
                                       {"training", "validation", "testing", "target_feature", "prediction_feature",
                                        "cat_features", "cont_features", "id_features", "date_features",
                                        "convert_date_cols", "datetime_format", "dataset_name"});
}

// ------------------------------------------------------------------ class

py::object builder_class() {
    builders::Annotations types(M);
    py::object self_type = py::str("SimpleSparkDatasetBuilder");

    native::ClassBuilder cls(M.module(), "SimpleSparkDatasetBuilder", py::tuple(),
                             "\n    A builder for the SimpleDataset class\n    ");
    cls.method({"__init__", {arg("self")}}, [](const Call &c) {
        c.self().attr("reset")();
        return py::none();
    });
    cls.method({"reset", {arg("self")}, "Reset the builder to its initial state.", self_type}, reset);

    auto setter = [&](const char *method, const char *parameter, py::object annotation, const char *attribute,
                      const char *doc, py::object returns) {
        cls.method({method, {arg("self"), arg(parameter).ann(annotation)}, doc, returns}, store(attribute, parameter));
    };
    setter("add_name", "dataset_name", types.text, "name", "Set the name of the dataset.", self_type);
    setter("add_target_name", "target_name", types.text, "target_name", "Set the name of the target column.",
           self_type);
    setter("add_prediction_name", "prediction_name", types.text, "prediction_name",
           "Set the name of the prediction column.", self_type);
    setter("add_feature_names", "feature_names", types.names, "feature_names",
           "Set the names of all columns but the target.", self_type);
    setter("add_feature_training_data", "training_data", types.frame, "training_data", "Set the training frame.",
           self_type);
    setter("add_feature_validation_data", "validation_data", types.frame, "validation_data",
           "Set the validation frame.", self_type);
    setter("add_feature_test_data", "test_data", types.frame, "test_data", "Set the testing frame.", py::object());
    setter("add_feature_data", "feature_data", types.frame, "feature_data",
           "Set the frame holding every column, which build() splits at random.", self_type);
    cls.method({"add_train_test_valid_splits",
                {arg("self"), arg("train_valid_test_splits").ann(types.fractions) = std::make_tuple(0.6, 0.2, 0.2),
                 arg("random_seed") = 2},
                "Set the training, validation and testing fractions (scaled to sum to 1) and the seed of the split.",
                self_type},
               add_train_test_valid_splits);
    for (const FeatureKind &kind : feature_kinds) {
        std::string method = std::string("add_") + kind.list;
        cls.method({method.c_str(), {arg("self"), arg(kind.list).ann(types.names)}, nullptr, self_type},
                   set_feature_kind(kind));
    }
    cls.method({"set_categorical_target", {arg("self")}, nullptr, self_type}, set_target_kind(true));
    cls.method({"set_continuous_target", {arg("self")}, nullptr, self_type}, set_target_kind(false));
    cls.method({"build", {arg("self")}, "Build a SimpleSparkDataset from the frames and settings of the builder.",
                M["SimpleDataset"]},
               build);

    cls.classmethod({"from_spark_dataframe", builders::one_frame_parameters(types, "prediction_feature"), nullptr,
                     self_type},
                    from_spark_dataframe);
    cls.classmethod({"from_split_spark_dataframes", builders::split_frames_parameters(types, "prediction_feature"),
                     nullptr, self_type},
                    from_split_spark_dataframes);
    cls.staticmethod({"convert_date_columns",
                      {arg("df"), arg("date_features").ann(types.names),
                       arg("convert_date_cols").ann(types.boolean) = false,
                       arg("datetime_format").ann(types.text) = ""}},
                     convert_date_columns);

    cls.classmethod({"dataset",
                     {arg("cls"), arg("features").ann(types.frame), arg("target").ann(types.optional_frame) = nullptr,
                      arg("label").ann(types.optional_text) = nullptr, arg("prediction").ann(types.optional_text) = nullptr,
                      arg("cat_col").ann(types.optional_names) = nullptr, arg("cont_col").ann(types.optional_names) = nullptr,
                      arg("id_col").ann(types.optional_names) = nullptr, arg("date_col").ann(types.optional_names) = nullptr,
                      arg("train_valid_test_splits").ann(types.fractions) = std::make_tuple(0.8, 0.2, 0.0),
                      arg("random_seed").ann(types.integer) = 2, arg("convert_date_cols").ann(types.boolean) = false,
                      arg("datetime_format").ann(types.text) = "", arg("name").ann(types.optional_text) = nullptr,
                      arg("register_creation").ann(types.boolean) = true},
                     nullptr, M["SimpleDataset"]},
                    dataset, M["use_config_for_missing_args"]);
    cls.classmethod({"datasets",
                     {arg("cls"), arg("training_features").ann(types.optional_frame) = nullptr,
                      arg("training_target").ann(types.optional_frame) = nullptr,
                      arg("validation_features").ann(types.optional_frame) = nullptr,
                      arg("validation_target").ann(types.optional_frame) = nullptr,
                      arg("testing_features").ann(types.optional_frame) = nullptr,
                      arg("testing_target").ann(types.optional_frame) = nullptr, arg("label").ann(types.optional_text) = nullptr,
                      arg("prediction").ann(types.optional_text) = nullptr, arg("cat_col").ann(types.optional_names) = nullptr,
                      arg("cont_col").ann(types.optional_names) = nullptr, arg("id_col").ann(types.optional_names) = nullptr,
                      arg("date_col").ann(types.optional_names) = nullptr, arg("convert_date_cols") = false,
                      arg("datetime_format") = "", arg("name").ann(types.optional_text) = nullptr,
                      arg("register_creation").ann(types.boolean) = true},
                     nullptr, M["SimpleDataset"]},
                    datasets, M["use_config_section_for_missing_args"](py::arg("section_name") = "dataset"));
    return cls.build();
}

}  // namespace

void init_simple_dataset_builder(py::module_ &m) {
    M.attach(m);
    builders::bind_from(m, "collections", {"OrderedDict"});
    builders::bind_from(m, "typing", {"List", "Optional", "Tuple", "TypeVar"});
    py::module_ sql = py::module_::import("pyspark.sql");
    m.attr("SparkDataFrame") = sql.attr("DataFrame");
    m.attr("SparkSession") = sql.attr("SparkSession");
    m.attr("spark_to_timestamp") = py::module_::import("pyspark.sql.functions").attr("to_timestamp");
    builders::bind_from(m, "tovaq.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    builders::bind_from(m, "tovaq.db.events", {"Events", "handle_event"});
    builders::bind_from(m, "tovaq.datasets", {"SimpleDataset"});
    builders::bind_from(m, "tovaq.utils", {"ensure_mutual_exclusion"});
    m.attr("spark_guess_cont_cat_col") = native::from_import("spark.utils", {"guess_cont_cat_col"})[0];
    native::import_into(m, "spark.datasets", {"SimpleSparkDataset"});
    m.attr("SimpleSparkDatasetBuilderType") =
        M["TypeVar"]("SimpleSparkDatasetBuilderType", py::arg("bound") = "SimpleSparkDatasetBuilder");
    m.attr("DatasetError") = dataset_error_class();
    m.attr("SimpleSparkDatasetBuilder") = builder_class();
}

}  // namespace spark

// spark.datasets.builders.simple_dataset_builder: the simple builder, its factories and DatasetError.
#include "datasets/builders/common.h"
#include "datasets/splits.h"
#include "frames.h"
#include "modules.h"

#include <array>
#include <utility>

namespace spark {
namespace {

// Every Python name this code needs, such as the dataset classes, the decorators and the type
// guess, is looked up through this one namespace. The lookups made while the class is built need
// it attached and its imports done, which init_simple_dataset_builder does first.
native::Namespace M("spark.datasets.builders.simple_dataset_builder");

using builders::remove_first;
using builders::store;
using native::arg;
using native::Call;
using native::Param;

// One class for the life of the process, so that a reload of the package
// raises and catches the same DatasetError.
py::object dataset_error_class() {
    // A raw pointer that holds one reference for good: nothing releases it, so no destructor
    // touches a Python object after the interpreter has shut down.
    static PyObject *type = nullptr;
    if (!type) {
        std::string name = std::string(M.module()) + ".DatasetError";
        // The C API wants the dotted "module.Name" form, from which it sets the class's __module__
        // and __name__. The first nullptr makes Exception the base, the second adds no class
        // attributes.
        type = PyErr_NewExceptionWithDoc(name.c_str(), "Base class for dataset errors", nullptr, nullptr);
        if (!type) throw py::error_already_set();
    }
    // Borrowing takes a further reference for the caller, so that dropping the result never uses
    // up the one the static pointer holds.
    return py::reinterpret_borrow<py::object>(type);
}

py::object set_of(py::handle values) { return native::builtin("set")(values); }
py::object list_of(py::handle values) { return native::builtin("list")(values); }

// ------------------------------------------------------------------ state

py::object reset(py::object self) {
    self.attr("feature_data") = py::none();
    self.attr("name") = py::str("");
    self.attr("training_data") = py::none();
    self.attr("validation_data") = py::none();
    self.attr("test_data") = py::none();
    // The lists are made anew on every reset, because the feature-type setters clear and extend
    // them in place; one shared list would carry the names of one builder into another.
    self.attr("feature_names") = py::list();
    self.attr("categorical_features") = py::list();
    self.attr("continuous_features") = py::list();
    self.attr("date_features") = py::list();
    self.attr("id_features") = py::list();
    self.attr("target_name") = py::str("");
    self.attr("prediction_name") = py::none();
    // A target counts as categorical until set_continuous_target is called. The factories rely on
    // this: finish only ever calls the setter for the continuous case.
    self.attr("target_categorical") = py::bool_(true);
    // An empty tuple stands for no split at all. add_train_test_valid_splits sets it together with
    // random_seed, an attribute that gets no starting value here.
    self.attr("splits") = py::tuple();
    return self;
}

// Yields the body of both target setters, each with its flag captured by value when the class is
// built.
auto set_target_categorical(bool categorical) {
    return [categorical](py::object self) {
        self.attr("target_categorical") = py::bool_(categorical);
        return self;
    };
}

// Stores the fractions so that they sum to 1, whatever scale the caller uses: (8, 1, 1) sums to 10
// and is stored as (0.8, 0.1, 0.1), while fractions that already sum to 1 are stored as the very
// object given. Fractions that sum to 0 end in Python's ZeroDivisionError, and an empty tuple
// stays empty because there is nothing to divide.
py::object add_train_test_valid_splits(py::object self, py::object fractions, py::object random_seed) {
    py::object split_sum = native::builtin("sum")(fractions);
    py::object splits = fractions;
    if (native::not_equals(split_sum, py::float_(1.0))) {
        py::list normalised;
        // This is Python's true division, so whole numbers give proper fractions instead of being
        // cut to 0.
        for (py::handle fraction : fractions) normalised.append(fraction / split_sum);
        splits = py::tuple(normalised);
    }
    self.attr("splits") = splits;
    self.attr("random_seed") = random_seed;
    return self;
}

// ------------------------------------------------------------ feature types

// One of the four methods that set the features of a type: its name, the list
// it refills (also the name of its parameter), whether it keeps only the
// distinct names, the other three lists in the order the host's mutual
// exclusion takes them, and the list it rebuilds as the complement.
struct FeatureTypeSetter {
    const char *method;
    const char *list;
    // True for the continuous setter alone: given ["a", "a"], it stores ["a"], where the other
    // three setters store the names as they came.
    bool distinct;
    const char *others[3];
    // Set for the continuous and categorical setters, which are each other's complement. Setting
    // ids or dates rebuilds neither list, which is why the factories set those first.
    const char *complement;  // nullptr: none
};

// In the order in which the class defines them.
const FeatureTypeSetter feature_type_setters[] = {
    {"add_continuous_features", "continuous_features", true,
     {"categorical_features", "id_features", "date_features"}, "categorical_features"},
    {"add_categorical_features", "categorical_features", false,
     {"continuous_features", "id_features", "date_features"}, "continuous_features"},
    {"add_id_features", "id_features", false, {"continuous_features", "categorical_features", "date_features"}, nullptr},
    {"add_date_features", "date_features", false, {"continuous_features", "categorical_features", "id_features"}, nullptr}};

// Every list made from distinct names keeps an order of its own, the same in
// every run: the names given, or the feature names for a complement.
auto set_feature_type(const FeatureTypeSetter &setter) {
    // The setter is captured by reference, which holds because the table it sits in has static
    // storage and outlives the class.
    return [&setter](py::object self, py::object names) {
        // Names are checked against feature_names before any list is touched, so a refused call
        // leaves the builder as it was. It also means add_feature_names must come before any of
        // these setters.
        py::list unknown = native::distinct_without(names, {self.attr("feature_names")});
        if (!unknown.empty()) builders::dataset_error(M, "The features " + native::set_str(unknown) + " are not in the set");

        py::object replaced = self.attr(setter.list);
        // The list object is kept and refilled, not replaced, so whoever already holds it sees the
        // new names.
        replaced.attr("clear")();
        replaced.attr("extend")(setter.distinct ? native::distinct(names) : names);
        // The builder's own list objects are handed over, not copies, so a change that
        // ensure_mutual_exclusion makes to them in place is a change to the builder.
        py::list others;
        for (const char *other : setter.others) others.append(self.attr(other));
        M["ensure_mutual_exclusion"](replaced, others);

        if (setter.complement) {
            // Whatever is not in the refilled list, an id or a date falls to the complement. With
            // features a, b, c, d, id a and date b, add_categorical_features(["c"]) makes the
            // continuous list ["d"]. Ids or dates set after this call would not be left out of
            // that result.
            py::list rest = native::distinct_without(
                self.attr("feature_names"), {replaced, self.attr("id_features"), self.attr("date_features")});
            py::object complement = self.attr(setter.complement);
            complement.attr("clear")();
            complement.attr("extend")(rest);
        }
        return self;
    };
}

// ------------------------------------------------------------------ build

py::object build(py::object self) { return builders::build_dataset(M, self, "SimpleSparkDataset"); }

// -------------------------------------------------------------- factories

py::object guessed_categorical(py::handle frame) { return native::item(M["spark_guess_cont_cat_col"](frame), 0); }

// The caller's four lists of column names (each may be None).
struct FeatureLists {
    // None and an empty list differ here: a categorical None has the list derived from the other
    // arguments or the column types, while an empty one says that no feature is categorical.
    py::object categorical, continuous, id, date;
};

// The caller's date settings: the date columns (or None), whether to convert
// them, and their format ("" for Spark's own).
struct DateSettings {
    // Conversion needs both the columns and a true flag; see converts_dates. The format matters
    // only once both are there.
    py::object date_features, convert_date_cols, datetime_format;
};

// The categorical list handed to the builder and the target's own one (empty
// when the target is continuous), from the caller's lists or the column-type
// guess on `frame`. `prediction`, when not None, is taken out of a derived list.
struct CategoricalLists {
    // Never holds the target when it reaches the builder from a list of distinct names, since
    // feature_names leaves the target out and add_categorical_features refuses names it does not
    // find there.
    py::object features;
    // Only its length is used, by finish: no names means a continuous target.
    py::object target;
};

// Settles the features and the target separately. A caller's categorical list wins; failing that,
// the columns outside the caller's continuous list; failing both, the type guess. For columns a,
// b, c, t with target t, continuous ["a"] and id ["c"], the features go from [b, c, t] to [b, c]
// and end as [b].
CategoricalLists categorical_lists(const FeatureLists &given, py::handle frame, py::handle target, py::handle prediction) {
    // Both members start as null handles, not as None; the test of lists.target further down
    // relies on that to see whether the caller's list has settled the target.
    CategoricalLists lists;
    if (!given.categorical.is_none()) {
        // Copied because the target may be removed from it next, which must not alter the caller's
        // list.
        lists.features = given.categorical.attr("copy")();
        // A target named in the caller's categorical list is thereby declared categorical, so no
        // guess is made for it. With ["a", "t"] and target t, the features become ["a"] and the
        // target's list ["t"].
        if (native::contains(lists.features, target)) {
            remove_first(lists.features, target);
            py::list only_target;
            only_target.append(target);
            lists.target = only_target;
        }
    }
    // Selecting the target alone makes the guess speak of that one column, so an empty result can
    // only mean that the target was not found categorical. This also covers a caller's list that
    // does not name the target.
    if (!lists.target) lists.target = guessed_categorical(frame.attr("select")(column(target)));
    if (given.categorical.is_none()) {
        if (given.continuous.is_none())
            lists.features = list_of(guessed_categorical(frame));
        else
            lists.features = native::distinct_without(frame.attr("columns"), {given.continuous});
        // A derived list comes from all the frame's columns and so may hold the target, which
        // add_categorical_features would refuse as unknown.
        remove_first(lists.features, target);
        if (!prediction.is_none()) remove_first(lists.features, prediction);
    }
    // Applies to a caller's categorical list as well as to a derived one. A set difference has no
    // fixed order, so the result is sorted to come out the same in every run; the caller's order
    // and any repeated names are lost once an id or date list is given, even an empty one.
    for (const py::object &excluded : {given.id, given.date})
        if (!excluded.is_none()) lists.features = native::builtin("sorted")(set_of(lists.features) - set_of(excluded));
    return lists;
}

// list() makes a new list, so the removal does not reach into what the frame returned. Python's
// remove raises ValueError when the target is absent, so the factories check or derive the target
// against a frame first.
py::list without_target(py::handle frame, py::handle target) {
    py::list names = list_of(frame.attr("columns"));
    names.attr("remove")(target);
    return names;
}

// The feature-type setters work on a collection of names, so an omitted argument becomes an empty
// list, which empties the builder's list of that type.
py::object or_new_list(py::object names) { return names.is_none() ? py::list() : names; }

// Both parts are tested up front to spare the call when nothing would change; convert_date_columns
// makes the same tests for callers who use it directly.
bool converts_dates(const DateSettings &dates) {
    return !dates.date_features.is_none() && native::truthy(dates.convert_date_cols);
}

// Called through `cls`, so a subclass that overrides convert_date_columns has its own version used
// by both factories.
py::object converted(py::handle cls, py::handle frame, const DateSettings &dates) {
    return cls.attr("convert_date_columns")(frame, **native::kw({{"date_features", dates.date_features},
                                                                  {"convert_date_cols", dates.convert_date_cols},
                                                                  {"datetime_format", dates.datetime_format}}));
}

// Last setters of both factories: whether the target is categorical, and the name.
py::object finish(py::object builder, const CategoricalLists &lists, py::handle dataset_name) {
    // An empty list is what a guess returns for a continuous target. In the other case nothing is
    // called, as reset has already marked the target categorical.
    if (py::len(lists.target) == 0) builder = builder.attr("set_continuous_target")();
    if (!dataset_name.is_none()) builder = builder.attr("add_name")(dataset_name);
    return builder;
}

// Works out target, types and feature names from the frame, then drives a new builder through its
// public methods. It returns the builder, not the dataset: the split into three frames waits for
// build().
py::object from_spark_dataframe(py::object cls, py::object spark_df, py::object splits, py::object target_feature,
                                py::object prediction_feature, py::object cat_features, py::object cont_features,
                                py::object id_features, py::object date_features, py::object dataset_name,
                                py::object convert_date_cols, py::object datetime_format, py::object random_seed) {
    py::object frame = spark_df;
    const FeatureLists given{cat_features, cont_features, id_features, date_features};
    const DateSettings dates{date_features, convert_date_cols, datetime_format};
    py::object target = builders::one_frame_target(M, target_feature, frame);
    // Done before any date conversion, so the types are guessed on the columns as the caller
    // supplied them. The names found stay good afterwards, since withColumn on an existing name
    // replaces that column and keeps its name.
    CategoricalLists lists = categorical_lists(given, frame, target, py::none());
    py::list feature_names = without_target(frame, target);
    if (converts_dates(dates)) frame = converted(cls, frame, dates);

    // Each step goes through the Python method and continues with what it returns, so a subclass's
    // overrides take effect and may even return a different object.
    py::object builder = cls();
    builder = builder.attr("add_feature_names")(feature_names);
    builder = builder.attr("add_target_name")(target);
    builder = builder.attr("add_feature_data")(frame);
    builder = builder.attr("add_train_test_valid_splits")(splits, random_seed);
    // Ids and dates go in before the categorical features, because add_categorical_features fills
    // the continuous list with whatever is left over from all three.
    builder = builder.attr("add_id_features")(or_new_list(id_features));
    builder = builder.attr("add_date_features")(or_new_list(date_features));
    builder = builder.attr("add_categorical_features")(lists.features);
    if (!prediction_feature.is_none()) builder = builder.attr("add_prediction_name")(prediction_feature);
    return finish(builder, lists, dataset_name);
}

bool repeats_a_name(py::handle frame) {
    // Columns a, b, a make a set of 2 against a list of 3, so the frame is refused. Names that
    // differ only in case count as different here.
    py::object columns = frame.attr("columns");
    return py::len(set_of(columns)) != py::len(columns);
}

// Per split, in the order of SPLITS: the message for a frame that repeats a
// column name, and for one whose columns are not as many as the training
// frame's distinct ones (none for the training frame itself).
const char *const frame_errors[][2] = {
    {"Duplicate columns in training dataframe.", nullptr},
    {"Duplicate columns in validation dataframe.", "Validation dataframe contains columns not in training dataframe"},
    {"Duplicate columns in testing dataframe.", "Testing dataframe contains columns not in training dataframe"}};
// The loop over the splits uses one index for the frames and for this table, so a split added to
// SPLITS without its messages must not compile.
static_assert(std::size(frame_errors) == std::size(SPLITS));

// Checks the given frames, fills the gaps with empty ones of the same schema, and uses the union
// of all three to find feature names and types. The builder still receives the three frames
// separately, so no random split takes place.
py::object from_split_spark_dataframes(py::object cls, py::object training, py::object validation, py::object testing,
                                       py::object target_feature, py::object prediction_feature, py::object cat_features,
                                       py::object cont_features, py::object id_features, py::object date_features,
                                       py::object convert_date_cols, py::object datetime_format,
                                       py::object dataset_name) {
    const FeatureLists given{cat_features, cont_features, id_features, date_features};
    const DateSettings dates{date_features, convert_date_cols, datetime_format};
    // In the order of SPLITS.
    py::object frames[] = {training, validation, testing};

    // The training frame's distinct columns, against whose number the other
    // frames' columns are counted; without a training frame there is none.
    py::object feature_columns =
        training.is_none() ? py::list() : list_of(M["OrderedDict"].attr("fromkeys")(training.attr("columns")));
    // Runs before any missing frame is made, so only the caller's own frames are checked.
    for (size_t i = 0; i < std::size(SPLITS); ++i) {
        py::handle frame = frames[i];
        if (frame.is_none()) continue;
        const auto &[repeated, miscounted] = frame_errors[i];
        if (repeats_a_name(frame)) builders::dataset_error(M, repeated);
        // With 5 distinct training columns, a validation frame of 4 is refused. A zero count means
        // there is no training frame to compare with, and then the check is skipped.
        if (miscounted && py::len(feature_columns) > 0 && py::len(frame.attr("columns")) != py::len(feature_columns))
            builders::dataset_error(M, miscounted);
    }

    py::object data_schema = py::none();
    // The first frame given, in the order training, validation, testing, lends its schema to the
    // missing ones.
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
    py::object spark = session_of({frames[0], frames[1], frames[2]}, M["SparkSession"]);
    // Taken by reference, so that each frame made here replaces the None in the array. A session
    // is demanded only when a frame really is missing.
    for (py::object &frame : frames) {
        if (!frame.is_none()) continue;
        if (spark.is_none()) native::value_error("Unable to create spark session.");
        // No rows but a full schema: union pairs columns by position and needs the same number on
        // both sides, and last_column below needs a training frame that has columns.
        frame = spark.attr("createDataFrame")(py::list(), py::arg("schema") = data_schema);
    }
    // These names refer to the array's elements, so the date conversion further down, which
    // assigns through their addresses, changes what the builder receives.
    auto &[training_frame, validation_frame, testing_frame] = frames;
    // The union keeps every row, so a type guess rests on all the splits together and not on the
    // training rows alone.
    py::object spark_df = training_frame.attr("union")(validation_frame).attr("union")(testing_frame);

    py::object target = target_feature;
    if (target.is_none())
        target = builders::last_column(training_frame);
    else
        builders::refuse_missing_target(M, target, training_frame);
    CategoricalLists lists = categorical_lists(given, spark_df, target, prediction_feature);
    py::list feature_names = without_target(spark_df, target);
    // Comes after the union and the type guess, which therefore see the dates unconverted, as in
    // the one-frame factory. Each frame is converted on its own, since the union itself is not
    // kept.
    if (converts_dates(dates))
        for (py::object *frame : {&training_frame, &testing_frame, &validation_frame}) *frame = converted(cls, *frame, dates);

    py::object builder = cls();
    builder = builder.attr("add_feature_names")(feature_names);
    builder = builder.attr("add_target_name")(target);
    builder = builder.attr("add_prediction_name")(prediction_feature);
    builder = builder.attr("add_feature_training_data")(training_frame);
    builder = builder.attr("add_feature_validation_data")(validation_frame);
    builder = builder.attr("add_feature_test_data")(testing_frame);
    builder = builder.attr("add_id_features")(or_new_list(id_features));
    builder = builder.attr("add_date_features")(or_new_list(date_features));
    builder = builder.attr("add_categorical_features")(lists.features);
    return finish(builder, lists, dataset_name);
}

// Walks the frame's columns, not the caller's names, so a date name the frame lacks is passed over
// without an error. Each conversion builds on the result of the one before, and without a match
// the same frame comes back.
py::object convert_date_columns(py::object df, py::object date_features, py::object convert_date_cols,
                                py::object datetime_format) {
    py::object result = df;
    bool convert = native::truthy(convert_date_cols);
    for (py::handle name : df.attr("columns")) {
        // None is tested first, so the membership test only meets a real collection.
        if (date_features.is_none() || !native::contains(date_features, name) || !convert) continue;
        py::object timestamps = native::equals(datetime_format, py::str(""))
                                    ? M["spark_to_timestamp"](column(name))
                                    : M["spark_to_timestamp"](column(name), datetime_format);
        result = result.attr("withColumn")(name, timestamps);
    }
    return result;
}

// ------------------------------------------------------------------ class

py::object builder_class() {
    // Annotations are resolved here, once, while the class is built, so the module's typing and
    // Spark names must have been imported by then.
    builders::Annotations types(M);
    // A string, because the class it names does not exist until build() at the end of this
    // function.
    py::object self_type = py::str("SimpleSparkDatasetBuilder");

    native::ClassBuilder cls(M.module(), "SimpleSparkDatasetBuilder", py::tuple(),
                             "\n    A builder for the SimpleDataset class\n    ");
    // Construction goes through the Python method, so a subclass that extends reset gets its own
    // attributes set as well.
    cls.method({"__init__", {arg("self")}}, [](py::object self) { self.attr("reset")(); });
    cls.method({"reset", {arg("self")}, "Reset the builder to its initial state.", self_type}, reset);

    // Methods made with this helper put the argument itself, not a copy, in the attribute. A list
    // given to add_feature_names is thus shared with the caller, unlike the lists of the
    // feature-type setters, which are refilled.
    auto setter = [&](const char *method, const char *parameter, py::object annotation, const char *attribute,
                      const char *doc, py::object returns) {
        cls.method({method, {arg("self"), arg(parameter).ann(annotation)}, doc, returns}, store(attribute));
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
    // The default of 0.6, 0.2 and 0.2 serves those who call the builder directly; `dataset` has
    // its own default of 0.8, 0.2 and 0.0 and passes it on.
    cls.method({"add_train_test_valid_splits",
                {arg("self"), arg("train_valid_test_splits").ann(types.fractions) = std::make_tuple(0.6, 0.2, 0.2),
                 arg("random_seed") = 2},
                "Set the training, validation and testing fractions (scaled to sum to 1) and the seed of the split.",
                self_type},
               add_train_test_valid_splits);
    for (const FeatureTypeSetter &type_setter : feature_type_setters)
        cls.method({type_setter.method, {arg("self"), arg(type_setter.list).ann(types.names)}, nullptr, self_type},
                   set_feature_type(type_setter));
    cls.method({"set_categorical_target", {arg("self")}, nullptr, self_type}, set_target_categorical(true));
    cls.method({"set_continuous_target", {arg("self")}, nullptr, self_type}, set_target_categorical(false));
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

    // This one Spec serves both the hand-on and the method itself: the parameter handles are
    // looked up in it and later used on calls bound by it, so a renamed parameter has to be
    // renamed in each lookup too.
    native::Spec dataset{"dataset",
                         {arg("cls"), arg("features").ann(types.frame), arg("target").ann(types.optional_frame) = nullptr,
                          arg("label").ann(types.optional_text) = nullptr, arg("prediction").ann(types.optional_text) = nullptr,
                          arg("cat_col").ann(types.optional_names) = nullptr, arg("cont_col").ann(types.optional_names) = nullptr,
                          arg("id_col").ann(types.optional_names) = nullptr, arg("date_col").ann(types.optional_names) = nullptr,
                          arg("train_valid_test_splits").ann(types.fractions) = std::make_tuple(0.8, 0.2, 0.0),
                          arg("random_seed").ann(types.integer) = 2, arg("convert_date_cols").ann(types.boolean) = false,
                          arg("datetime_format").ann(types.text) = "", arg("name").ann(types.optional_text) = nullptr,
                          arg("register_creation").ann(types.boolean) = true},
                         nullptr, M["SimpleDataset"]};
    builders::ConfiguredFactory make_dataset(M, dataset, "SimpleSparkDatasetBuilder", "from_spark_dataframe",
                                             {"spark_df", "target_feature", "prediction_feature", "cat_features",
                                              "cont_features", "id_features", "date_features", "splits", "random_seed",
                                              "convert_date_cols", "datetime_format", "dataset_name"});
    // Everything the lambda needs is captured by value, as it lives on with the class after this
    // function's locals are gone. The checks come before the hand-on, so a refused call builds
    // nothing and announces nothing.
    cls.classmethod(dataset,
                    [make_dataset, prediction = dataset.param("prediction"), label = dataset.param("label"),
                     target = dataset.param("target")](const Call &c) {
                        builders::refuse_prediction_as_label(M, c[prediction], c[label]);
                        if (!c[target].is_none())
                            native::value_error("For a spark dataset the target should be in the same dataframe as the features");
                        return make_dataset(c);
                    },
                    M["use_config_for_missing_args"]);

    native::Spec datasets{"datasets",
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
                          nullptr, M["SimpleDataset"]};
    builders::ConfiguredFactory make_datasets(M, datasets, "SimpleSparkDatasetBuilder", "from_split_spark_dataframes",
                                              {"training", "validation", "testing", "target_feature", "prediction_feature",
                                               "cat_features", "cont_features", "id_features", "date_features",
                                               "convert_date_cols", "datetime_format", "dataset_name"});
    // Per split, in the order of SPLITS: the separate target that this
    // builder refuses, and its message.
    const char *const separate_targets[][2] = {
        {"training_target", "For a spark dataset the training target should be in the same dataframe as the features"},
        {"validation_target", "For a spark dataset the validation target should be in the same dataframe as the features"},
        {"testing_target", "For a spark dataset the testing target should be in the same dataframe as the features"}};
    static_assert(std::size(separate_targets) == std::size(SPLITS));
    // The handles are found while the class is built, so a misspelt parameter name fails at load
    // and not on a user's call.
    std::array<std::pair<Param, const char *>, std::size(SPLITS)> refused_targets;
    for (size_t i = 0; i < std::size(SPLITS); ++i)
        refused_targets[i] = {datasets.param(separate_targets[i][0]), separate_targets[i][1]};
    cls.classmethod(datasets,
                    [make_datasets, refused_targets, prediction = datasets.param("prediction"),
                     label = datasets.param("label")](const Call &c) {
                        // Goes in the order of the splits, so when several separate targets are
                        // given, the message names the first. These refusals come before the
                        // comparison of prediction and label.
                        for (const auto &[target, message] : refused_targets)
                            if (!c[target].is_none()) native::value_error(message);
                        builders::refuse_prediction_as_label(M, c[prediction], c[label]);
                        return make_datasets(c);
                    },
                    M["use_config_section_for_missing_args"](py::arg("section_name") = "dataset"));
    return cls.build();
}

// typing.TypeVar(name, bound=...) as this module's own statement makes it:
// TypeVar takes its __module__ from the frame that calls it, which for a call
// from here is none of this module's, so it is set to this module.
py::object type_variable(const char *name, const char *bound) {
    // The bound is passed as a string, which typing keeps as a forward reference; the variable is
    // made before the class it names.
    py::object variable = M["TypeVar"](name, py::arg("bound") = bound);
    variable.attr("__module__") = M.module();
    return variable;
}

}  // namespace

// The order matters: the namespace is attached, then the imports fill it, and only then can
// builder_class read its annotations, return types and decorators from it. In a pair of names the
// second is the one bound in the module, as with spark_to_timestamp.
void init_simple_dataset_builder(py::module_ &m) {
    M.attach(m);
    native::imports(m, {
        {"collections", {"OrderedDict"}},
        {"typing", {"List", "Optional", "Tuple", "TypeVar"}},
        {"pyspark.sql", {{"DataFrame", "SparkDataFrame"}, "SparkSession"}},
        {"pyspark.sql.functions", {{"to_timestamp", "spark_to_timestamp"}}},
        {"tovaq.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"}},
        {"tovaq.db.events", {"Events", "handle_event"}},
        {"tovaq.datasets", {"SimpleDataset"}},
        {"tovaq.utils", {"ensure_mutual_exclusion"}},
        {"spark.utils", {{"guess_cont_cat_col", "spark_guess_cont_cat_col"}}},
        {"spark.datasets", {"SimpleSparkDataset"}},
    });
    m.attr("SimpleSparkDatasetBuilderType") = type_variable("SimpleSparkDatasetBuilderType", "SimpleSparkDatasetBuilder");
    m.attr("DatasetError") = dataset_error_class();
    m.attr("SimpleSparkDatasetBuilder") = builder_class();
}

}  // namespace spark

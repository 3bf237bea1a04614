// spark.datasets.base_spark_dataset: the behaviour every Spark dataset shares.
#include "datasets/base_spark_dataset.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "datasets/splits.h"
#include "frames.h"
#include "modules.h"

namespace spark {

// Builds the Python class BaseSparkDatasetMixin out of C++ functions and publishes it on its
// module. The constructor checks the three split frames and the feature lists, then stores them on
// the object as underscore attributes, together with a persisted union of the splits. The
// properties and methods read those attributes back at call time, so a changed feature list shows
// at the next read. A table of segments maps a requested segment to its frame and accessor names;
// the statistics fetch one column through get_segment_data and reduce it with a Spark query. The
// module's imports must run before the class is built, because building it looks up names in the
// module.
native::Namespace base_spark_dataset_module("spark.datasets.base_spark_dataset");

namespace {

// A reference, not a copy: attaching the module through either name is seen through both.
native::Namespace &M = base_spark_dataset_module;

using native::arg;

// Python's list() makes a new list even from a list, so what the constructor stores through it
// does not follow later edits to the caller's own list.
py::list list_of(py::handle items) { return native::builtin("list")(items); }

py::object select(py::handle frame, py::handle names) { return frame.attr("select")(columns(names)); }

// ------------------------------------------------------------ segments

// A segment of the rows, the combined data or one split: the attribute that
// holds its frame and the names of its accessors.
struct Segment {
    const char *state;          // "_all_data", "_training_data"
    const char *samples;        // its row count: "number_of_samples", "number_of_training_samples"
    const char *features;       // its model features: "features", "features_training"
    const char *id_features;    // "id_features", "id_features_training"
    const char *date_features;  // "date_features", "date_features_training"
    const char *target;         // "target", "target_training"
    const char *prediction;     // "prediction", "prediction_training"
    const char *feature;        // one of its columns: "feature", "feature_training"
};

constexpr Segment ALL_DATA = {"_all_data", "number_of_samples", "features", "id_features", "date_features",
                              "target",    "prediction",        "feature"};

// The splits' segments, in the order of SPLITS.
constexpr Segment SPLIT_SEGMENTS[] = {
    {SPLITS[0].state, "number_of_training_samples", "features_training", "id_features_training",
     "date_features_training", "target_training", "prediction_training", "feature_training"},
    {SPLITS[1].state, "number_of_validation_samples", "features_validation", "id_features_validation",
     "date_features_validation", "target_validation", "prediction_validation", "feature_validation"},
    {SPLITS[2].state, "number_of_testing_samples", "features_testing", "id_features_testing",
     "date_features_testing", "target_testing", "prediction_testing", "feature_testing"},
};
// segment_of finds a position in SPLITS and uses it as the index here, so both tables need the
// same length and order. This check covers the length; the order has to be kept by hand.
static_assert(std::size(SPLIT_SEGMENTS) == std::size(SPLITS));

// TRAINING, VALIDATION and TESTING pick their split; anything else all data.
const Segment &segment_of(py::handle dataset_segment) {
    // The enum is read from the module at call time and compared with Python equality, so None or
    // an unrelated value matches no split and falls through to all the data.
    py::object segments = M["DatasetSegment"];
    for (size_t i = 0; i < std::size(SPLITS); ++i)
        if (native::equals(dataset_segment, segments.attr(SPLITS[i].segment))) return SPLIT_SEGMENTS[i];
    return ALL_DATA;
}

// ---------------------------------------------------------- construction

// How the constructor's messages name each split, in the order of SPLITS.
constexpr const char *NOT_IN_SPLIT[] = {" not in training data", " not in validation data", " not in test data"};
constexpr const char *FEATURES_IN_SPLIT[] = {"trainingdata", "validationdata", "testdata"};
static_assert(std::size(NOT_IN_SPLIT) == std::size(SPLITS) && std::size(FEATURES_IN_SPLIT) == std::size(SPLITS));

// The three splits' frames, in the order of SPLITS.
using SplitFrames = py::object[std::size(SPLITS)];

// Reports the first split, in the order of SPLITS, whose columns lack the name. It reads `columns`
// from each frame, so the constructor calls it after the absent splits have been replaced by empty
// frames.
void require_column(const SplitFrames &frames, py::handle name) {
    for (size_t i = 0; i < std::size(SPLITS); ++i)
        if (!native::contains(frames[i].attr("columns"), name)) native::value_error(native::str(name) + NOT_IN_SPLIT[i]);
}

// Each name of one feature list must be a feature name; `prefix` opens the
// message, which names the first one that is not, in the list's order.
void require_feature_names(py::handle feature_names, py::handle listed, const char *prefix) {
    // With feature names a and b and a listed b, c, d, the unknown names are c and d, and the
    // message names c. An empty list passes.
    py::list unknown = native::distinct_without(listed, {feature_names});
    if (!unknown.empty()) native::value_error(prefix + native::str(unknown[0]) + "\" not present in features.");
}

py::object or_empty_list(py::object names) { return names.is_none() ? py::object(py::list()) : names; }

// The order of steps matters. Absent splits become empty frames first, so that everything after
// can read columns, union frames and count partitions without testing for None. The names are
// checked next, then stored. The last checks read `_feature_names` and the four lists back from
// the object, and the combined frame is made once the columns are known to agree.
void construct(py::object self, py::object training_data, py::object validation_data, py::object testing_data,
               py::object feature_names, py::object categorical_features, py::object continuous_features,
               py::object date_features, py::object id_features, py::object history, py::object target_name,
               py::object prediction_name, py::object name, py::object target_categorical,
               py::object predictions_categorical) {
    SplitFrames frames = {training_data, validation_data, testing_data};
    // A split that is not there is None; anything else must be a frame.
    std::string dataset = native::str(py::type::of(self).attr("__name__"));
    for (size_t i = 0; i < std::size(SPLITS); ++i) require_frame(frames[i], SPLITS[i].key, dataset, Missing::allowed);
    // Only None is refused here. An empty list goes on, and then passes the later count check just
    // for frames of a single column, the target.
    if (feature_names.is_none()) native::value_error("No feature names specified.");
    py::object categorical = or_empty_list(categorical_features);
    py::object continuous = or_empty_list(continuous_features);
    py::object dates = or_empty_list(date_features);
    py::object ids = or_empty_list(id_features);
    // The caller's history list is stored as it is, without the copy that the feature lists get.
    self.attr("_history") = history.is_none() ? py::object(py::list()) : history;

    std::string member = dataset + ".__init__";
    for (const auto &frame : frames)
        if (!frame.is_none()) require_classic(frame, member, dataset_needs_classic);
    // Starts as a null handle, and the test after the loop asks whether it is still null, not
    // whether a schema is truthy. The first split given, in the order training, validation,
    // testing, supplies the schema for the absent ones.
    py::object schema;
    for (const auto &frame : frames) {
        if (frame.is_none()) continue;
        schema = frame.attr("schema");
        break;
    }
    if (!schema) native::value_error("Expected training, validation or test data.");
    // The empty frames are made in the session of the splits given, so that a
    // dataset can be built on a thread where no session is active.
    py::object session = session_of({frames[0], frames[1], frames[2]}, M["SparkSession"]);
    if (session.is_none()) native::value_error("Unable to create spark session.");
    // A frame without columns or rows, which the prediction properties return when the dataset has
    // no predictions.
    self.attr("empty_pred") = session.attr("createDataFrame")(py::list(), M["StructType"](py::list()));
    // Iterates by reference so that the array itself is updated. The empty frames share the given
    // split's schema, so they pass the column checks and fit into the union.
    for (auto &frame : frames)
        if (frame.is_none()) frame = session.attr("createDataFrame")(py::list(), py::arg("schema") = schema);

    // The default target is the last column: for columns a, b, y it is y. This works without
    // training data too, as frames[0] is then an empty frame with the schema of the first split
    // given.
    if (target_name.is_none()) target_name = native::item(frames[0].attr("columns"), -1);
    require_column(frames, target_name);
    if (!prediction_name.is_none()) require_column(frames, prediction_name);

    require_feature_names(feature_names, categorical, "Categorical feature \"");
    require_feature_names(feature_names, continuous, "Continuous feature\" ");
    require_feature_names(feature_names, dates, "Date feature\" ");
    require_feature_names(feature_names, ids, "ID feature\" ");
    // The lists made from distinct names keep the caller's order, the same in every run.
    py::list both;
    // Tests the lists as the caller gave them, before id and date names are taken out. A name that
    // is both categorical and continuous is therefore refused even if it is also an id feature.
    for (py::handle name : native::distinct(categorical))
        if (native::contains(continuous, name)) both.append(name);
    if (py::len(both) > 0)
        native::value_error("Features " + native::str(both) + " are bothcategorical and continuous.");
    // Being an id or date feature wins over the other two kinds. Categorical a, b, a with id
    // feature b leaves a alone, so that the stored lists do not name b twice under different
    // kinds.
    py::list kept_categorical = native::distinct_without(categorical, {ids, dates});
    py::list kept_continuous = native::distinct_without(continuous, {ids, dates});

    for (size_t i = 0; i < std::size(SPLITS); ++i) self.attr(SPLITS[i].state) = frames[i];
    self.attr("_feature_names") = list_of(feature_names);
    self.attr("_categorical_features") = list_of(kept_categorical);
    self.attr("_continuous_features") = list_of(kept_continuous);
    self.attr("_date_features") = list_of(dates);
    self.attr("_id_features") = list_of(ids);
    self.attr("_target_categorical") = target_categorical;
    self.attr("_target_name") = target_name;
    self.attr("_prediction_name") = prediction_name;
    self.attr("_prediction_categorical") = predictions_categorical;
    py::object id = py::str(M["uuid"].attr("uuid4")());
    self.attr("_id") = id;
    // Without a name the dataset goes by its id, a random UUID drawn for each object, so two
    // datasets over the same frames still differ in both.
    self.attr("_name") = name.is_none() ? id : name;
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();

    // Collects every unplaced feature before raising, so that one message names them all. The id
    // and date lists have to be searched as well, because their names were removed from the
    // categorical and continuous lists above.
    py::list unspecified;
    for (auto feature : self.attr("_feature_names")) {
        bool listed = false;
        for (const char *list : {"_categorical_features", "_continuous_features", "_id_features", "_date_features"})
            listed = listed || native::contains(self.attr(list), feature);
        if (!listed) unspecified.append(feature);
    }
    if (py::len(unspecified) > 0)
        native::value_error("Category of features " + native::set_str(unspecified) + " not specified.");

    py::object training_columns = frames[0].attr("columns");
    // The target is the one column that may be left out of the feature names. A frame with columns
    // a, b, score, y and target y has n = 4 and needs m = 3 names, so a prediction column score
    // has to be counted among them. Only the numbers are compared here, not the names.
    size_t n = py::len(training_columns), m = py::len(self.attr("_feature_names"));
    if (m + 1 != n)
        native::value_error("Expecting " + std::to_string(n) + " feature names but you provided " + std::to_string(m) + ".");
    // Starts at 1 because split 0 is the one compared against. The lists must agree in order as
    // well as in names: Spark's union pairs columns by position, and a different order would put
    // values under the wrong names.
    for (size_t i = 1; i < std::size(SPLITS); ++i) {
        py::object split_columns = frames[i].attr("columns");
        if (native::not_equals(training_columns, split_columns))
            native::value_error("Expecting " + std::to_string(n) + " features in " + FEATURES_IN_SPLIT[i] +
                                " but you provided " + std::to_string(py::len(split_columns)) + ".");
    }

    // The union has the partitions of all three splits; coalescing them (which
    // never shuffles) to as many as the largest split has keeps its
    // parallelism, so that a small split in few partitions (a validation file
    // read as one) does not make every later job over all data run as few
    // tasks. Splits without partitions (limit(0), where("false")) still give
    // the combined frame one partition: coalesce refuses zero.
    long partitions = 1;
    // Splits with 200, 1 and 8 partitions give a union of 209, which is then coalesced to 200.
    for (const auto &frame : frames)
        partitions = std::max(partitions, frame.attr("rdd").attr("getNumPartitions")().cast<long>());
    // Spark's union keeps duplicate rows, so a row present in two splits counts twice in the
    // combined data.
    py::object all_data = frames[0].attr("union")(frames[1]).attr("union")(frames[2]);
    // persist only marks the frame for caching; the first action that runs over it fills the
    // cache, and nothing is computed here.
    self.attr("_all_data") = all_data.attr("coalesce")(partitions).attr("persist")();

    // Leaves out the id features, the date features and the target, but not a prediction column
    // listed among the feature names. It is worked out once: assigning categorical_features or
    // continuous_features later does not alter it, as those setters move names between their two
    // lists.
    py::list non_id_date;
    for (auto feature : self.attr("_feature_names"))
        if (!native::contains(self.attr("_id_features"), feature) && !native::contains(self.attr("_date_features"), feature) &&
            native::not_equals(feature, target_name))
            non_id_date.append(feature);
    self.attr("_non_id_date_features") = non_id_date;
}

// ------------------------------------------------------------- members

// The annotations the members carry, resolved once when the class is made.
struct Types {
    py::object str = native::builtin("str"), boolean = native::builtin("bool"), integer = native::builtin("int"),
               floating = native::builtin("float");
    py::object frame = M["DataFrame"];
    // The ellipsis makes this Tuple[str, ...], a tuple of any length, rather than a tuple of one
    // string.
    py::object names = M["Tuple"][py::make_tuple(native::builtin("str"), py::ellipsis())];
    py::object history = M["List"][M["Tuple"][py::make_tuple(native::builtin("str"), native::builtin("str"), native::builtin("dict"))]];
    py::object segment = M["DatasetSegment"];
    py::object all = M["DatasetSegment"].attr("ALL");
    py::object number = M["Number"];
};

// `dataset_segment`, defaulting to DatasetSegment.ALL.
arg segment_arg(const Types &t) { return arg("dataset_segment").ann(t.segment) = t.all; }

// A getter of the attribute as it is stored, and as a tuple.
auto stored(const char *attribute) {
    // The closure keeps the pointer, not the text, and outlives the building of the class, so the
    // argument must have static storage, such as a string literal. The object itself is returned:
    // a caller who edits the `history` list or the `checksum` dict edits the dataset's own.
    return [attribute](py::object self) -> py::object { return self.attr(attribute); };
}
// Builds a new tuple on each read, so callers cannot change the stored list through it, and a list
// replaced by a setter is picked up.
auto stored_tuple(const char *attribute) {
    return [attribute](py::object self) -> py::object { return py::tuple(self.attr(attribute)); };
}
auto length_of(const char *attribute) {
    return [attribute](py::object self) { return py::int_(py::len(self.attr(attribute))); };
}

void add_identity(native::ClassBuilder &cls, const Types &t) {
    cls.property({.name = "data_backend", .returns = M["DataBackend"]},
                 [](py::object) -> py::object { return M["DataBackend"].attr("SPARK"); });
    cls.property({.name = "overall_checksum", .returns = t.str}, stored("_overall_checksum"));
    cls.property({.name = "checksum", .returns = M["Dict"][py::make_tuple(t.str, t.str)]}, stored("_checksum"));
    cls.property({.name = "history", .returns = t.history}, stored("_history"));
    cls.property({.name = "id", .returns = t.str}, stored("_id"));
    cls.property({.name = "name", .returns = t.str}, stored("_name"));
    // Measures the public feature_names property, not the stored list, so id, date, target and
    // prediction columns are not counted. Names a, b, id and score, with id as id feature and
    // score as prediction, give 2.
    cls.property({.name = "number_of_features", .returns = t.integer}, length_of("feature_names"));
    cls.property({.name = "number_of_id_features", .returns = t.integer}, length_of("_id_features"));
    cls.property({.name = "number_of_date_features", .returns = t.integer}, length_of("_date_features"));
}

void add_counts(native::ClassBuilder &cls, const Types &t) {
    // Unlike the getters of add_identity, a count runs a Spark job over the segment's frame.
    auto count = [](const char *state) {
        return [state](py::object self) -> py::object { return self.attr(state).attr("count")(); };
    };
    cls.memoised_property({.name = ALL_DATA.samples, .returns = t.integer}, count(ALL_DATA.state));
    for (const Segment &split : SPLIT_SEGMENTS)
        cls.memoised_property({.name = split.samples, .returns = t.integer}, count(split.state));
}

// The columns named by the attribute `names` of the segment's frame.
auto listed_frame(const char *state, const char *names) {
    // Both attributes are looked up at each read. The select is lazy: it describes a new frame and
    // reads no rows.
    return [state, names](py::object self) { return select(self.attr(state), self.attr(names)); };
}

auto target_frame(const char *state) {
    return [state](py::object self) -> py::object {
        return self.attr(state).attr("select")(column(self.attr("_target_name")));
    };
}

auto prediction_frame(const char *state) {
    return [state](py::object self) -> py::object {
        // has_predictions is looked up on the object, so a subclass may redefine it. The separate
        // None test keeps a missing name from reaching column() even if that property answers
        // true.
        py::object prediction_name = self.attr("_prediction_name");
        if (native::truthy(self.attr("has_predictions")) && !prediction_name.is_none())
            return self.attr(state).attr("select")(column(prediction_name));
        // This frame has no rows whatever the size of the segment, so its count cannot be matched
        // against that of the target frame.
        return self.attr("empty_pred");
    };
}

void add_frames(native::ClassBuilder &cls, const Types &t) {
    auto frame_property = [&](const char *name, auto getter) { cls.property({.name = name, .returns = t.frame}, getter); };
    auto feature_frames = [&](const Segment &segment) {
        frame_property(segment.features, listed_frame(segment.state, "_non_id_date_features"));
        frame_property(segment.id_features, listed_frame(segment.state, "_id_features"));
        frame_property(segment.date_features, listed_frame(segment.state, "_date_features"));
    };
    // Goes by all_feature_names, which keeps id and date features but drops the target and the
    // prediction column.
    frame_property("all_features", [](py::object self) {
        return select(self.attr("_all_data"), list_of(self.attr("all_feature_names")));
    });
    feature_frames(ALL_DATA);
    for (const Segment &split : SPLIT_SEGMENTS) {
        feature_frames(split);
        frame_property(split.target, target_frame(split.state));
    }
    frame_property(ALL_DATA.target, target_frame(ALL_DATA.state));
    frame_property(ALL_DATA.prediction, prediction_frame(ALL_DATA.state));
    for (const Segment &split : SPLIT_SEGMENTS) frame_property(split.prediction, prediction_frame(split.state));
}

// The setter of one feature list (`chosen`), rebuilding the other (`other`)
// from the feature names that are neither chosen, id nor date features. The
// chosen list holds the distinct names given, in their order.
auto feature_list_setter(const char *chosen, const char *other) {
    return [chosen, other](py::object self, py::object value) {
        // Target and prediction names are accepted here and dropped two lines below, so only names
        // the dataset does not know raise. With features a, b, c, d, id feature d and target y,
        // assigning b, y to categorical_features stores b there and a, c as the continuous
        // features.
        py::list unknown = native::distinct_without(value, {self.attr("_feature_names"), self.attr("get_restricted_features")()});
        if (!unknown.empty()) native::value_error("Feature(s) " + native::set_str(unknown) + " not in dataset features.");
        py::list chosen_names = native::distinct_without(value, {self.attr("get_restricted_features")()});
        self.attr(chosen) = chosen_names;
        // The other list is rebuilt from nothing, not adjusted. Its earlier content is lost, and
        // each feature that is neither chosen, id nor date lands in it.
        py::list rest;
        for (auto feature : self.attr("_feature_names"))
            if (!native::contains(chosen_names, feature) && !native::contains(self.attr("_id_features"), feature) &&
                !native::contains(self.attr("_date_features"), feature))
                rest.append(feature);
        self.attr(other) = rest;
        // The chosen list can still hold an id or date name at this point, since only restricted
        // names were taken out of it. The check receives the stored lists themselves, not copies.
        py::list others;
        others.append(self.attr("_id_features"));
        others.append(self.attr("_date_features"));
        M["ensure_mutual_exclusion"](self.attr(chosen), others);
    };
}

// The names of `_feature_names` that are not restricted, and, when
// `exclude_id_date` is set, neither id nor date features.
auto feature_name_tuple(bool exclude_id_date) {
    return [exclude_id_date](py::object self) {
        // Asked for on each read through the object's method, so a subclass that restricts more
        // names changes both feature name properties.
        py::object restricted = self.attr("get_restricted_features")();
        py::list kept;
        for (auto feature : self.attr("_feature_names")) {
            if (native::contains(restricted, feature)) continue;
            if (exclude_id_date && (native::contains(self.attr("_id_features"), feature) || native::contains(self.attr("_date_features"), feature)))
                continue;
            kept.append(feature);
        }
        return py::tuple(kept);
    };
}

void add_names(native::ClassBuilder &cls, const Types &t) {
    cls.property({.name = "prediction_name", .returns = M["Optional"][t.str]}, stored("_prediction_name"));
    // Without predictions there is no kind of prediction to report, and the target's kind is
    // returned whatever flag the constructor was given.
    cls.property({.name = "prediction_categorical", .returns = t.boolean}, [](py::object self) -> py::object {
        return native::truthy(self.attr("has_predictions")) ? self.attr("_prediction_categorical") : self.attr("target_categorical");
    });
    cls.property({.name = "has_predictions", .returns = t.boolean},
                 [](py::object self) { return py::bool_(!self.attr("_prediction_name").is_none()); });
    std::vector<arg> setter = {arg("self"), arg("value").ann(M["Sequence"][t.str])};
    // Assigning either of these two properties also rewrites the other, so after assigning both in
    // turn, the second assignment decides the content of both lists.
    cls.property({.name = "categorical_features", .returns = t.names}, stored_tuple("_categorical_features"),
                 feature_list_setter("_categorical_features", "_continuous_features"), setter);
    cls.property({.name = "continuous_features", .returns = t.names}, stored_tuple("_continuous_features"),
                 feature_list_setter("_continuous_features", "_categorical_features"), setter);
    // The flag is the difference between the two: all_feature_names keeps id and date features,
    // feature_names leaves them out.
    cls.property({.name = "all_feature_names", .returns = t.names}, feature_name_tuple(false));
    cls.property({.name = "feature_names", .returns = t.names}, feature_name_tuple(true));
    cls.property({.name = "id_feature_names", .returns = t.names}, stored_tuple("_id_features"));
    cls.property({.name = "date_feature_names", .returns = t.names}, stored_tuple("_date_features"));
    cls.property({.name = "target_categorical", .returns = t.boolean},
                 [](py::object self) -> py::object { return self.attr("is_target_categorical")(); });
    cls.property({.name = "target_name", .returns = t.str}, stored("_target_name"));
}

// The column `name` of the frame, filtered by `mask` unless it is "".
py::object masked_feature(py::handle frame, py::handle name, py::handle mask) {
    // Filters before selecting, while the frame still has all its columns, so the mask may test
    // columns other than `name`, such as "age > 30" on the column income.
    return filtered(frame, mask).attr("select")(column(name));
}

py::object feature(py::object self, py::object name, py::object mask) {
    py::object frame = self.attr(ALL_DATA.state);
    // Without a mask the call stays outside the try, so an unknown column raises Spark's own error
    // rather than one that blames the mask.
    if (native::equals(mask, py::str(""))) return masked_feature(frame, name, mask);
    try {
        // Classic PySpark frames analyse a filter when it is made, so a malformed mask or an
        // unknown column in it raises here, not at a later action. The same handler also catches a
        // wrong feature name, which is why the message gives both.
        return masked_feature(frame, name, mask);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and must pass through
        // unchanged instead of turning into a ValueError.
        if (!e.matches(PyExc_Exception)) throw;
        native::raise_from(PyExc_ValueError,
                           "Problem with mask \"" + native::str(mask) + "\" for feature \"" + native::str(name) + "\"", e);
    }
}

// Whether `afeature` is in the list held by the attribute.
auto membership(const char *list) {
    // A name the dataset does not know gives False, as does one that is in another list.
    return [list](py::object self, py::object afeature) { return py::bool_(native::contains(self.attr(list), afeature)); };
}

py::object is_numerical(py::object self, py::object afeature) {
    // Goes by the column's type in the combined frame, not by the feature lists: an integer column
    // declared categorical is still numerical.
    for (py::handle field : schema_fields(self.attr("_all_data")))
        if (native::equals(field.attr("name"), afeature))
            return py::bool_(native::contains(self.attr("spark_numeric_types"), field.attr("dataType").attr("typeName")()));
    // A name without a column gives None rather than False. Both are falsy, so a caller who needs
    // to tell them apart must test for None.
    return py::none();
}

void add_accessors(native::ClassBuilder &cls, const Types &t) {
    auto feature_spec = [&t](const char *name) {
        return native::Spec{name, {arg("self"), arg("name").ann(t.str), arg("mask").ann(t.str) = ""}, nullptr, t.frame};
    };
    cls.method(feature_spec(ALL_DATA.feature), feature);
    // The accessors of the splits let errors from a mask through as Spark raises them; the
    // ValueError that names mask and feature comes from the all-data accessor alone.
    for (const Segment &split : SPLIT_SEGMENTS)
        cls.method(feature_spec(split.feature), [state = split.state](py::object self, py::object name, py::object mask) {
            return masked_feature(self.attr(state), name, mask);
        });

    native::Spec predicate = {.params = {arg("self"), arg("afeature").ann(t.str)}, .returns = t.boolean};
    // Takes the spec by value, so each call names a copy and the shared `predicate` stays as it is
    // for the next one.
    auto named = [](native::Spec spec, const char *name) {
        spec.name = name;
        return spec;
    };
    cls.method({"is_target_categorical", {arg("self")}, nullptr, t.boolean}, stored("_target_categorical"));
    cls.method(named(predicate, "is_numerical"), is_numerical);
    cls.method(named(predicate, "is_categorical_feature"), membership("_categorical_features"));
    cls.method(named(predicate, "is_continuous_feature"), membership("_continuous_features"));
    cls.method({"is_target_continuous", {arg("self")}, nullptr, t.boolean},
               [](py::object self) { return py::bool_(!native::truthy(self.attr("_target_categorical"))); });
    cls.method(named(predicate, "is_id_feature"), membership("_id_features"));
    cls.method(named(predicate, "is_date_feature"), membership("_date_features"));
    // The names kept out of the feature name properties and dropped by the list setters: the
    // target, followed by the prediction column when there is one.
    cls.method({"get_restricted_features", {arg("self")}, nullptr, t.names}, [](py::object self) -> py::object {
        py::object prediction_name = self.attr("prediction_name");
        if (prediction_name.is_none()) return py::make_tuple(self.attr("_target_name"));
        return py::make_tuple(self.attr("_target_name"), prediction_name);
    });
    // toPandas brings every row of the combined data into the driver's memory.
    cls.method({"to_dataframe", {arg("self")}, nullptr, M["pd"].attr("DataFrame")},
               [](py::object self) -> py::object { return self.attr("_all_data").attr("toPandas")(); });
}

// ------------------------------------------------------------ statistics

// The segment column through the dataset's own get_segment_data, by keyword.
py::object segment_column(py::handle dataset, py::handle name, py::handle dataset_segment, py::handle mask) {
    // Calls the method on the Python object rather than segment_data directly, so that overrides
    // and the memoised registration take effect. The keywords free it from the parameter order of
    // another dataset's class, which combined_std may pass in.
    return dataset.attr("get_segment_data")(py::arg("name") = name, py::arg("dataset_segment") = dataset_segment,
                                            py::arg("mask") = mask);
}

py::object segment_data(py::object self, py::object name, py::object dataset_segment, py::object mask) {
    const Segment &segment = segment_of(dataset_segment);
    // Any column but the target goes to the segment's accessor: "age" in the training segment
    // becomes feature_training("age", mask).
    if (native::not_equals(name, self.attr("target_name"))) return self.attr(segment.feature)(name, mask);
    if (native::equals(mask, py::str(""))) return self.attr(segment.target);
    // The target property holds the target column alone, so a mask such as "age > 30" has to be
    // applied to the segment's full frame before the target is selected.
    return self.attr(segment.state).attr("filter")(mask).attr("select")(column(self.attr("target_name")));
}

py::object filter_count(py::object self, py::object condition, py::object dataset_segment) {
    py::object frame = self.attr(segment_of(dataset_segment).state);
    // Spark keeps the rows for which the condition is true. Where it evaluates to null, as "age >
    // 30" does for a null age, the row is not counted.
    if (!native::equals(condition, py::str(""))) frame = frame.attr("filter")(py::arg("condition") = condition);
    return frame.attr("count")();
}

// A statistic of the segment column: the single value of a one-row aggregate.
template <typename Expression>
auto aggregate(Expression expression) {
    return [expression](py::object self, py::object name, py::object dataset_segment, py::object mask) {
        Col aggregated = expression(name);
        return first_value(segment_column(self, name, dataset_segment, mask).attr("select")(aggregated));
    };
}

py::object combined_std(py::object self, py::object other_dataset, py::object name, py::object dataset_segment,
                        py::object mask) {
    // Checked before any column is fetched, because the union below needs both columns to be Spark
    // frames.
    if (native::not_equals(other_dataset.attr("data_backend"), self.attr("data_backend")))
        native::value_error("Incompatible dataset backends");
    py::object mine = segment_column(self, name, dataset_segment, mask);
    py::object theirs = segment_column(other_dataset, name, dataset_segment, mask);
    // The deviation is taken over the pooled rows, not combined from two results. It is the sample
    // deviation, with divisor n - 1: values 1, 3 here and 5, 7 there have mean 4 and squares
    // summing to 20, so the result is sqrt(20 / 3), about 2.58. The union keeps the first frame's
    // column name, by which the column is found.
    return first_value(mine.attr("union")(theirs).attr("select")(F("stddev")(column(name))));
}

bool is_missing(py::handle value) {
    return value.is_none() || (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())));
}

// Distinct values in ascending order; nulls and NaN are no categories.
py::object feature_categories(py::object self, py::object name, py::object dataset_segment, py::object mask) {
    py::list values;
    // dropDuplicates leaves the work of finding distinct values to Spark, but all of them are then
    // collected, so a column with many distinct values costs that much driver memory.
    for (auto row : segment_column(self, name, dataset_segment, mask).attr("dropDuplicates")().attr("collect")()) {
        py::object value = row[name];
        // Must happen before the sort: Python cannot order None against other values, and NaN
        // compares false with everything, which would leave the order undefined.
        if (!is_missing(value)) values.append(value);
    }
    return py::tuple(native::builtin("sorted")(values));
}

py::object all_identical(py::object self, py::object name, py::object dataset_segment, py::object mask) {
    // Two distinct values already settle the answer, so no more are fetched. Null counts as a
    // value here: a column of nulls alone is identical, one of 5 and null is not. A segment
    // without rows gives False.
    py::object rows = segment_column(self, name, dataset_segment, mask).attr("dropDuplicates")().attr("limit")(2).attr("collect")();
    return py::bool_(py::len(rows) == 1);
}

py::object median(py::object self, py::object name, py::object dataset_segment, py::object mask) {
    // The percentage is passed as a list, so the result is an array of one, unpacked at the end.
    // The value comes from the data and is not an average of the middle two: 1, 2, 3, 4 gives 2.
    // An accuracy of 10000 allows a relative rank error of 1/10000.
    Col percentile = F("percentile_approx")(column(name), py::list(py::make_tuple(0.5)), 10000);
    py::object value = first_value(segment_column(self, name, dataset_segment, mask).attr("select")(percentile.attr("alias")("median")));
    // Without any non-null value the aggregate is null instead of an array, and indexing it would
    // fail.
    if (value.is_none()) return nan();
    return native::item(value, 0);
}

// The engine's mean; of a decimal column, the engine's decimal mean where it
// holds the result, otherwise the mean of the values as doubles. The engine
// sums decimals in their type widened by 10 digits, at most 38, and gives the
// mean 4 more places within 38 digits: of a decimal(38,18) column (the type of
// Python decimals) a sum past 1e20, or a mean of 1e16 or more, overflows.
// Both come from one aggregate.
py::object mean(py::object self, py::object name, py::object dataset_segment, py::object mask) {
    py::object values = segment_column(self, name, dataset_segment, mask);
    Col value = column(name);
    // The segment frame has a single column, so its first schema field is the type of the
    // requested one.
    if (!py::isinstance(native::item(schema_fields(values), 0).attr("dataType"), M["DecimalType"]))
        return first_value(values.attr("select")(Col(F("mean")(value)).attr("alias")("mean")));
    py::object means = only_row(values.attr("select")(F("try_avg")(value), F("mean")(value.attr("cast")("double"))));
    py::object exact = native::item(means, 0);
    // try_avg gives null on overflow where a plain average may raise. It is null for a column
    // without values too, but then the mean of doubles is null as well and None is returned.
    return exact.is_none() ? native::item(means, 1) : exact;
}

py::object quantiles(py::object self, py::object name, py::object quantile_vals, py::object dataset_segment, py::object mask) {
    // The accuracy of 100 is coarser than that of median: a rank may be off by 1/100 of the rows,
    // 10,000 in a million, so the quantile at 0.5 can differ from the median. A column without
    // values gives None here, not NaN.
    Col percentile = F("percentile_approx")(column(name), quantile_vals, 100);
    py::object rows = segment_column(self, name, dataset_segment, mask).attr("select")(percentile.attr("alias")("quantiles")).attr("collect")();
    return native::item(rows, 0)["quantiles"];
}

void add_segment_members(native::ClassBuilder &cls, const Types &t) {
    std::vector<arg> segment_params = {arg("self"), arg("name").ann(t.str), segment_arg(t), arg("mask").ann(t.str) = ""};
    auto statistic = [&](const char *name, py::object returns, auto impl) {
        cls.method({name, segment_params, nullptr, returns}, impl);
    };
    cls.memoised({"get_segment_data", segment_params, nullptr, t.frame}, segment_data);
    cls.memoised({"filter_count", {arg("self"), arg("condition").ann(t.str), segment_arg(t)}, nullptr, t.integer},
                 filter_count);
    statistic("feature_min", {}, aggregate([](py::handle name) { return F("min")(column(name)); }));
    statistic("feature_max", M["Any"], aggregate([](py::handle name) { return F("max")(column(name)); }));
    cls.method({"feature_combined_std",
                {arg("self"), arg("other_dataset").ann(py::str("AbstractDataset[DataFrame, DataFrame]")), arg("name").ann(t.str),
                 segment_arg(t), arg("mask").ann(t.str) = ""},
                nullptr, t.floating},
               combined_std);
    statistic("get_feature_categories", M["Tuple"], feature_categories);
    statistic("all_identical", t.boolean, all_identical);
    statistic("median", t.number, median);
    statistic("mean", t.number, mean);
    cls.method({"quantiles",
                {arg("self"), arg("name").ann(t.str), arg("quantile_vals").ann(M["List"][t.floating]), segment_arg(t),
                 arg("mask").ann(t.str) = ""},
                nullptr, M["List"][t.number]},
               quantiles);
}

py::object metric_calculation_params(py::object self, py::object condition) {
    py::object target_name = self.attr("target_name"), prediction_name = self.attr("prediction_name");
    // The prediction name may be None, which metric_calculation_frame skips. The tuple below gives
    // the prediction name before the target name, the reverse of the order used here.
    py::object frame = metric_calculation_frame(self, condition, {target_name, prediction_name});
    return py::make_tuple(frame, prediction_name, target_name, py::none());
}

py::object build_class(const Types &t) {
    native::ClassBuilder cls("spark.datasets.base_spark_dataset", "BaseSparkDatasetMixin", py::tuple(),
                             "\n    Spark Dataset Mixin\n    ");
    cls.attr("spark_numeric_types", numeric_type_names());
    // These parameters correspond one for one, in order, to those of `construct`, with
    // predictions_categorical last. A change to either list has to be made in the other.
    cls.method({"__init__", dataset_parameters({}, {arg("predictions_categorical").ann(t.boolean) = true})}, construct);
    add_identity(cls, t);
    add_counts(cls, t);
    add_frames(cls, t);
    add_names(cls, t);
    add_accessors(cls, t);
    add_data_profile_members(cls);
    add_histogram_members(cls);
    add_segment_members(cls, t);
    add_integrity_check_members(cls);
    cls.method({"get_metric_calculation_params", {arg("self"), arg("condition").ann(t.str) = ""}, nullptr, M["Tuple"]},
               metric_calculation_params);
    return cls.build();
}

}  // namespace

// Subclasses add parameters at two places: between target_name and prediction_name, and at the
// end. The typing names are imported here directly instead of being read from the module, so the
// function does not depend on init_base_spark_dataset having run.
std::vector<arg> dataset_parameters(std::vector<arg> after_target_name, std::vector<arg> last) {
    py::object Optional = native::import("typing", "Optional"), Sequence = native::import("typing", "Sequence");
    py::object List = native::import("typing", "List"), Tuple = native::import("typing", "Tuple");
    py::object str = native::builtin("str"), flag = native::builtin("bool");
    py::object frame = Optional[native::import("pyspark.sql.dataframe", "DataFrame")];
    py::object names = Optional[Sequence[str]], text = Optional[str];
    py::object history = Optional[List[Tuple[py::make_tuple(str, str, native::builtin("dict"))]]];
    std::vector<arg> params = {
        arg("self"),
        arg("training_data").ann(frame) = nullptr,
        arg("validation_data").ann(frame) = nullptr,
        arg("testing_data").ann(frame) = nullptr,
        arg("feature_names").ann(names) = nullptr,
        arg("categorical_features").ann(names) = nullptr,
        arg("continuous_features").ann(names) = nullptr,
        arg("date_features").ann(names) = nullptr,
        arg("id_features").ann(names) = nullptr,
        arg("history").ann(history) = nullptr,
        arg("target_name").ann(text) = nullptr,
    };
    params.insert(params.end(), after_target_name.begin(), after_target_name.end());
    params.push_back(arg("prediction_name").ann(text) = nullptr);
    params.push_back(arg("name").ann(text) = nullptr);
    params.push_back(arg("target_categorical").ann(flag) = true);
    params.insert(params.end(), last.begin(), last.end());
    return params;
}

// The parameters of dataset_parameters but `self`, in the order the datasets
// hand them on (id_features before date_features, target_categorical before
// name), which a subclass's constructor between them sees.
constexpr const char *BASE_KEYWORDS[] = {
    "training_data", "validation_data", "testing_data", "feature_names", "categorical_features", "continuous_features",
    "id_features", "date_features", "history", "target_name", "prediction_name", "target_categorical", "name",
};

BaseKeywords::BaseKeywords(const native::Spec &constructor) {
    // The 13 keywords and `self` make the 14 parameters of the plain list. A parameter added there
    // but not here would otherwise be dropped silently on its way to the base constructor. The
    // check compares counts, so a renamed parameter is not caught by it.
    if (std::size(BASE_KEYWORDS) + 1 != dataset_parameters({}, {}).size())
        native::raise(PyExc_TypeError, "the base keywords are not the shared constructor parameters");
    // Looks up each parameter in the constructor's spec once, so that a call merely reads the
    // arguments at the places found.
    for (const char *name : BASE_KEYWORDS) keywords_.emplace_back(name, constructor.param(name));
}

py::dict BaseKeywords::operator()(const native::Call &call) const {
    py::dict keywords;
    // A Python dict keeps insertion order, so the keywords come out in the order of BASE_KEYWORDS.
    for (const auto &[name, param] : keywords_) keywords[py::str(name)] = call[param];
    return keywords;
}

py::object metric_calculation_frame(py::handle dataset, py::handle condition, std::initializer_list<py::handle> more) {
    py::list names;
    auto add = [&names](py::handle name) {
        // Skips absent names and those already taken. Features a, score with more names y, score
        // give a, score, y: selecting score twice would make later references to it ambiguous in
        // Spark.
        if (!name.is_none() && !native::contains(names, name)) names.append(name);
    };
    for (py::handle feature : dataset.attr("_non_id_date_features")) add(feature);
    for (py::handle name : more) add(name);
    // The rows come from the validation split. The condition is applied before the select, so it
    // may use id or date columns that the result does not carry.
    return select(filtered(dataset.attr("_validation_data"), condition), names);
}

void init_base_spark_dataset(py::module_ &m) {
    M.attach(m);
    m.attr("__doc__") = "Define Abstract Dataset class";
    native::imports(m, {
        {"math"},
        {"uuid"},
        {"functools", {"lru_cache"}},
        {"numbers", {"Number"}},
        {"typing", {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple"}},
        {"pandas", native::as("pd")},
        {"pyspark.sql.functions", native::as("F")},
        {"tovaq.dataprofile", {"DataProfile", "FeatureDataProfile", "FeatureType"}},
        {"tovaq.datasets", {"AbstractDataset", "DataBackend", "DatasetSegment"}},
        {"tovaq.utils", {"ensure_mutual_exclusion"}},
        {"pyspark.sql", {"SparkSession"}},
        {"pyspark.sql.dataframe", {"DataFrame"}},
        {"pyspark.sql.functions",
         {"col", "format_string", "lit", {"count", "spark_count"}, {"max", "spark_max"}, {"min", "spark_min"},
          {"mean", "spark_mean"}, {"stddev", "spark_std"}}},
        {"pyspark.sql.types",
         {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType", "StringType",
          "StructType"}},
        {"spark.utils", {"computeNumericHistogram"}},
    });
    // The most columns whose exact distinct counts the data profile takes in
    // its one aggregate; beyond it they come from a query of their own.
    m.attr("_PROFILE_DISTINCT_IN_AGGREGATE_UP_TO") = 8;
    // Types looks its names up in the module, so this must follow the imports. The temporary lasts
    // until the end of this statement, so the members may use it while being registered but must
    // not keep a reference to it.
    m.attr("BaseSparkDatasetMixin") = build_class(Types());
}

}  // namespace spark

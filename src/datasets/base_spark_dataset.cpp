// spark.datasets.base_spark_dataset: the behaviour every Spark dataset shares.
#include "datasets/base_spark_dataset.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.datasets.base_spark_dataset");

using native::arg;
using native::Call;
using native::Impl;

bool eq(py::handle a, py::handle b) { return native::equals(a, b); }
bool ne(py::handle a, py::handle b) { return native::not_equals(a, b); }
bool is_empty_text(py::handle text) { return eq(text, py::str("")); }

py::object set_of(py::handle items) { return native::builtin("set")(items); }
py::list list_of(py::handle items) { return native::builtin("list")(items); }

// The quoted columns of `names`, in order.
py::list columns(py::handle names) {
    py::list result;
    for (auto name : names) result.append(column(name));
    return result;
}

py::object select(py::handle frame, py::handle names) { return frame.attr("select")(columns(names)); }

// ------------------------------------------------------------ segments

// A segment of the data: the suffix of its accessors and its frame.
struct Source {
    const char *suffix;
    const char *frame;
};

const Source ALL_DATA = {"", "_all_data"};
const Source SPLITS[] = {{"_training", "_training_data"}, {"_validation", "_validation_data"}, {"_testing", "_testing_data"}};

std::string member(const char *stem, const Source &source) { return std::string(stem) + source.suffix; }

// TRAINING, VALIDATION and TESTING pick their split; anything else all data.
const Source &segment_source(py::handle dataset_segment) {
    py::object segments = M["DatasetSegment"];
    const char *names[] = {"TRAINING", "VALIDATION", "TESTING"};
    for (int i = 0; i < 3; ++i)
        if (eq(dataset_segment, segments.attr(names[i]))) return SPLITS[i];
    return ALL_DATA;
}

// ---------------------------------------------------------- construction

const char *const TARGET_MISSES[] = {" not in training data", " not in validation data", " not in test data"};

void require_column(const py::object (&splits)[3], py::handle name) {
    for (int i = 0; i < 3; ++i)
        if (!native::contains(splits[i].attr("columns"), name)) native::value_error(native::str(name) + TARGET_MISSES[i]);
}

void require_feature_names(py::handle feature_names, py::handle kind_names, const char *prefix) {
    for (auto name : set_of(kind_names))
        if (!native::contains(feature_names, name))
            native::value_error(prefix + native::str(name) + "\" not present in features.");
}

py::object or_empty_list(py::object names) { return names.is_none() ? py::object(py::list()) : names; }

py::object construct(const Call &c) {
    py::object self = c.self();
    // A split that is not there is None; anything else must be a frame.
    std::string dataset = native::str(py::type::of(self).attr("__name__"));
    for (const char *split : {"training_data", "validation_data", "testing_data"})
        require_frame(c[split], split, dataset, Missing::allowed);
    py::object feature_names = c["feature_names"];
    if (feature_names.is_none()) native::value_error("No feature names specified.");
    py::object categorical = or_empty_list(c["categorical_features"]);
    py::object continuous = or_empty_list(c["continuous_features"]);
    py::object dates = or_empty_list(c["date_features"]);
    py::object ids = or_empty_list(c["id_features"]);
    py::object history = c["history"];
    self.attr("_history") = history.is_none() ? py::object(py::list()) : history;

    py::object splits[3] = {c["training_data"], c["validation_data"], c["testing_data"]};
    std::string member = native::str(py::type::of(self).attr("__name__")) + ".__init__";
    for (const auto &split : splits)
        if (!split.is_none()) require_classic(split, member, dataset_needs_classic);
    py::object schema;
    for (const auto &split : splits) {
        if (split.is_none()) continue;
        schema = split.attr("schema");
        break;
    }
    if (!schema) native::value_error("Expected training, validation or test data.");
    // The empty frames are made in the session of the splits given, so that a
    // dataset can be built on a thread where no session is active.
    py::object session = session_of({splits[0], splits[1], splits[2]}, M["SparkSession"]);
    if (session.is_none()) native::value_error("Unable to create spark session.");
    self.attr("empty_pred") = session.attr("createDataFrame")(py::list(), M["StructType"](py::list()));
    for (auto &split : splits)
        if (split.is_none()) split = session.attr("createDataFrame")(py::list(), py::arg("schema") = schema);

    py::object target_name = c["target_name"];
    if (target_name.is_none()) target_name = splits[0].attr("columns")[py::int_(-1)];
    require_column(splits, target_name);
    py::object prediction_name = c["prediction_name"];
    if (!prediction_name.is_none()) require_column(splits, prediction_name);

    require_feature_names(feature_names, categorical, "Categorical feature \"");
    require_feature_names(feature_names, continuous, "Continuous feature\" ");
    require_feature_names(feature_names, dates, "Date feature\" ");
    require_feature_names(feature_names, ids, "ID feature\" ");
    py::list both = list_of(set_of(categorical).attr("intersection")(continuous));
    if (py::len(both) > 0)
        native::value_error("Features " + native::str(both) + " are bothcategorical and continuous.");
    py::list kept_categorical = list_of(set_of(categorical).attr("difference")(ids, dates));
    py::list kept_continuous = list_of(set_of(continuous).attr("difference")(ids, dates));

    self.attr("_training_data") = splits[0];
    self.attr("_validation_data") = splits[1];
    self.attr("_testing_data") = splits[2];
    self.attr("_feature_names") = list_of(feature_names);
    self.attr("_categorical_features") = list_of(kept_categorical);
    self.attr("_continuous_features") = list_of(kept_continuous);
    self.attr("_date_features") = list_of(dates);
    self.attr("_id_features") = list_of(ids);
    self.attr("_target_categorical") = c["target_categorical"];
    self.attr("_target_name") = target_name;
    self.attr("_prediction_name") = prediction_name;
    self.attr("_prediction_categorical") = c["predictions_categorical"];
    py::object id = py::str(M["uuid"].attr("uuid4")());
    self.attr("_id") = id;
    py::object name = c["name"];
    self.attr("_name") = name.is_none() ? id : name;
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();

    py::list unspecified;
    for (auto feature : self.attr("_feature_names")) {
        bool has_kind = false;
        for (const char *kind : {"_categorical_features", "_continuous_features", "_id_features", "_date_features"})
            has_kind = has_kind || native::contains(self.attr(kind), feature);
        if (!has_kind) unspecified.append(feature);
    }
    if (py::len(unspecified) > 0)
        native::value_error("Category of features " + native::str(set_of(unspecified)) + " not specified.");

    py::object training_columns = splits[0].attr("columns");
    size_t n = py::len(training_columns), m = py::len(self.attr("_feature_names"));
    if (m + 1 != n)
        native::value_error("Expecting " + std::to_string(n) + " feature names but you provided " + std::to_string(m) + ".");
    const char *split_words[] = {"validationdata", "testdata"};
    for (int i = 1; i < 3; ++i) {
        py::object split_columns = splits[i].attr("columns");
        if (ne(training_columns, split_columns))
            native::value_error("Expecting " + std::to_string(n) + " features in " + split_words[i - 1] +
                                " but you provided " + std::to_string(py::len(split_columns)) + ".");
    }

    // A split without partitions (limit(0), where("false")) still gives the
    // combined frame one partition: coalesce refuses zero.
    long partitions = splits[1].attr("rdd").attr("getNumPartitions")().cast<long>();
    py::object all_data = splits[0].attr("union")(splits[1]).attr("union")(splits[2]);
    self.attr("_all_data") = all_data.attr("coalesce")(std::max(partitions, 1L)).attr("persist")();

    py::list non_id_date;
    for (auto feature : self.attr("_feature_names"))
        if (!native::contains(self.attr("_id_features"), feature) && !native::contains(self.attr("_date_features"), feature) &&
            ne(feature, target_name))
            non_id_date.append(feature);
    self.attr("_non_id_date_features") = non_id_date;
    return py::none();
}

// ------------------------------------------------------------- members

// The annotations the members carry, resolved once when the class is made.
struct Types {
    py::object str = native::builtin("str"), boolean = native::builtin("bool"), integer = native::builtin("int"), floating = native::builtin("float");
    py::object frame = M["DataFrame"];
    py::object names = M["Tuple"][py::make_tuple(native::builtin("str"), py::ellipsis())];
    py::object history = M["List"][M["Tuple"][py::make_tuple(native::builtin("str"), native::builtin("str"), native::builtin("dict"))]];
    py::object segment = M["DatasetSegment"];
    py::object all = M["DatasetSegment"].attr("ALL");
    py::object number = M["Number"];
};

// `dataset_segment`, defaulting to DatasetSegment.ALL.
arg segment_arg(const Types &t) {
    arg segment = arg("dataset_segment").ann(t.segment);
    segment.default_value = t.all;
    return segment;
}

// A read-only property whose getter carries a return annotation.
void getter(native::ClassBuilder &cls, const std::string &name, py::object returns, Impl impl) {
    py::object fget = cls.make({name.c_str(), {arg("self")}, nullptr, returns}, std::move(impl));
    cls.attr(name.c_str(), native::builtin("property")(fget));
}

// A property over the memo: the memoised getter inside, the property outside.
void memoised_getter(native::ClassBuilder &cls, const std::string &name, py::object returns, Impl impl) {
    py::object memo = M["lru_cache"](py::arg("maxsize") = 128);
    py::object fget = memo(cls.make({name.c_str(), {arg("self")}, nullptr, returns}, std::move(impl)));
    cls.attr(name.c_str(), native::builtin("property")(fget));
}

Impl stored(const char *attribute) {
    return [attribute](const Call &c) -> py::object { return c.self().attr(attribute); };
}

Impl stored_tuple(const char *attribute) {
    return [attribute](const Call &c) -> py::object { return py::tuple(c.self().attr(attribute)); };
}

void add_identity(native::ClassBuilder &cls, const Types &t) {
    getter(cls, "data_backend", M["DataBackend"], [](const Call &) { return py::object(M["DataBackend"].attr("SPARK")); });
    getter(cls, "overall_checksum", t.str, stored("_overall_checksum"));
    getter(cls, "checksum", M["Dict"][py::make_tuple(t.str, t.str)], stored("_checksum"));
    getter(cls, "history", t.history, stored("_history"));
    getter(cls, "id", t.str, stored("_id"));
    getter(cls, "name", t.str, stored("_name"));
    getter(cls, "number_of_features", t.integer,
           [](const Call &c) -> py::object { return py::int_(py::len(c.self().attr("feature_names"))); });
    for (const char *kind : {"id", "date"}) {
        std::string list = std::string("_") + kind + "_features";
        getter(cls, std::string("number_of_") + kind + "_features", t.integer,
               [list](const Call &c) -> py::object { return py::int_(py::len(c.self().attr(list.c_str()))); });
    }
}

void add_counts(native::ClassBuilder &cls, const Types &t) {
    auto count = [](const char *frame) {
        return [frame](const Call &c) -> py::object { return c.self().attr(frame).attr("count")(); };
    };
    memoised_getter(cls, "number_of_samples", t.integer, count(ALL_DATA.frame));
    for (const auto &split : SPLITS)
        memoised_getter(cls, std::string("number_of") + split.suffix + "_samples", t.integer, count(split.frame));
}

Impl list_frame(const Source &source, const char *names) {
    return [frame = source.frame, names](const Call &c) -> py::object {
        py::object self = c.self();
        return select(self.attr(frame), self.attr(names));
    };
}

Impl target_frame(const Source &source) {
    return [frame = source.frame](const Call &c) -> py::object {
        py::object self = c.self();
        return self.attr(frame).attr("select")(column(self.attr("_target_name")));
    };
}

Impl prediction_frame(const Source &source) {
    return [frame = source.frame](const Call &c) -> py::object {
        py::object self = c.self();
        py::object prediction_name = self.attr("_prediction_name");
        if (native::truthy(self.attr("has_predictions")) && !prediction_name.is_none())
            return self.attr(frame).attr("select")(column(prediction_name));
        return self.attr("empty_pred");
    };
}

void add_frames(native::ClassBuilder &cls, const Types &t) {
    getter(cls, "all_features", t.frame, [](const Call &c) -> py::object {
        py::object self = c.self();
        return select(self.attr("_all_data"), list_of(self.attr("all_feature_names")));
    });
    getter(cls, "features", t.frame, list_frame(ALL_DATA, "_non_id_date_features"));
    getter(cls, "id_features", t.frame, list_frame(ALL_DATA, "_id_features"));
    getter(cls, "date_features", t.frame, list_frame(ALL_DATA, "_date_features"));
    for (const auto &split : SPLITS) {
        getter(cls, member("features", split), t.frame, list_frame(split, "_non_id_date_features"));
        getter(cls, member("id_features", split), t.frame, list_frame(split, "_id_features"));
        getter(cls, member("date_features", split), t.frame, list_frame(split, "_date_features"));
        getter(cls, member("target", split), t.frame, target_frame(split));
    }
    getter(cls, "target", t.frame, target_frame(ALL_DATA));
    getter(cls, "prediction", t.frame, prediction_frame(ALL_DATA));
    for (const auto &split : SPLITS) getter(cls, member("prediction", split), t.frame, prediction_frame(split));
}

// The setter of one kind list (`chosen`), rebuilding the other (`other`)
// from the feature names that are neither chosen, id nor date features.
Impl kind_setter(const char *chosen, const char *other) {
    return [chosen, other](const Call &c) -> py::object {
        py::object self = c.self();
        py::object chosen_names = set_of(c["value"]);
        py::object allowed = set_of(self.attr("_feature_names")).attr("union")(self.attr("get_restricted_features")());
        if (!native::truthy(chosen_names.attr("issubset")(allowed)))
            native::value_error("Feature(s) " + native::str(chosen_names.attr("difference")(allowed)) +
                                " not in dataset features.");
        chosen_names.attr("difference_update")(self.attr("get_restricted_features")());
        self.attr(chosen) = list_of(chosen_names);
        py::list rest;
        for (auto feature : self.attr("_feature_names"))
            if (!native::contains(chosen_names, feature) && !native::contains(self.attr("_id_features"), feature) &&
                !native::contains(self.attr("_date_features"), feature))
                rest.append(feature);
        self.attr(other) = rest;
        py::list others;
        others.append(self.attr("_id_features"));
        others.append(self.attr("_date_features"));
        M["ensure_mutual_exclusion"](self.attr(chosen), others);
        return py::none();
    };
}

void add_kind_property(native::ClassBuilder &cls, const Types &t, const char *name, const char *chosen, const char *other) {
    py::object fget = cls.make({name, {arg("self")}, nullptr, t.names}, stored_tuple(chosen));
    py::object fset = cls.make({name, {arg("self"), arg("value").ann(M["Sequence"][t.str])}}, kind_setter(chosen, other));
    cls.attr(name, native::builtin("property")(fget, fset));
}

// The names of `_feature_names` that are not restricted, and, when
// `exclude_id_date` is set, neither id nor date features.
Impl feature_name_tuple(bool exclude_id_date) {
    return [exclude_id_date](const Call &c) -> py::object {
        py::object self = c.self();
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
    getter(cls, "prediction_name", M["Optional"][t.str], stored("_prediction_name"));
    getter(cls, "prediction_categorical", t.boolean, [](const Call &c) -> py::object {
        py::object self = c.self();
        return native::truthy(self.attr("has_predictions")) ? self.attr("_prediction_categorical") : self.attr("target_categorical");
    });
    getter(cls, "has_predictions", t.boolean,
           [](const Call &c) -> py::object { return py::bool_(!c.self().attr("_prediction_name").is_none()); });
    add_kind_property(cls, t, "categorical_features", "_categorical_features", "_continuous_features");
    add_kind_property(cls, t, "continuous_features", "_continuous_features", "_categorical_features");
    getter(cls, "all_feature_names", t.names, feature_name_tuple(false));
    getter(cls, "feature_names", t.names, feature_name_tuple(true));
    getter(cls, "id_feature_names", t.names, stored_tuple("_id_features"));
    getter(cls, "date_feature_names", t.names, stored_tuple("_date_features"));
    getter(cls, "target_categorical", t.boolean,
           [](const Call &c) -> py::object { return c.self().attr("is_target_categorical")(); });
    getter(cls, "target_name", t.str, stored("_target_name"));
}

// `name` of the source frame, filtered by `mask` unless it is "".
py::object masked_feature(py::object frame, const Call &c) {
    py::object name = c["name"], mask = c["mask"];
    if (is_empty_text(mask)) return frame.attr("select")(column(name));
    return frame.attr("filter")(mask).attr("select")(column(name));
}

py::object feature(const Call &c) {
    py::object frame = c.self().attr(ALL_DATA.frame);
    if (is_empty_text(c["mask"])) return masked_feature(frame, c);
    try {
        return masked_feature(frame, c);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        native::raise_from(PyExc_ValueError,
                           "Problem with mask \"" + native::str(c["mask"]) + "\" for feature \"" + native::str(c["name"]) + "\"",
                           e);
    }
}

Impl membership(const char *list) {
    return [list](const Call &c) -> py::object { return py::bool_(native::contains(c.self().attr(list), c["afeature"])); };
}

void add_accessors(native::ClassBuilder &cls, const Types &t) {
    auto feature_spec = [&t](const std::string &name) {
        return native::Spec{name.c_str(), {arg("self"), arg("name").ann(t.str), arg("mask").ann(t.str) = ""}, nullptr, t.frame};
    };
    cls.method(feature_spec("feature"), feature);
    for (const auto &split : SPLITS)
        cls.method(feature_spec(member("feature", split)),
                   [frame = split.frame](const Call &c) { return masked_feature(c.self().attr(frame), c); });

    auto predicate = [&](const char *name, Impl impl) {
        cls.method({name, {arg("self"), arg("afeature").ann(t.str)}, nullptr, t.boolean}, std::move(impl));
    };
    cls.method({"is_target_categorical", {arg("self")}, nullptr, t.boolean}, stored("_target_categorical"));
    predicate("is_numerical", [](const Call &c) -> py::object {
        py::object self = c.self();
        for (py::handle field : schema_fields(self.attr("_all_data")))
            if (eq(field.attr("name"), c["afeature"]))
                return py::bool_(native::contains(self.attr("spark_numeric_types"), field.attr("dataType").attr("typeName")()));
        return py::none();
    });
    predicate("is_categorical_feature", membership("_categorical_features"));
    predicate("is_continuous_feature", membership("_continuous_features"));
    cls.method({"is_target_continuous", {arg("self")}, nullptr, t.boolean},
               [](const Call &c) -> py::object { return py::bool_(!native::truthy(c.self().attr("_target_categorical"))); });
    predicate("is_id_feature", membership("_id_features"));
    predicate("is_date_feature", membership("_date_features"));
    cls.method({"get_restricted_features", {arg("self")}, nullptr, t.names}, [](const Call &c) -> py::object {
        py::object self = c.self();
        py::object prediction_name = self.attr("prediction_name");
        if (prediction_name.is_none()) return py::make_tuple(self.attr("_target_name"));
        return py::make_tuple(self.attr("_target_name"), prediction_name);
    });
    cls.method({"to_dataframe", {arg("self")}, nullptr, M["pd"].attr("DataFrame")},
               [](const Call &c) -> py::object { return c.self().attr("_all_data").attr("toPandas")(); });
}

// ------------------------------------------------------------ statistics

// The segment column through the dataset's own get_segment_data, by keyword.
py::object segment_column(py::handle dataset, const Call &c) {
    return dataset.attr("get_segment_data")(py::arg("name") = c["name"], py::arg("dataset_segment") = c["dataset_segment"],
                                            py::arg("mask") = c["mask"]);
}

py::object segment_data(const Call &c) {
    py::object self = c.self();
    const Source &source = segment_source(c["dataset_segment"]);
    py::object name = c["name"], mask = c["mask"];
    if (ne(name, self.attr("target_name"))) return self.attr(member("feature", source).c_str())(name, mask);
    if (is_empty_text(mask)) return self.attr(member("target", source).c_str());
    return self.attr(source.frame).attr("filter")(mask).attr("select")(column(self.attr("target_name")));
}

py::object filter_count(const Call &c) {
    py::object frame = c.self().attr(segment_source(c["dataset_segment"]).frame);
    py::object condition = c["condition"];
    if (!is_empty_text(condition)) frame = frame.attr("filter")(py::arg("condition") = condition);
    return frame.attr("count")();
}

// The single value of a one-row aggregate of the segment column.
py::object aggregate(const Call &c, py::object expression) {
    return segment_column(c.self(), c).attr("select")(expression).attr("first")()[py::int_(0)];
}

py::object combined_std(const Call &c) {
    py::object self = c.self(), other = c["other_dataset"];
    if (ne(other.attr("data_backend"), self.attr("data_backend"))) native::value_error("Incompatible dataset backends");
    py::object mine = segment_column(self, c), theirs = segment_column(other, c);
    return mine.attr("union")(theirs).attr("select")(M["spark_std"](column(c["name"]))).attr("first")()[py::int_(0)];
}

bool is_missing(py::handle value) {
    return value.is_none() || (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr())));
}

// Distinct values in ascending order; nulls and NaN are no categories.
py::object feature_categories(const Call &c) {
    py::object name = c["name"];
    py::list values;
    for (auto row : segment_column(c.self(), c).attr("dropDuplicates")().attr("collect")()) {
        py::object value = row[name];
        if (!is_missing(value)) values.append(value);
    }
    return py::tuple(native::builtin("sorted")(values));
}

py::object all_identical(const Call &c) {
    py::object rows = segment_column(c.self(), c).attr("dropDuplicates")().attr("limit")(2).attr("collect")();
    return py::bool_(py::len(rows) == 1);
}

py::object median(const Call &c) {
    py::object percentile = M["F"].attr("percentile_approx")(column(c["name"]), py::list(py::make_tuple(0.5)), 10000);
    py::object row = segment_column(c.self(), c).attr("select")(percentile.attr("alias")("median")).attr("first")();
    py::object value = row["median"];
    if (value.is_none()) return M["math"].attr("nan");
    return value[py::int_(0)];
}

py::object mean(const Call &c) {
    py::object averaged = M["spark_mean"](column(c["name"])).attr("alias")("mean");
    return segment_column(c.self(), c).attr("select")(averaged).attr("first")()["mean"];
}

py::object quantiles(const Call &c) {
    py::object percentile = M["F"].attr("percentile_approx")(column(c["name"]), c["quantile_vals"], 100);
    py::object rows = segment_column(c.self(), c).attr("select")(percentile.attr("alias")("quantiles")).attr("collect")();
    return rows[py::int_(0)]["quantiles"];
}

void add_segment_members(native::ClassBuilder &cls, const Types &t) {
    auto segment_params = [&t]() {
        return std::vector<arg>{arg("self"), arg("name").ann(t.str), segment_arg(t),
                                arg("mask").ann(t.str) = ""};
    };
    auto statistic = [&](const char *name, py::object returns, Impl impl) {
        cls.method({name, segment_params(), nullptr, returns}, std::move(impl));
    };
    cls.memoised({"get_segment_data", segment_params(), nullptr, t.frame}, segment_data);
    cls.memoised({"filter_count", {arg("self"), arg("condition").ann(t.str), segment_arg(t)},
                  nullptr, t.integer},
                 filter_count);
    statistic("feature_min", {}, [](const Call &c) { return aggregate(c, M["spark_min"](column(c["name"]))); });
    statistic("feature_max", M["Any"], [](const Call &c) { return aggregate(c, M["spark_max"](column(c["name"]))); });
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
                {arg("self"), arg("name").ann(t.str), arg("quantile_vals").ann(M["List"][t.floating]),
                 segment_arg(t), arg("mask").ann(t.str) = ""},
                nullptr, M["List"][t.number]},
               quantiles);
}

py::object metric_calculation_params(const Call &c) {
    py::object self = c.self();
    py::object target_name = self.attr("target_name"), prediction_name = self.attr("prediction_name");
    py::object frame = metric_calculation_frame(self, c["condition"], {target_name, prediction_name});
    return py::make_tuple(frame, prediction_name, target_name, py::none());
}

py::list numeric_type_names() {
    py::list names;
    for (const char *type : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
        names.append(M[type]().attr("typeName")());
    return names;
}

py::object build_class(const Types &t) {
    native::ClassBuilder cls("spark.datasets.base_spark_dataset", "BaseSparkDatasetMixin", py::tuple(),
                             "\n    Spark Dataset Mixin\n    ");
    cls.attr("spark_numeric_types", numeric_type_names());
    py::object frame = M["Optional"][t.frame], names = M["Optional"][M["Sequence"][t.str]], text = M["Optional"][t.str];
    cls.method({"__init__",
                {arg("self"), arg("training_data").ann(frame) = nullptr, arg("validation_data").ann(frame) = nullptr,
                 arg("testing_data").ann(frame) = nullptr, arg("feature_names").ann(names) = nullptr,
                 arg("categorical_features").ann(names) = nullptr, arg("continuous_features").ann(names) = nullptr,
                 arg("date_features").ann(names) = nullptr, arg("id_features").ann(names) = nullptr,
                 arg("history").ann(M["Optional"][t.history]) = nullptr, arg("target_name").ann(text) = nullptr,
                 arg("prediction_name").ann(text) = nullptr, arg("name").ann(text) = nullptr,
                 arg("target_categorical").ann(t.boolean) = true, arg("predictions_categorical").ann(t.boolean) = true}},
               construct);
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

py::object metric_calculation_frame(py::handle dataset, py::handle condition, std::initializer_list<py::handle> more) {
    py::list names;
    auto add = [&names](py::handle name) {
        if (!name.is_none() && !native::contains(names, name)) names.append(name);
    };
    for (py::handle feature : dataset.attr("_non_id_date_features")) add(feature);
    for (py::handle name : more) add(name);
    py::object frame = dataset.attr("_validation_data");
    if (!is_empty_text(condition)) frame = frame.attr("filter")(condition);
    return select(frame, names);
}

void init_base_spark_dataset(py::module_ &m) {
    M.attach(m);
    m.attr("__doc__") = "Define Abstract Dataset class";
    m.attr("math") = py::module_::import("math");
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("lru_cache") = py::module_::import("functools").attr("lru_cache");
    m.attr("Number") = py::module_::import("numbers").attr("Number");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("pd") = py::module_::import("pandas");
    py::module_ functions = py::module_::import("pyspark.sql.functions");
    m.attr("F") = functions;
    py::module_ dataprofile = py::module_::import("tovaq.dataprofile");
    for (const char *name : {"DataProfile", "FeatureDataProfile", "FeatureType"}) m.attr(name) = dataprofile.attr(name);
    py::module_ datasets = py::module_::import("tovaq.datasets");
    for (const char *name : {"AbstractDataset", "DataBackend", "DatasetSegment"}) m.attr(name) = datasets.attr(name);
    m.attr("ensure_mutual_exclusion") = py::module_::import("tovaq.utils").attr("ensure_mutual_exclusion");
    m.attr("SparkSession") = py::module_::import("pyspark.sql").attr("SparkSession");
    m.attr("DataFrame") = py::module_::import("pyspark.sql.dataframe").attr("DataFrame");
    for (const char *name : {"col", "format_string", "lit"}) m.attr(name) = functions.attr(name);
    m.attr("spark_count") = functions.attr("count");
    m.attr("spark_max") = functions.attr("max");
    m.attr("spark_min") = functions.attr("min");
    m.attr("spark_mean") = functions.attr("mean");
    m.attr("spark_std") = functions.attr("stddev");
    py::module_ types = py::module_::import("pyspark.sql.types");
    for (const char *name : {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType",
                             "StringType", "StructType"})
        m.attr(name) = types.attr(name);
    native::import_into(m, "spark.utils", {"computeNumericHistogram"});
    m.attr("BaseSparkDatasetMixin") = build_class(Types());
}

}  // namespace spark

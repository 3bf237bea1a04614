// Members of BaseSparkDatasetMixin that profile a dataset, make its
// histograms and check its integrity.
#include "datasets/base_spark_dataset.h"

#include "frames.h"

#include <cmath>
#include <vector>

namespace spark {
namespace {

// The globals of spark.datasets.base_spark_dataset, read at call time.
native::Namespace &M = base_spark_dataset_module;

using native::arg;
using native::item;

// ------------------------------------------------------------ python helpers

// The names in their order, without those that `excluded` contains.
py::list names_not_in(py::handle names, py::handle excluded) {
    py::list kept;
    for (py::handle name : py::iter(names))
        if (!native::contains(excluded, name)) kept.append(name);
    return kept;
}

// The names in their order, each once.
py::list distinct_names(py::handle names) {
    py::list kept;
    for (py::handle name : py::iter(names))
        if (!native::contains(kept, name)) kept.append(name);
    return kept;
}

py::list sorted_distinct(py::handle names) { return native::builtin("sorted")(native::builtin("set")(names)); }

// ------------------------------------------------------------- identifiers

// The identifier column of violation records: "name=value" per identifying
// column, joined by "|", filled by the engine's format_string; a null string
// when there is no identifying column. A "%" of a name is doubled so that the
// name reads as itself.
Col identifier(const py::list &names) {
    if (names.empty()) return Col(F("lit")(py::none()).attr("cast")(M["StringType"]()));
    py::list pieces;
    for (py::handle name : names) pieces.append(py::str(name).attr("replace")("%", "%%") + py::str("=%s"));
    py::list arguments;
    arguments.append(py::str("|").attr("join")(pieces));
    for (py::handle name : names) arguments.append(column(name));
    return F("format_string")(*py::tuple(arguments));
}

py::object violation_records(py::handle frame) { return frame.attr("toPandas")().attr("iterrows")(); }

// ------------------------------------------------------------- data profile

// A member of the host's FeatureType, the type a profile record gives a column.
py::object feature_type(const char *name) { return M["FeatureType"].attr(name); }

bool is_type(py::handle atype, const char *name) { return native::equals(atype, feature_type(name)); }

// The data type of each column of the frame, by name (the first column of a name).
py::dict types_of(py::handle frame) {
    py::dict types;
    for (py::handle field : schema_fields(frame)) {
        py::object name = field.attr("name");
        if (!types.contains(name)) types[name] = field.attr("dataType");
    }
    return types;
}

std::string type_name(const py::dict &types, py::handle name) {
    if (!types.contains(name)) return "";
    return py::str(types[name].attr("typeName")());
}

// The value of a column where it is not missing, null where it is (NaN
// counts as missing in float and double columns, as dropna counts it).
Col present(const py::dict &types, py::handle name) {
    Col value = column(name);
    std::string type = type_name(types, name);
    if (type != "float" && type != "double") return value;
    return F("when")(~F("isnan")(value), value);
}

// What one column's record needs from the engine. `rows` and `complete` are
// the frame's row counts before and after dropping missing values; `distinct`
// the count of distinct rows left; `minimum` and `maximum` the aggregates.
struct Measures {
    py::object rows, complete, distinct, minimum, maximum;
};

// One profiled column: its frame, the columns whose missing values count
// (every column of the frame, as dropna and drop_duplicates see it) and the
// type its record gives it.
struct Profiled {
    py::object feature, frame, type;
    py::list counted;
};

bool wants_distinct(const Profiled &p) { return !is_type(p.type, "Continuous"); }
bool wants_range(const Profiled &p) { return is_type(p.type, "Continuous") || is_type(p.type, "Date"); }

// The column whose minimum and maximum are taken: a continuous column's
// present values (a NaN counts as missing, so it is no value of the range);
// a date column as the timestamp of the midnight that starts each date, so
// that both kinds of date column give seconds since the epoch. `values` holds
// the present values made for the counts.
Col ranged(const py::dict &types, const py::dict &values, const Profiled &p) {
    if (!is_type(p.type, "Date")) return values.contains(p.feature) ? Col(values[p.feature]) : present(types, p.feature);
    Col value = column(p.feature);
    if (type_name(types, p.feature) == "date") return Col(value.attr("cast")("timestamp"));
    return value;
}

// A date column's range is given in seconds since the epoch, which only dates
// and timestamps have: a date column of another type (dates held as text, say)
// is refused before any query runs. A name that is no column of the frame is
// left to the engine.
void require_date_types(const py::dict &types, const std::vector<Profiled> &columns) {
    for (const Profiled &p : columns) {
        if (!is_type(p.type, "Date") || !types.contains(p.feature)) continue;
        std::string type = type_name(types, p.feature);
        if (type == "date" || type == "timestamp" || type == "timestamp_ntz" || type == "void") continue;
        native::raise(PyExc_TypeError, "Date feature \"" + native::str(p.feature) + "\" holds " + type +
                                           " values, not dates or timestamps: convert it first, for example with "
                                           "convert_date_cols=True in the dataset builders.");
    }
}

// The measures of several columns of one frame: counts, minimum and maximum
// from one aggregate. The exact distinct counts go into the same aggregate
// while few columns need them (the module's
// _PROFILE_DISTINCT_IN_AGGREGATE_UP_TO, read at each call): the engine then
// copies each row once per such column, which for a few columns costs less
// than a second query. With more of them they come from distinct_values, one
// more query whose plan does not widen with the columns.
std::vector<Measures> measure(py::handle frame, const std::vector<Profiled> &columns) {
    Function count = F("count");
    py::dict types = types_of(frame);
    require_date_types(types, columns);

    std::vector<py::object> distinct_names;
    for (const Profiled &p : columns)
        if (wants_distinct(p)) distinct_names.push_back(p.counted[0]);
    long long in_aggregate_up_to = py::cast<long long>(M["_PROFILE_DISTINCT_IN_AGGREGATE_UP_TO"]);
    bool separate = static_cast<long long>(distinct_names.size()) > in_aggregate_up_to;
    for (const Profiled &p : columns) separate = separate && (!wants_distinct(p) || py::len(p.counted) == 1);

    // Each column's present values, made once for both queries.
    py::dict values;
    for (const Profiled &p : columns)
        for (py::handle name : p.counted)
            if (!values.contains(name)) values[name] = present(types, name);

    Col one = F("lit")(1);
    py::list aggregates;
    aggregates.append(count(one));
    for (const Profiled &p : columns) {
        py::list counted_values;
        for (py::handle name : p.counted) counted_values.append(values[name]);
        // The rows where none of the counted columns is missing; of one
        // column, its present values (count skips nulls).
        if (counted_values.size() == 1) {
            aggregates.append(count(counted_values[0]));
        } else {
            Col complete;
            for (py::handle value : counted_values) {
                Col known(value.attr("isNotNull")());
                complete = complete ? complete & known : known;
            }
            aggregates.append(count(F("when")(complete, one)));
        }
        if (wants_distinct(p) && !separate) aggregates.append(F("countDistinct")(*py::tuple(counted_values)));
        if (wants_range(p)) {
            Col value = ranged(types, values, p);
            aggregates.append(F("min")(value));
            aggregates.append(F("max")(value));
        }
    }
    py::object row = only_row(frame.attr("select")(*py::tuple(aggregates)));
    // The distinct present values: a missing value is a null of `values`.
    std::vector<DistinctValues> distinct;
    if (separate) {
        std::vector<Counted> counted;
        for (const py::object &name : distinct_names) counted.push_back({values[name], types[name]});
        distinct = distinct_values(frame, counted, Nulls::skipped);
    }

    std::vector<Measures> measures;
    size_t i = 0, d = 0;
    py::object rows = item(row, i++);
    for (const Profiled &p : columns) {
        Measures m{rows, item(row, i++), py::none(), nan(), nan()};
        if (wants_distinct(p)) m.distinct = separate ? distinct[d++].count : item(row, i++);
        if (wants_range(p)) {
            m.minimum = item(row, i++);
            m.maximum = item(row, i++);
        }
        measures.push_back(m);
    }
    return measures;
}

py::object seconds(py::handle value) {
    if (value.is_none()) return py::none();
    return value.attr("timestamp")();
}

// The record of one column; `samples` is the dataset's row count.
py::object feature_record(const Profiled &p, const Measures &m, py::handle samples) {
    py::object minimum = nan(), maximum = nan();
    if (is_type(p.type, "Continuous")) {
        minimum = m.minimum;
        maximum = m.maximum;
    } else if (is_type(p.type, "Date")) {
        minimum = seconds(m.minimum);
        maximum = seconds(m.maximum);
    }
    py::object distinct = is_type(p.type, "Continuous") ? py::reinterpret_borrow<py::object>(samples) : m.distinct;
    py::object missing = m.rows - m.complete;
    // A dataset without rows has no share of missing values.
    py::object share = native::truthy(samples) ? missing / samples : nan();
    return M["FeatureDataProfile"](**native::kw({{"feature", p.feature},
                                                {"type", p.type},
                                                {"minimum", minimum},
                                                {"maximum", maximum},
                                                {"distinct_values", distinct},
                                                {"missing_values", missing},
                                                {"missing_values_percentage", share}}));
}

py::object get_feature_profile(py::object self, py::object feature, py::object feature_vals, py::object atype) {
    Profiled p{feature, feature_vals, atype, py::list(feature_vals.attr("columns"))};
    Measures measures = measure(p.frame, {p}).front();
    return feature_record(p, measures, self.attr("number_of_samples"));
}

// The type a feature's record gives it, by the feature list that holds it.
py::object feature_type_of(py::handle self, py::handle name) {
    if (native::truthy(self.attr("is_categorical_feature")(name))) return feature_type("Categorical");
    if (native::truthy(self.attr("is_continuous_feature")(name))) return feature_type("Continuous");
    if (native::truthy(self.attr("is_id_feature")(name))) return feature_type("ID");
    return feature_type("Date");
}

// Categorical where the dataset's flag is set, else continuous.
py::object flagged_type(py::handle self, const char *flag) {
    return feature_type(native::truthy(self.attr(flag)) ? "Categorical" : "Continuous");
}

// Whether the dataset's member is the one defined here, not an override.
bool own_member(py::handle self, const char *name) {
    py::object found = py::type::of(self).attr(name);
    if (!found.is(M["BaseSparkDatasetMixin"].attr(name))) return false;
    py::object attributes = py::getattr(self, "__dict__", py::none());
    return attributes.is_none() || !py::dict(attributes).contains(name);
}

// The profile: one record per feature, then the target's, then the
// prediction's. With the dataset's own accessors every column is a column of
// the combined data, and all of them are measured together (one aggregate,
// and a distinct-count query when many columns need distinct counts);
// otherwise each column's frame is profiled by get_feature_profile.
py::object generate_data_profile(py::object self) {
    py::object profile = M["DataProfile"](**native::kw({{"name", self.attr("name")}, {"hash", self.attr("overall_checksum")}}));
    py::object add = profile.attr("add_feature_profile");

    struct Column {
        py::object name, type;
        const char *frame;  // the member giving its frame, or nullptr for feature(name)
    };
    std::vector<Column> columns;
    for (py::handle name : py::iter(self.attr("all_feature_names")))
        columns.push_back({py::reinterpret_borrow<py::object>(name), feature_type_of(self, name), nullptr});
    columns.push_back({self.attr("_target_name"), flagged_type(self, "_target_categorical"), "target"});
    if (native::truthy(self.attr("has_predictions")))
        columns.push_back({self.attr("_prediction_name"), flagged_type(self, "_prediction_categorical"), "prediction"});

    bool together = true;
    for (const char *member : {"get_feature_profile", "feature", "target", "prediction"})
        together = together && own_member(self, member);
    if (!together) {
        for (const Column &col : columns) {
            py::object frame = col.frame ? self.attr(col.frame) : self.attr("feature")(col.name);
            add(self.attr("get_feature_profile")(col.name, frame, col.type));
        }
        return profile;
    }

    py::object all_data = self.attr("_all_data");
    std::vector<Profiled> profiled_columns;
    for (const Column &col : columns) profiled_columns.push_back({col.name, all_data, col.type, py::list()});
    for (Profiled &p : profiled_columns) p.counted.append(p.feature);
    std::vector<Measures> measures = measure(all_data, profiled_columns);
    py::object samples = self.attr("number_of_samples");
    for (size_t i = 0; i < profiled_columns.size(); ++i) add(feature_record(profiled_columns[i], measures[i], samples));
    return profile;
}

// --------------------------------------------------------------- histogram

// Whether a number is whole: finite and equal to its integer.
bool whole(py::handle value) {
    if (PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AsDouble(value.ptr()))) return false;
    return value.equal(native::builtin("int")(value));
}

py::object label_of_edge(py::handle edge) { return py::str(native::builtin("round")(edge, 2)); }

// The numeric paths' result: the two-element list [labels, counts].
py::list labelled_counts(py::handle labels, py::handle counts) {
    py::list result;
    result.append(labels);
    result.append(counts);
    return result;
}

// Value counts of a column that is not numeric, the most frequent first.
py::object categorical_histogram(py::handle values) {
    py::object counted = values.attr("toDF")("value").attr("groupBy")("value").attr("count")();
    py::object ordered = counted.attr("orderBy")(column(py::str("count")).attr("desc")());
    py::list labels, counts;
    for (py::handle pair : ordered.attr("toPandas")().attr("iterrows")()) {
        py::object row = item(pair, 1);
        labels.append(py::str(row["value"]));
        counts.append(row["count"]);
    }
    return py::make_tuple(labels, counts);
}

// A column of whole numbers with few distinct values: one bucket per value,
// in ascending order, labelled with the value.
py::object encoded_histogram(const py::list &value_counts) {
    py::list labels, counts;
    for (py::handle pair : native::builtin("sorted")(value_counts)) {
        labels.append(py::str(native::builtin("round")(item(pair, 0))));
        counts.append(item(pair, 1));
    }
    return labelled_counts(labels, counts);
}

// Equal-width buckets labelled by their edges.
py::object binned_histogram(py::handle values, py::handle feature_name, py::handle bins, const py::list &value_counts) {
    py::list labels;
    py::object counts;
    bool constant = py::len(value_counts) == 1;
    int overflow = 0;
    long long n = PyLong_CheckExact(bins.ptr()) ? PyLong_AsLongLongAndOverflow(bins.ptr(), &overflow) : 0;
    if (constant && overflow == 0 && n > 0) {
        // One value: every edge is that value and its rows are counted as the
        // numeric histogram counts them, with no need to ask the engine again.
        py::object value = item(value_counts[0], 0);
        py::object step = (value - value) / bins;
        for (long long i = 0; i <= n; ++i) labels.append(label_of_edge(value + py::int_(i) * step));
        counts = constant_counts(item(value_counts[0], 1), bins);
    } else {
        py::object histogram = M["computeNumericHistogram"](values, feature_name, bins);
        for (py::handle edge : py::iter(item(histogram, 0))) labels.append(label_of_edge(edge));
        counts = item(histogram, 1);
    }
    return labelled_counts(labels, counts);
}

py::object histogram(py::object self, py::object feature_name, py::object bins) {
    py::object data = self.attr("_all_data");
    py::list columns = data.attr("columns");
    if (!native::contains(columns, feature_name))
        native::value_error("No feature, protected feature or target " + native::str(feature_name) + " in dataset.");
    py::object field = schema_fields(data)[columns.attr("index")(feature_name)];
    py::object type_name = field.attr("dataType").attr("typeName")();
    // The column's values without the missing ones (na.drop's rule, which
    // itself cannot take a name holding a dot).
    py::object selected = data.attr("select")(column(feature_name));
    py::object values = selected.attr("where")(present(types_of(selected), feature_name).attr("isNotNull")());
    if (!native::contains(self.attr("spark_numeric_types"), type_name)) return categorical_histogram(values);

    // The distinct values with their counts, at most one more than an encoded
    // column may have.
    py::object counted = values.attr("toDF")("value").attr("groupBy")("value").attr("count")();
    py::list value_counts;
    for (py::handle row : counted.attr("limit")(101).attr("collect")())
        value_counts.append(py::make_tuple(item(row, 0), item(row, 1)));
    bool encoded = py::len(value_counts) <= 100;
    for (size_t i = 0; encoded && i < py::len(value_counts); ++i) encoded = whole(item(value_counts[i], 0));
    if (encoded) return encoded_histogram(value_counts);
    return binned_histogram(values, feature_name, bins, value_counts);
}

// -------------------------------------------------------- integrity checks

[[noreturn]] void not_an_id(py::handle name) { native::value_error(native::str(name) + " is not a valid id feature."); }

// The ids as given, each of them an id feature of the dataset.
void check_ids(py::handle ids, py::handle id_features) {
    for (py::handle name : py::iter(ids))
        if (!native::contains(id_features, name)) not_an_id(name);
}

py::object check_column_ordering_violations(py::object self, py::object gt_feature, py::object lt_feature, py::object ids) {
    py::object features = self.attr("all_feature_names");
    for (py::handle name : {gt_feature, lt_feature})
        if (!native::contains(features, name) && !name.equal(self.attr("target_name")))
            native::value_error("Feature or target " + native::str(name) + " does not exist.");

    py::list selected;
    selected.append("order_violation_id");
    selected.append(lt_feature);
    selected.append(gt_feature);
    py::object id_features = self.attr("id_feature_names");
    if (ids.is_none()) ids = id_features;
    py::list identifying;
    if (native::truthy(ids)) {
        for (py::handle name : py::iter(ids)) {
            if (!native::contains(id_features, name)) not_an_id(name);
            selected.append(name);
            identifying.append(name);
        }
    } else {
        identifying = sorted_distinct(names_not_in(features, py::make_tuple(lt_feature, gt_feature)));
    }
    py::object frame = self.attr("_all_data")
                           .attr("withColumn")("order_violation_id", identifier(identifying))
                           .attr("where")(column(lt_feature) > column(gt_feature))
                           .attr("select")(*py::tuple(columns(selected)));
    return violation_records(frame);
}

// A column name that none of the frame's columns has.
py::str unused_name(py::handle frame, const char *base) {
    py::list columns = frame.attr("columns");
    std::string name = base;
    while (native::contains(columns, py::str(name))) name += "_";
    return py::str(name);
}

py::object check_duplicate_row_violations(py::object self, py::object duplicate_features_subset, py::object ids) {
    py::object given = duplicate_features_subset;
    py::object id_features = self.attr("id_feature_names");
    if (ids.is_none()) ids = id_features;
    if (native::truthy(ids)) check_ids(ids, id_features);

    py::object features = self.attr("all_feature_names");
    py::list subset = given.is_none() ? names_not_in(features, ids) : distinct_names(given);
    if (subset.empty()) native::value_error("No columns to compare for duplicate rows: the subset of features is empty.");
    py::list identifying = native::truthy(ids) ? py::list(ids) : sorted_distinct(names_not_in(features, subset));

    // Rows are counted per group of equal subset values; nulls are equal to
    // each other here, as the grouping sees them.
    py::object all_features = self.attr("all_features");
    py::str group_size = unused_name(all_features, "group_size");
    py::object window = native::import("pyspark.sql.window", "Window").attr("partitionBy")(*py::tuple(columns(subset)));
    py::object frame = all_features.attr("withColumn")(group_size, F("count")("*").attr("over")(window))
                           .attr("filter")(column(group_size) > py::int_(1))
                           .attr("select")(*py::tuple(columns(features)))
                           .attr("orderBy")(*py::tuple(columns(subset)))
                           .attr("withColumn")("duplicate_record_id", identifier(identifying));
    return violation_records(frame);
}

py::object check_missing_ids(py::object self, py::object id_feature, py::object primary_ids) {
    if (primary_ids.is_none()) primary_ids = names_not_in(self.attr("id_feature_names"), py::make_tuple(id_feature));
    py::list identifying = native::truthy(primary_ids)
                               ? py::list(primary_ids)
                               : sorted_distinct(names_not_in(self.attr("all_feature_names"), py::make_tuple(id_feature)));
    py::object frame = self.attr("all_features")
                           .attr("filter")(column(id_feature).attr("isNull")())
                           .attr("withColumn")("missing_record_id", identifier(identifying));
    return violation_records(frame);
}

// -------------------------------------------------------------- annotations

py::object tuple_of_str() { return M["Tuple"][py::make_tuple(native::builtin("str"), py::ellipsis())]; }

}  // namespace

void add_data_profile_members(native::ClassBuilder &cls) {
    py::object str = native::builtin("str");
    cls.method({"get_feature_profile",
                {arg("self"), arg("feature").ann(str), arg("feature_vals").ann(M["DataFrame"]),
                 arg("atype").ann(M["FeatureType"])},
                "Generate a feature profile for a single feature",
                M["FeatureDataProfile"]},
               get_feature_profile);
    cls.method({"generate_data_profile", {arg("self")}, "Create a data profile record",
                M["DataProfile"]},
               generate_data_profile);
}

void add_histogram_members(native::ClassBuilder &cls) {
    cls.method({"histogram", {arg("self"), arg("feature_name").ann(native::builtin("str")), arg("bins").ann(native::builtin("int")) = 15}},
               histogram);
}

void add_integrity_check_members(native::ClassBuilder &cls) {
    py::object str = native::builtin("str"), iterable = M["Iterable"];
    py::object optional_ids = M["Optional"][tuple_of_str()];
    cls.method({"check_column_ordering_violations",
                {arg("self"), arg("gt_feature").ann(str), arg("lt_feature").ann(str), arg("ids").ann(optional_ids) = nullptr},
                nullptr,
                iterable},
               check_column_ordering_violations);
    cls.method({"check_duplicate_row_violations",
                {arg("self"), arg("duplicate_features_subset").ann(optional_ids) = nullptr,
                 arg("ids").ann(optional_ids) = nullptr},
                nullptr,
                iterable},
               check_duplicate_row_violations);
    cls.method({"check_missing_ids",
                {arg("self"), arg("id_feature").ann(str),
                 arg("primary_ids").ann(M["Optional"][M["List"][str]]) = nullptr},
                nullptr,
                iterable},
               check_missing_ids);
}

}  // namespace spark

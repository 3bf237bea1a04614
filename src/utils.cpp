// spark.utils: row hash, column-type guess, numeric histograms and the
// prediction calculation.
#include <cmath>

#include "frames.h"
#include "modules.h"

namespace spark {
namespace {

native::Namespace M("spark.utils");

using native::arg;
using native::Call;
using native::star;

py::list quoted_columns(py::handle names) {
    py::list columns;
    for (py::handle name : names) columns.append(column(name));
    return columns;
}

// ------------------------------------------------------------------ row hash

// The signed 64-bit value that a wrapping 64-bit sum of the same terms gives:
// `total` reduced modulo 2^64 into [-2^63, 2^63).
py::object wrap_to_int64(py::object total) {
    py::object half = py::int_(1).attr("__lshift__")(63);
    py::object full = py::int_(1).attr("__lshift__")(64);
    return (total + half).attr("__mod__")(full) - half;
}

py::object hash_df(const Call &c) {
    py::object df = c["df"];
    py::list columns = df.attr("columns");
    // Without columns there is nothing to hash; an empty frame still hashes to 0.
    if (columns.empty() && !(df.attr("count")() > py::int_(0))) return py::int_(0);

    // The per-row hashes are summed exactly as wide decimals, so the sum never
    // overflows (the engine's ANSI mode refuses a 64-bit overflow); the total is
    // then wrapped to the value of a 64-bit sum. The sum is null only without rows.
    py::object wide = M["DecimalType"](38, 0);
    py::object hashed = M["xxhash64"](*quoted_columns(columns)).attr("cast")(wide).attr("alias")("hash");
    py::object row = df.attr("select")(hashed).attr("select")(M["spark_sum"]("hash")).attr("first")();
    py::object total = row[py::int_(0)];
    if (total.is_none()) return py::int_(0);
    return wrap_to_int64(native::builtin("int")(total));
}

// -------------------------------------------------------- column-type guess

py::list type_names(std::initializer_list<const char *> types) {
    py::list names;
    for (const char *type : types) names.append(M[type]().attr("typeName")());
    return names;
}

// The number of distinct values of a column, a null counting as one value.
py::object distinct_values(py::handle name) {
    py::object value = column(name);
    py::object has_null = M["spark_max"](value.attr("isNull")().attr("cast")(M["IntegerType"]()));
    return M["count_distinct"](value) + has_null;
}

py::object guess_cont_cat_col(const Call &c) {
    py::object data = c["data"];
    py::object columns = data.attr("columns");
    py::list categorical;
    py::list spark_numeric_types =
        type_names({"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"});
    py::list spark_float_types = type_names({"FloatType", "DoubleType"});

    py::list counted;
    for (py::handle field : data.attr("schema").attr("fields")) {
        py::object type_name = field.attr("dataType").attr("typeName")();
        if (!native::contains(spark_numeric_types, type_name))
            categorical.append(field.attr("name"));
        else if (!native::contains(spark_float_types, type_name))
            counted.append(field.attr("name"));
    }

    if (!counted.empty()) {
        // One pass for the row count and every distinct count.
        py::list aggregates;
        aggregates.append(M["count"](M["lit"](1)));
        for (py::handle name : counted) aggregates.append(distinct_values(name));
        py::object row = data.attr("select")(aggregates).attr("first")();
        py::object rows = row[py::int_(0)];
        // Without rows no column is categorical by its share of distinct values.
        if (rows > py::int_(0)) {
            py::object threshold = py::float_(0.001);
            for (size_t i = 0; i < counted.size(); ++i) {
                py::object distinct = row[py::int_(i + 1)];
                if (distinct / rows < threshold) categorical.append(counted[i]);
            }
        }
    }

    py::list continuous;
    for (py::handle name : columns)
        if (!native::contains(categorical, name)) continuous.append(name);
    py::object sorted = native::builtin("sorted"), set = native::builtin("set");
    return py::make_tuple(sorted(set(categorical)), sorted(set(continuous)));
}

// -------------------------------------------------------- numeric histograms

// edges[i] = min_val + i * step for i = 0 ... bins, in the interpreter's arithmetic.
py::list edges(py::object min_val, py::object step, py::object bins) {
    py::list result;
    for (py::handle i : native::builtin("range")(bins + py::int_(1)))
        result.append(min_val + py::reinterpret_borrow<py::object>(i) * step);
    return result;
}

// The number of rows of `df` in each bucket 1 ... `size`, in ascending order;
// rows of any other bucket or of none are not counted. Up to 64 buckets one
// global aggregate counts them: the engine's numeric histogram keeps a bin per
// distinct bucket number while there are no more numbers than bins, and joins
// only bins of equal numbers when it merges partial histograms, so its counts
// are exact (a merged bin's number may be off by rounding, never by 1/2). More
// buckets make its bins slow to keep; a grouped count serves them, one row per
// bucket that occurs. Either way the empty buckets count 0.
py::list bucket_counts(py::object df, py::object bucket, py::object size) {
    size_t buckets = py::len(native::builtin("range")(size));
    py::list counts(buckets);
    for (size_t i = 0; i < buckets; ++i) counts[i] = py::int_(0);
    auto add = [&](py::handle number, py::handle count) {
        long long k = std::llround(number.cast<double>());
        if (k >= 1 && static_cast<size_t>(k) <= buckets) counts[k - 1] = py::object(counts[k - 1]) + native::builtin("int")(count);
    };
    if (buckets >= 1 && buckets <= 64) {
        py::object numbers = bucket.attr("cast")("double");
        py::object histogram = native::import("pyspark.sql.functions", "histogram_numeric")(numbers, M["lit"](buckets + 2));
        py::object bins = df.attr("select")(histogram).attr("first")()[py::int_(0)];
        if (!bins.is_none())
            for (py::handle bin : bins) add(bin[py::int_(0)], bin[py::int_(1)]);
        return counts;
    }
    py::object col = M["col"];
    py::object counted = df.attr("select")(bucket.attr("alias")("bucket")).attr("groupBy")("bucket").attr("count")();
    for (py::handle row : counted.attr("where")(col("bucket").attr("between")(1, size)).attr("collect")())
        counts[row[py::int_(0)].cast<size_t>() - 1] = row[py::int_(1)];
    return counts;
}

// A literal of the number; a NumPy scalar (as edges made by NumPy are) is
// written as the interpreter number of the same value, which the engine takes
// in one call instead of a cast and an alias around it.
py::object literal(py::object number) {
    if (py::isinstance(number, native::import("numpy", "generic"))) number = number.attr("item")();
    return M["lit"](number);
}

py::object width_bucket(py::object value, py::object min_val, py::object max_val, py::object bins) {
    return M["width_bucket"](value, literal(min_val), literal(max_val), literal(bins));
}

py::object computeNumericHistogram(const Call &c) {
    py::object df = c["df"], bins = c["bins"];
    py::object value = column(c["value_col"]);
    py::object row = df.attr("select")(M["spark_min"](value), M["spark_max"](value), M["count"](value)).attr("first")();
    py::object min_val = row[py::int_(0)], max_val = row[py::int_(1)];
    py::object step = (max_val - min_val) / bins;

    py::list counts;
    if (min_val.equal(max_val)) {
        // The engine gives no bucket when the bounds are equal: every value
        // equals the minimum and belongs to the first bucket.
        counts = py::list(py::list(py::make_tuple(0)) * bins);
        if (counts.size() > 0) counts[0] = row[py::int_(2)];
    } else {
        counts = bucket_counts(df, width_bucket(value, min_val, max_val, bins), bins + py::int_(1));
        // Bucket bins + 1 holds the rows equal to the maximum: they join the last bin.
        if (counts.size() > 1) {
            py::object at_maximum = counts.attr("pop")();
            py::object last_bin = counts[counts.size() - 1];
            counts[counts.size() - 1] = last_bin + at_maximum;
        }
    }
    return py::make_tuple(edges(min_val, step, bins), counts);
}

py::object computeNumericHistogram2(const Call &c) {
    py::object df = c["df"], max_val = c["max_val"], min_val = c["min_val"], bins = c["bins"];
    py::object step = (max_val - min_val) / bins;
    py::object value = column(c["value_col"]);
    // A value equal to the upper bound belongs to the last bin; values below
    // the lower bound or above the upper one are not counted. Bounds that are
    // not finite give no bins, so then nothing is counted (a NaN bound would
    // otherwise take the NaN values, which the engine finds equal to it).
    py::object bucket = width_bucket(value, min_val, max_val, bins);
    py::object isfinite = native::import("math", "isfinite");
    if (native::truthy(isfinite(min_val)) && native::truthy(isfinite(max_val))) {
        py::object at_upper_bound = value.attr("__eq__")(literal(max_val));
        bucket = M["when"](at_upper_bound, literal(bins)).attr("otherwise")(bucket);
    }
    py::list counts = bucket_counts(df, bucket, bins);
    return py::make_tuple(edges(min_val, step, bins), counts);
}

// ---------------------------------------------------------------- predictions

// The body of the vectorised prediction function: it holds the broadcast
// model and the feature names, and pickles by reference to its class with
// these two values, so the engine's Python workers rebuild it by importing
// the package.
struct PandasPredictor {
    py::object clf_model;
    py::object feature_cols;

    py::object operator()(const py::args &cols) const {
        py::object pd = M["pd"];
        py::object X = pd.attr("concat")(cols, py::arg("axis") = 1);
        X.attr("columns") = feature_cols;
        return pd.attr("Series")(clf_model.attr("value").attr("predict")(X));
    }
};

constexpr const char *predictor_name = "_PredictPandasUdf";

// The class is registered with pybind11 once per process; a load retried
// after a failure binds the same class in the new module.
py::object predictor_class(py::module_ &m) {
    static PyObject *made = nullptr;
    if (made) {
        m.attr(predictor_name) = py::handle(made);
        return py::reinterpret_borrow<py::object>(made);
    }

    // What the engine inspects before it accepts the function: (*cols), no annotations.
    py::object Parameter = native::import("inspect", "Parameter");
    py::object signature =
        native::import("inspect", "Signature")(py::make_tuple(Parameter("cols", Parameter.attr("VAR_POSITIONAL"))));
    // On the class itself inspect.signature still finds the constructor.
    py::object signature_attr =
        native::import("types", "DynamicClassAttribute")(py::cpp_function([signature](py::handle) { return signature; }));

    py::class_<PandasPredictor> cls(m, predictor_name, "Predictions of a broadcast model for one batch of feature columns.");
    made = cls.inc_ref().ptr();
    py::options text_signatures;
    text_signatures.disable_function_signatures();
    cls.def(py::init<py::object, py::object>(), py::arg("clf_model"), py::arg("feature_cols"),
            "__init__(self, clf_model, feature_cols)\n--\n\n")
        .def("__call__", [](const PandasPredictor &self, py::args cols) { return self(cols); })
        .def("__reduce__",
             [](py::object self) {
                 const auto &p = self.cast<const PandasPredictor &>();
                 return py::make_tuple(py::type::of(self), py::make_tuple(p.clf_model, p.feature_cols));
             })
        .def("__getattr__",
             [](py::object self, const std::string &name) -> py::object {
                 if (name == "__name__") return py::str("predict_pandas_udf");
                 if (name == "__qualname__") return py::str("predictions_from_sklearn.<locals>.predict_pandas_udf");
                 throw py::attribute_error("'" + std::string(predictor_name) + "' object has no attribute '" + name + "'");
             })
        .def_readonly("clf_model", &PandasPredictor::clf_model)
        .def_readonly("feature_cols", &PandasPredictor::feature_cols);
    cls.attr("__signature__") = signature_attr;
    return cls;
}

py::object predictions_from_sklearn(const Call &c) {
    py::object model = c["model"], df = c["df"];
    if (py::type::of(model).equal(M["SparkPrecalculatedModel"]))
        return py::make_tuple(model.attr("predict")(df), model.attr("prediction_label"));

    py::object prediction_label = c["prediction_label"];
    if (prediction_label.is_none()) prediction_label = py::str("predictions");
    py::object target_label = c["target_label"];
    py::object exclude_labels = c["exclude_labels"];
    if (exclude_labels.is_none()) exclude_labels = py::list();
    py::object feature_cols = c["feature_cols"];
    if (feature_cols.is_none()) {
        py::list names;
        for (py::handle field : df.attr("schema").attr("fields")) {
            py::object name = field.attr("name");
            if (name.not_equal(target_label) && !native::contains(exclude_labels, name)) names.append(name);
        }
        feature_cols = names;
    }

    py::object clf_model = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
    py::object body = M[predictor_name](clf_model, feature_cols);
    py::object predict_pandas_udf = M["pandas_udf"]("double")(body);
    df = df.attr("withColumn")(prediction_label, predict_pandas_udf(*quoted_columns(feature_cols)));
    if (!target_label.is_none()) {
        py::object label_datatype = df.attr("schema")[target_label].attr("dataType");
        df = df.attr("withColumn")(prediction_label, column(prediction_label).attr("cast")(label_datatype));
    }
    return py::make_tuple(df, prediction_label);
}

}  // namespace

void init_utils(py::module_ &m) {
    M.attach(m);
    m.attr("pd") = py::module_::import("pandas");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Optional", "Tuple"}) m.attr(name) = typing.attr(name);
    m.attr("proxy_calculation_for_type") = py::module_::import("tovaq.calculation_handlers").attr("proxy_calculation_for_type");
    m.attr("SparkDataFrame") = py::module_::import("pyspark.sql.dataframe").attr("DataFrame");
    py::module_ functions = py::module_::import("pyspark.sql.functions");
    for (const char *name : {"col", "count", "count_distinct", "lit", "nvl", "pandas_udf", "when", "width_bucket", "xxhash64"})
        m.attr(name) = functions.attr(name);
    m.attr("spark_max") = functions.attr("max");
    m.attr("spark_min") = functions.attr("min");
    m.attr("spark_sum") = functions.attr("sum");
    py::module_ types = py::module_::import("pyspark.sql.types");
    for (const char *name : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
        m.attr(name) = types.attr(name);
    native::import_into(m, "spark.model", {"SparkPrecalculatedModel"});
    predictor_class(m);

    py::object str = native::builtin("str"), integer = native::builtin("int"), real = native::builtin("float");
    py::object frame = M["SparkDataFrame"], List = M["List"], Optional = M["Optional"], Tuple = M["Tuple"];
    auto define = [&m](native::Spec spec, native::Impl impl) {
        m.attr(spec.name) = native::function("spark.utils", spec, std::move(impl));
    };
    define({"hash_df", {arg("df").ann(frame)}, nullptr, integer}, hash_df);
    define({"guess_cont_cat_col", {arg("data").ann(frame)}, nullptr, Tuple[py::make_tuple(List[str], List[str])]},
           guess_cont_cat_col);
    py::object histogram = Tuple[py::make_tuple(List[real], List[integer])];
    define({"computeNumericHistogram", {arg("df").ann(frame), arg("value_col").ann(str), arg("bins").ann(integer)}, nullptr,
            histogram},
           computeNumericHistogram);
    define({"computeNumericHistogram2",
            {arg("df").ann(frame), arg("value_col").ann(str), arg("max_val").ann(real), arg("min_val").ann(real),
             arg("bins").ann(integer)},
            nullptr,
            histogram},
           computeNumericHistogram2);

    py::object optional_names = Optional[List[str]], optional_name = Optional[str];
    native::Spec predictions{"predictions_from_sklearn",
                             {arg("model"), arg("df").ann(frame), arg("feature_cols").ann(optional_names) = nullptr,
                              arg("prediction_label").ann(optional_name) = nullptr,
                              arg("target_label").ann(optional_name) = nullptr,
                              arg("exclude_labels").ann(optional_names) = nullptr}};
    py::object decorator = M["proxy_calculation_for_type"]("predictions", M["SparkDataFrame"]);
    m.attr("predictions_from_sklearn") = decorator(native::function("spark.utils", predictions, predictions_from_sklearn));
}

}  // namespace spark
